// SPDX-License-Identifier: MIT
// Delayed links of the bed: the one-way delay each datagram meets, measured
// from send and arrival times on the machine's one real-time clock.
#include "bed_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr int kPort = 7401;

int64_t realtimeNs() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Probe {
  uint32_t seq;
  int64_t sentNs;
};

// Percentiles rather than extremes: on a busy machine a frame now and then
// leaves a few milliseconds late.
struct DelayStats {
  int received = 0, outOfOrder = 0;
  double p1Ms = 0, medianMs = 0, p99Ms = 0, meanMs = 0, sdMs = 0;
};

// Receives probes until `count` came or 3 s passed without one; reports
// "stats RECEIVED OUT_OF_ORDER P1 MEDIAN P99 MEAN SD".
int receiver(netbed::Channel &ch, int count) {
  int sd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  if (sd < 0 || ::bind(sd, reinterpret_cast<sockaddr *>(&addr), sizeof addr))
    return 1;
  timeval idle{3, 0};
  ::setsockopt(sd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  ch.send("ready");
  DelayStats s;
  std::vector<double> delays;
  double sum = 0, squares = 0;
  long highest = -1;
  while (s.received < count) {
    Probe p{};
    if (::recv(sd, &p, sizeof p, 0) != static_cast<ssize_t>(sizeof p))
      break;
    double ms = static_cast<double>(realtimeNs() - p.sentNs) / 1e6;
    delays.push_back(ms);
    sum += ms;
    squares += ms * ms;
    ++s.received;
    if (static_cast<long>(p.seq) < highest)
      ++s.outOfOrder;
    highest = std::max(highest, static_cast<long>(p.seq));
  }
  ::close(sd);
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) {
    return delays.empty() ? 0.0
                          : delays[static_cast<std::size_t>(
                                q * static_cast<double>(delays.size() - 1))];
  };
  s.p1Ms = at(0.01);
  s.medianMs = at(0.5);
  s.p99Ms = at(0.99);
  s.meanMs = s.received ? sum / s.received : 0;
  s.sdMs =
      s.received ? std::sqrt(squares / s.received - s.meanMs * s.meanMs) : 0;
  char line[160];
  std::snprintf(line, sizeof line, "stats %d %d %.3f %.3f %.3f %.3f %.3f",
                s.received, s.outOfOrder, s.p1Ms, s.medianMs, s.p99Ms, s.meanMs,
                s.sdMs);
  ch.send(line);
  return 0;
}

// On "go", sends `count` probes to `to`, one every `spacing`.
int sender(netbed::Channel &ch, uint32_t to, int count,
           std::chrono::microseconds spacing) {
  int sd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = to;
  if (sd < 0)
    return 1;
  ch.send("ready");
  if (ch.receive(20s) != "go")
    return 1;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += spacing;
    Probe p{static_cast<uint32_t>(i), realtimeNs()};
    ::sendto(sd, &p, sizeof p, 0, reinterpret_cast<sockaddr *>(&addr),
             sizeof addr);
  }
  ::close(sd);
  ch.send("sent");
  return 0;
}

DelayStats parseStats(const std::string &line) {
  DelayStats s;
  std::sscanf(line.c_str(), "stats %d %d %lf %lf %lf %lf %lf", &s.received,
              &s.outOfOrder, &s.p1Ms, &s.medianMs, &s.p99Ms, &s.meanMs,
              &s.sdMs);
  return s;
}

class DelayedLink : public BedTest {
protected:
  void SetUp() override {
    BedTest::SetUp();
    if (IsSkipped())
      return;
    if (std::string why = netbed::delayUnavailableReason(); !why.empty())
      GTEST_SKIP() << "delayed links: " << why;
  }
};

} // namespace

// The delay is put on the receiver's link, so a datagram meets it once.
// Each draw is uniform on [fixed - jitter, fixed + jitter) cut to whole
// milliseconds, so its median and mean are fixed - 0.5 ms and its standard
// deviation 2 * jitter / sqrt(12) (5.77 ms for 10 ms); the host's own
// forwarding adds a little, and wirefilter hands some frames on up to about
// 1 ms early. In order, a draw that would overtake waits for the frame
// before it: with 1 ms spacing against a 20 ms spread the delays pile up
// towards the top of the range (median about 25 ms) and none arrives out
// of order.
TEST_F(DelayedLink, EachDatagramMeetsTheConfiguredDelayDistribution) {
  struct Case {
    const char *name;
    netbed::Delay delay;
    int count;
    double p1Low, p1High, medianLow, medianHigh, p99Low, p99High;
    double sdLow, sdHigh;
    bool reorders;
  };
  // Upper bounds leave room for a busy machine, which only ever adds delay.
  const Case cases[] = {
      {"20 ms",
       {20ms},
       1000,
       19.0,
       20.5,
       19.5,
       21.5,
       19.5,
       27.0,
       0.0,
       2.5,
       false},
      {"20 +- 10 ms, reordering",
       {20ms, 10ms, true},
       2000,
       9.0,
       11.5,
       18.0,
       21.5,
       28.0,
       33.0,
       5.0,
       7.0,
       true},
      {"20 +- 10 ms, in order",
       {20ms, 10ms, false},
       2000,
       9.0,
       20.0,
       22.0,
       28.0,
       28.0,
       33.0,
       0.5,
       7.0,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    netbed::Segment &lan = bed->addSegment("lan");
    netbed::Host &a = host("A", lan, "198.18.5.1/24");
    netbed::Host &b = host("B", lan, "198.18.5.2/24");
    bed->addDelay(b.interfaces()[0], c.delay);
    bed->fillNeighbours();
    int count = c.count;
    netbed::Process rx =
        b.spawn([=](netbed::Channel &ch) { return receiver(ch, count); });
    ASSERT_TRUE(rx.expect("ready", 10s));
    uint32_t to = b.address();
    netbed::Process tx = a.spawn(
        [=](netbed::Channel &ch) { return sender(ch, to, count, 1000us); });
    ASSERT_TRUE(tx.expect("ready", 10s));
    ASSERT_TRUE(tx.send("go"));
    ASSERT_TRUE(tx.expect("sent", 20s));
    auto line = rx.receive(20s);
    ASSERT_TRUE(line) << "the receiver reported nothing";
    DelayStats s = parseStats(*line);
    std::printf("delay %s: %d of %d received, %d out of order, one-way "
                "p1 %.2f median %.2f p99 %.2f mean %.2f sd %.2f ms\n",
                c.name, s.received, count, s.outOfOrder, s.p1Ms, s.medianMs,
                s.p99Ms, s.meanMs, s.sdMs);
    EXPECT_EQ(s.received, count);
    EXPECT_GE(s.p1Ms, c.p1Low);
    EXPECT_LE(s.p1Ms, c.p1High);
    EXPECT_GE(s.medianMs, c.medianLow);
    EXPECT_LE(s.medianMs, c.medianHigh);
    EXPECT_GE(s.p99Ms, c.p99Low);
    EXPECT_LE(s.p99Ms, c.p99High);
    EXPECT_GE(s.sdMs, c.sdLow);
    EXPECT_LE(s.sdMs, c.sdHigh);
    if (c.reorders)
      EXPECT_GT(s.outOfOrder, count / 4);
    else
      EXPECT_EQ(s.outOfOrder, 0);
    auto left = bed->teardown();
    EXPECT_TRUE(left.empty()) << left.front();
  }
}
