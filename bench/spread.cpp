// SPDX-License-Identifier: MIT
// Workload 6: receive spread over 1, 2, 4 and 8 threads (no more than there
// are processors). 64 sending sockets queue their datagrams first; then all
// threads drain at once, each from an endpoint of its own, all sharing one
// port (veskSocketShared, veskRecvBatch of 64), against raw SO_REUSEPORT
// sockets doing the same (select, then recvmmsg of 64 with IP_PKTINFO, as
// the library does), and against the same number of threads draining one
// plain endpoint. The figure is the aggregate time per datagram (wall time
// over all datagrams).
//
// The kernel hashes each sender's address and port onto one of the sharing
// sockets, so how evenly the 64 flows fall decides how much the busiest
// thread has to do. Every variant binds the same port afresh in each run and
// the senders stay the same, so the shared endpoints and the raw sockets see
// the same split; `balance` (fewest over most datagrams per thread, median
// over rounds) is reported beside each figure.

#include "common.h"
#include "loop_parts.h"
#include "loops.h"
#include "queues.h"
#include "workloads.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

namespace vb {

namespace {

constexpr int kSenders = 64;

std::vector<int> threadCounts() {
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8})
    if (t <= processorCount())
      counts.push_back(t);
  return counts;
}

// A descriptor moved to 100 or above, out of the library's range.
Fd movedHigh(Fd fd) {
  int high = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 100);
  if (high < 0)
    throw SetupError{std::string("F_DUPFD: ") + std::strerror(errno)};
  return Fd(high);
}

// The senders, each connected to 127.0.0.1:port; the port is found by
// binding a shared endpoint to 0 and closing it again, and every run binds
// it afresh.
struct SpreadSetup {
  SpreadSetup(int threads, long each) : per_sender(each) {
    int probe = veskSocketShared(0);
    if (probe < 0)
      throw SetupError{"veskSocketShared(0) = " + std::to_string(probe)};
    port = static_cast<uint16_t>(veskLocalPort(probe));
    veskClose(probe);
    for (int i = 0; i < kSenders; ++i) {
      Fd tx = movedHigh(rawEndpoint());
      connectLoopback(tx.get(), port);
      senders.push_back(std::move(tx));
    }
    for (int i = 0; i < threads; ++i)
      batches.push_back(std::make_unique<BatchPackets>());
  }
  long total() const { return per_sender * kSenders; }

  long per_sender;
  uint16_t port = 0;
  std::vector<Fd> senders;
  std::vector<std::unique_ptr<BatchPackets>> batches; // one per thread
};

// A raw socket that shares `port` and reports destinations, as a shared
// endpoint is; -1 when the port could not be bound.
int rawSharedSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// recvmmsg arrays of one raw thread, with room for each datagram's
// destination (what the library asks for too).
struct RawSlots {
  static constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(in_pktinfo));
  struct Slot {
    char payload[VESK_PAYLOAD_MAX];
    sockaddr_in from;
    alignas(cmsghdr) char control[kControlRoom];
    iovec iov;
  };
  std::array<Slot, kBatchSize> slots{};
  std::array<mmsghdr, kBatchSize> msgs{};
};

// Drains fd until nothing is queued: select with no wait, then recvmmsg of
// up to 64, reading each datagram's destination, as
// veskRecvBatch(sd, 0, pkts, 64) does.
long drainRawShared(int fd, RawSlots &raw) {
  long got = 0;
  for (long batches = 0; batches < LONG_MAX / kBatchSize; ++batches) {
    if (!loop::rawWaitReadable(fd, 0))
      break;
    for (std::size_t i = 0; i < raw.slots.size(); ++i) {
      RawSlots::Slot &s = raw.slots[i];
      s.iov = {s.payload, sizeof s.payload};
      msghdr &h = raw.msgs[i].msg_hdr;
      h.msg_name = &s.from;
      h.msg_namelen = sizeof s.from;
      h.msg_iov = &s.iov;
      h.msg_iovlen = 1;
      h.msg_control = s.control;
      h.msg_controllen = sizeof s.control;
    }
    int now =
        ::recvmmsg(fd, raw.msgs.data(), kBatchSize, loop::kReadFlags, nullptr);
    if (now <= 0)
      break;
    for (int i = 0; i < now; ++i)
      keep(loop::destinationOf(raw.msgs[static_cast<std::size_t>(i)].msg_hdr));
    got += now;
  }
  return got;
}

