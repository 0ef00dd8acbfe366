// SPDX-License-Identifier: MIT
// A hostile sender for the sink's tests, on loopback:
//
//   stream_forger PORT table [CASE...]
//     one real stream run of 1000 datagrams of 64 bytes from one socket,
//     10,000 a second, ended by three end datagrams 10 ms apart; each CASE
//     puts one hostile datagram of its kind into it from the same socket
//     (so that it lands in the real run when it can). Prints "run ID".
//   stream_forger PORT runs N RATE
//     N datagrams of distinct run ids (sequence 0, a real send time), RATE a
//     second, from one socket.
//
// CASEs: short (8 bytes), magic (a header with a wrong magic number),
// version (format version 99), random (64 random bytes), seq-jump (a
// sequence number 2^21 beyond the run's), seq-max (2^64 - 1), time-zero
// and time-max (the next sequence number with send time 0 or 2^64 - 1, near
// the end where the jitter has no time to recover), end-early (an end
// datagram saying 10 were sent, mid-run).
#include "stream_stats.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

using namespace vesk::cli;

namespace {

constexpr int kRunLength = 1000;
constexpr std::size_t kSize = 64;

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "stream_forger: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int openTo(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    die("socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
    die("connect");
  return fd;
}

void sendBytes(int fd, const std::vector<std::byte> &d) {
  // A refusal (nobody listening yet) fails one send; the test checks what
  // arrived, so it is not retried.
  if (::send(fd, d.data(), d.size(), 0) < 0 && errno != ECONNREFUSED)
    die("send");
}

std::vector<std::byte> datagram(const StreamHeader &h,
                                std::size_t size = kSize) {
  std::vector<std::byte> d(size);
  writeStreamHeader(d, h);
  fillStreamPattern(d);
  return d;
}

void sleepNs(long ns) {
  timespec ts{0, ns};
  ::nanosleep(&ts, nullptr);
}

std::uint64_t randomId(std::mt19937_64 &rng) { return rng(); }

// Where in the run the hostile datagram of `kind` goes.
int positionOf(const std::string &kind) {
  return kind == "time-zero" || kind == "time-max" ? 990 : 500;
}

// The hostile datagram of `kind`, made when it is due so that nothing but
// what the case forges is wrong with it.
std::vector<std::byte> hostile(const std::string &kind, std::uint64_t run,
                               std::mt19937_64 &rng) {
  auto now = realtimeNs();
  if (kind == "short")
    return std::vector<std::byte>(8, std::byte{0x56});
  if (kind == "magic") {
    auto d = datagram({run, 500, now, false});
    std::memcpy(d.data(), "XXXX", 4);
    return d;
  }
  if (kind == "version") {
    auto d = datagram({run, 500, now, false});
    d[4] = std::byte{99};
    return d;
  }
  if (kind == "random") {
    std::vector<std::byte> d(kSize);
    for (auto &b : d)
      b = static_cast<std::byte>(rng());
    return d;
  }
  if (kind == "seq-jump")
    return datagram({run, 500 + (1u << 21), now, false});
  if (kind == "seq-max")
    return datagram({run, UINT64_MAX, now, false});
  if (kind == "time-zero")
    return datagram({run, 990, 0, false});
  if (kind == "time-max")
    return datagram({run, 990, UINT64_MAX, false});
  if (kind == "end-early")
    return datagram({run, 10, now, true});
  std::fprintf(stderr, "stream_forger: unknown case '%s'\n", kind.c_str());
  std::exit(2);
}

int table(int fd, const std::vector<std::string> &kinds) {
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t run = randomId(rng);
  for (const auto &k : kinds)
    (void)hostile(k, run, rng); // an unknown case ends here, before sending
  for (int i = 0; i < kRunLength; ++i) {
    for (const auto &k : kinds)
      if (positionOf(k) == i)
        sendBytes(fd, hostile(k, run, rng));
    sendBytes(fd, datagram({run, static_cast<std::uint64_t>(i), realtimeNs(),
                            false}));
    sleepNs(100'000);
  }
  for (int i = 0; i < 3; ++i) {
    if (i > 0)
      sleepNs(10'000'000);
    sendBytes(fd, datagram({run, kRunLength, realtimeNs(), true},
                           kStreamHeaderBytes));
  }
  std::printf("run %016" PRIx64 "\n", run);
  return 0;
}

// Bursts every millisecond on an absolute schedule.
int runs(int fd, long long n, double rate) {
  std::mt19937_64 rng(std::random_device{}());
  std::uint64_t base = randomId(rng);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long long sent = 0;
  for (long long tick = 1; sent < n; ++tick) {
    long long due = std::min<long long>(
        n, static_cast<long long>(rate * static_cast<double>(tick) / 1000));
    for (; sent < due; ++sent)
      sendBytes(fd, datagram({base + static_cast<std::uint64_t>(sent), 0,
                              realtimeNs(), false}));
    long long ns = start.tv_nsec + tick * 1'000'000LL;
    timespec at{start.tv_sec + static_cast<time_t>(ns / 1'000'000'000),
                static_cast<long>(ns % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
  std::printf("sent %lld runs\n", sent);
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stream_forger PORT table [CASE...] | "
                         "stream_forger PORT runs N RATE\n");
    return 2;
  }
  int fd = openTo(std::atoi(argv[1]));
  std::string mode = argv[2];
  if (mode == "table")
    return table(fd, std::vector<std::string>(argv + 3, argv + argc));
  if (mode == "runs" && argc == 5)
    return runs(fd, std::atoll(argv[3]), std::atof(argv[4]));
  std::fprintf(stderr, "stream_forger: bad arguments\n");
  return 2;
}