// How a variant makes its receiving descriptors and closes them.
enum class Receivers { shared, raw, one };

struct Opened {
  std::vector<int> fds;
  Receivers kind;
  Opened(Receivers k, int count, uint16_t port) : kind(k) {
    for (int i = 0; i < count; ++i) {
      int fd = k == Receivers::raw      ? rawSharedSocket(port)
               : k == Receivers::shared ? veskSocketShared(port)
                                        : veskSocket(port);
      if (fd < 0)
        return;
      fds.push_back(fd);
    }
  }
  ~Opened() {
    for (int fd : fds)
      kind == Receivers::raw ? ::close(fd) : veskClose(fd);
  }
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;
};

RunResult spreadRun(SpreadSetup &s, Receivers kind, int threads,
                    const std::vector<int> &cpus) {
  const int sockets = kind == Receivers::one ? 1 : threads;
  Opened rx(kind, sockets, s.port);
  if (rx.fds.size() != static_cast<std::size_t>(sockets))
    return {0, false, "the port could not be bound again"};
  for (int fd : rx.fds)
    enlargeReceiveBuffer(fd, s.total());
  for (const Fd &tx : s.senders)
    if (fillQueue(tx.get(), s.per_sender) != s.per_sender)
      return {0, false, "filling the queues: a send was refused"};

  std::vector<std::unique_ptr<RawSlots>> raw;
  if (kind == Receivers::raw)
    for (int i = 0; i < threads; ++i)
      raw.push_back(std::make_unique<RawSlots>());
  std::vector<long> got(static_cast<std::size_t>(threads), 0);
  ParallelResult r = runParallel(
      threads, cpus, [](int) {},
      [&](int i) {
        const auto t = static_cast<std::size_t>(i);
        const int fd = rx.fds[kind == Receivers::one ? 0 : t];
        got[t] =
            kind == Receivers::raw
                ? drainRawShared(fd, *raw[t])
                : loop_drain_vesk_batch(fd, LONG_MAX, s.batches[t]->data());
        return got[t];
      });
  for (int fd : rx.fds)
    if (socketDrops(fd) != 0)
      return {0, false, "a receiving socket dropped datagrams"};
  if (r.done != s.total())
    return {0, false, "not every queued datagram was drained"};
  RunResult result{r.wall_ns / static_cast<double>(r.done), true, ""};
  const auto [fewest, most] = std::minmax_element(got.begin(), got.end());
  result.balance =
      *most > 0 ? static_cast<double>(*fewest) / static_cast<double>(*most) : 0;
  return result;
}

} // namespace

void runSpread(const Options &options, Report &report) {
  const long per_sender = options.quick ? 100 : 600;
  std::vector<Row> single;
  for (int t : threadCounts()) {
    const std::string name = "spread_t" + std::to_string(t);
    try {
      auto setup = std::make_shared<SpreadSetup>(t, per_sender);
      std::vector<int> all = preferredCpus();
      std::vector<int> cpus(all.begin(), all.begin() + t);
      auto variant = [&](const std::string &label, const std::string &vs,
                         Receivers kind, std::vector<std::string> also) {
        return Variant{
            label, vs, "",
            [setup, kind, t, cpus] { return spreadRun(*setup, kind, t, cpus); },
            std::move(also)};
      };
      std::vector<Variant> variants;
      variants.push_back(
          variant("raw_reuseport_pktinfo", "", Receivers::raw, {}));
      variants.push_back(
          variant("vesk_shared", "raw_reuseport_pktinfo", Receivers::shared,
                  t > 1 ? std::vector<std::string>{"vesk_one_endpoint"}
                        : std::vector<std::string>{}));
      if (t > 1)
        variants.push_back(variant("vesk_one_endpoint", "raw_reuseport_pktinfo",
                                   Receivers::one, {}));
      auto rows = report.run(name, "ns/datagram", variants, options.rounds, t,
                             t == 1 ? nullptr : &single);
      if (t == 1)
        single = rows;
    } catch (const SetupError &e) {
      report.skipped(name, e.what);
    }
  }
}

} // namespace vb
