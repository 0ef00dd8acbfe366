// SPDX-License-Identifier: MIT
// What a coalescing endpoint keeps promising when a program does what
// programs do: turns coalescing off and on with stretches queued and threads
// receiving, waits on one thread while another takes part of a read, sets
// receive options that add control data, feeds the endpoint from plain
// senders, and asks how many datagrams the endpoint keeps (veskPending).
#include "segmented_send.h"
#include "vesk_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/udp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::numbered;
using vt::Peer;
using vt::sendSegmentedRaw;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Datagram i of at least `len` bytes: shorter ones keep the whole number
// ("iiiii:"), so that even a datagram sent as empty or of 3 bytes tells
// which it is.
std::string payload(std::size_t i, std::size_t len) {
  return vt::payload(i, std::max<std::size_t>(len, 6));
}

// The number a payload made by payload() carries.
std::size_t numberOf(VeskPkt p) {
  return std::stoul(std::string(static_cast<const char *>(p), 5));
}

// Whether p holds datagram i of `len` bytes, whole, with its destination.
::testing::AssertionResult holds(VeskPkt p, std::size_t i, std::size_t len) {
  if (p == nullptr)
    return ::testing::AssertionFailure()
           << "no datagram " << i << ": " << std::strerror(errno);
  const std::string want = payload(i, len);
  const int got = veskPktLen(p);
  const std::size_t seen = std::min<std::size_t>(want.size(), VESK_PAYLOAD_MAX);
  if (got != static_cast<int>(want.size()) ||
      std::memcmp(p, want.data(), seen) != 0)
    return ::testing::AssertionFailure()
           << "datagram " << i << ": length " << got << " (sent " << want.size()
           << "), payload starts \""
           << std::string(static_cast<const char *>(p), 6) << "\"";
  if (veskPktDest(p, nullptr) != 0)
    return ::testing::AssertionFailure()
           << "datagram " << i << ": destination lost";
  return ::testing::AssertionSuccess();
}

// How a test takes datagrams from the endpoint.
enum class Taking { single, batch };

// Takes up to `count` datagrams, `per_call` per batch or one per veskRecv;
// each packet's payload number, length and destination result in order.
struct Taken {
  std::size_t number;
  int len;
  int dest;
};
std::vector<Taken> take(int sd, std::size_t count, Taking how, int per_call = 7,
                        int timeout_ms = 1000) {
  std::vector<Taken> out;
  vt::PacketArray pkts(static_cast<std::size_t>(per_call));
  if (!pkts.ok())
    return out;
  for (int calls = 0; out.size() < count && calls < 10000; ++calls) {
    if (how == Taking::single) {
      vt::Packet p{veskRecv(sd, timeout_ms)};
      if (!p)
        break;
      out.push_back({numberOf(p.get()), veskPktLen(p.get()),
                     veskPktDest(p.get(), nullptr)});
      continue;
    }
    const int want = static_cast<int>(
        std::min<std::size_t>(count - out.size(), std::size_t(per_call)));
    int n = veskRecvBatch(sd, timeout_ms, pkts.data(), want);
    if (n <= 0)
      break;
    for (int i = 0; i < n; ++i) {
      VeskPkt p = pkts[static_cast<std::size_t>(i)];
      out.push_back({numberOf(p), veskPktLen(p), veskPktDest(p, nullptr)});
    }
  }
  return out;
}

// Whether `got` is datagrams first, first+1, ... of `len` bytes each.
::testing::AssertionResult inOrder(const std::vector<Taken> &got,
                                   std::size_t first, std::size_t count,
                                   int len) {
  if (got.size() != count)
    return ::testing::AssertionFailure()
           << got.size() << " datagrams of " << count;
  for (std::size_t i = 0; i < count; ++i)
    if (got[i].number != first + i || got[i].len != len || got[i].dest != 0)
      return ::testing::AssertionFailure()
             << "place " << i << ": datagram " << got[i].number << " of "
             << got[i].len << " bytes (want " << first + i << " of " << len
             << "), destination " << got[i].dest;
  return ::testing::AssertionSuccess();
}

class CoalescingEndpoint : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ep_ = std::make_unique<Endpoint>(0);
    ASSERT_TRUE(ep_->ok() && peer_.ok());
    ASSERT_EQ(veskSetCoalescing(sd(), 1), 0);
  }
  // Closed before the counts of the fixture: veskClose releases what the
  // endpoint keeps.
  void TearDown() override {
    ep_.reset();
    LeakCheckedTest::TearDown();
  }
  int sd() const { return ep_->sd(); }
  int port() const { return ep_->port(); }
  // `count` datagrams of `len` bytes numbered from `first`, in one
  // segmented send, queued when this returns.
  void queueStretch(std::size_t first, std::size_t count, std::size_t len) {
    ASSERT_TRUE(
        sendSegmentedRaw(peer_.fd(), port(), len, numbered(first, count, len)));
    ASSERT_TRUE(vt::waitQueued(sd()));
  }
  std::unique_ptr<Endpoint> ep_;
  Peer peer_;
};

// ---------------------------------------------------------------------------
// Turning coalescing off and on with stretches queued
// ---------------------------------------------------------------------------

struct ToggleCase {
  const char *name;
  Taking how;
  bool takeFirst; // take one datagram before turning coalescing off
};
void PrintTo(const ToggleCase &c, std::ostream *os) { *os << c.name; }

class CoalescingToggle : public CoalescingEndpoint,
                         public testing::WithParamInterface<ToggleCase> {};

// Three stretches of ten queued, coalescing turned off (and on and off
// again): every datagram comes out alone, in order, none glued to the next;
// stretches sent after it are split too.
TEST_P(CoalescingToggle, OffNeverGluesWhatIsQueued) {
  const ToggleCase &c = GetParam();
  for (std::size_t s = 0; s < 3; ++s)
    queueStretch(s * 10, 10, 100);
  std::vector<Taken> got;
  if (c.takeFirst)
    got = take(sd(), 1, c.how);
  ASSERT_EQ(veskSetCoalescing(sd(), 0), 0);
  ASSERT_EQ(veskSetCoalescing(sd(), 1), 0);
  ASSERT_EQ(veskSetCoalescing(sd(), 0), 0);
  queueStretch(30, 10, 100);
  std::vector<Taken> rest = take(sd(), 40 - got.size(), c.how);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_TRUE(inOrder(got, 0, 40, 100));
  EXPECT_EQ(veskRecv(sd(), 0), nullptr) << "a datagram twice";
}

INSTANTIATE_TEST_SUITE_P(
    Each, CoalescingToggle,
    testing::Values(ToggleCase{"Single", Taking::single, false},
                    ToggleCase{"SingleAfterATake", Taking::single, true},
                    ToggleCase{"Batch", Taking::batch, false},
                    ToggleCase{"BatchAfterATake", Taking::batch, true}),
    [](const auto &row) { return std::string(row.param.name); });

// Threads receiving with single and batch receives while another turns
// coalescing on and off, from the endpoint's first datagram on: every
// datagram once, whole, and each thread's in increasing order.
TEST(CoalescingToggleThreads, EveryDatagramOnceWholeAndInOrder) {
  constexpr std::size_t kStretches = 300, kPer = 10, kLen = 64;
  constexpr std::size_t kTotal = kStretches * kPer;
  Endpoint ep(0);
  Peer peer;
  ASSERT_TRUE(ep.ok() && peer.ok());
  // Room for every datagram even while coalescing is off and each one is
  // queued alone: receivers slowed by a sanitizer and a busy machine must
  // not lose any to a full buffer, which would read as the library's loss.
  int room = 16 << 20;
  if (::setsockopt(ep.sd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) !=
      0)
    ::setsockopt(ep.sd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> glued{false};
  std::atomic<bool> sent{false};
  std::vector<std::size_t> seen[3];
  auto receiver = [&](int which) {
    vt::PacketArray pkts(5);
    if (!pkts.ok())
      return;
    const auto end = Clock::now() + std::chrono::seconds(20);
    int idle = 0;
    while (taken.load() < kTotal && Clock::now() < end && idle < 20) {
      std::vector<VeskPkt> got;
      vt::Packet one{which == 0 ? veskRecv(ep.sd(), 100) : nullptr};
      if (one) {
        got.push_back(one.get());
      } else if (which != 0) {
        int n = veskRecvBatch(ep.sd(), 100, pkts.data(), which == 1 ? 5 : 2);
        for (int i = 0; i < n; ++i)
          got.push_back(pkts[static_cast<std::size_t>(i)]);
      }
      if (got.empty()) {
        idle += sent.load() ? 1 : 0;
        continue;
      }
      idle = 0;
      for (VeskPkt p : got) {
        if (veskPktLen(p) != static_cast<int>(kLen))
          glued = true;
        seen[which].push_back(numberOf(p));
      }
      taken += got.size();
    }
  };
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int on = 1; !stop.load(); on ^= 1) {
      veskSetCoalescing(ep.sd(), on);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread a(receiver, 0), b(receiver, 1), c(receiver, 2);
  for (std::size_t s = 0; s < kStretches; ++s) {
    ASSERT_TRUE(sendSegmentedRaw(peer.fd(), ep.port(), kLen,
                                 numbered(s * kPer, kPer, kLen)));
    if (s % 20 == 19)
      std::this_thread::sleep_for(milliseconds(1));
  }
  sent = true;
  a.join();
  b.join();
  c.join();
  stop = true;
  toggler.join();
  EXPECT_FALSE(glued.load()) << "a packet held several datagrams";
  std::vector<std::size_t> all;
  for (const auto &s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "reordered";
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end())
      << "a datagram twice";
  uint64_t dropped = 0;
  ASSERT_EQ(veskDrops(ep.sd(), &dropped), 0);
  EXPECT_EQ(all.size(), kTotal)
      << "lost (the receive buffer dropped " << dropped << ")";
}

// ---------------------------------------------------------------------------
// A waiting receive wakes for what the endpoint keeps
// ---------------------------------------------------------------------------

// Takes one datagram as soon as one can be had: veskRecv without waiting,
// over and over, ahead of any thread that sleeps in a wait.
VeskPkt spinForOne(int sd) {
  VeskPkt p = nullptr;
  for (int spin = 0; p == nullptr && spin < 10000000; ++spin)
    p = veskRecv(sd, 0);
  return p;
}

// Thread A waits in veskRecv; the main thread takes one datagram of a
// stretch of ten as soon as it arrives, so the read that brought it leaves
// nine kept and the socket empty. A must return with one of them at once,
// not when its time-out ends; then the two together have all ten, each
// once. Twenty rounds.
TEST_F(CoalescingEndpoint, WaitingReceiveWakesForKeptDatagrams) {
  for (std::size_t round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::promise<std::pair<std::size_t, Clock::time_point>> first;
    auto firstOfA = first.get_future();
    std::promise<void> goOn;
    auto mayGoOn = goOn.get_future().share();
    std::vector<std::size_t> ofA;
    std::thread a([&] {
      vt::Packet p{veskRecv(sd(), 2000)};
      first.set_value({p ? numberOf(p.get()) : SIZE_MAX, Clock::now()});
      mayGoOn.wait();
      while (vt::Packet more{veskRecv(sd(), 0)})
        ofA.push_back(numberOf(more.get()));
    });
    std::this_thread::sleep_for(milliseconds(30)); // A is waiting
    const std::size_t base = round * 10;
    ASSERT_TRUE(
        sendSegmentedRaw(peer_.fd(), port(), 64, numbered(base, 10, 64)));
    const auto sentAt = Clock::now();
    vt::Packet mine{spinForOne(sd())};
    ASSERT_TRUE(mine);
    std::vector<std::size_t> all{numberOf(mine.get())};
    ASSERT_EQ(firstOfA.wait_for(std::chrono::seconds(3)),
              std::future_status::ready);
    auto [numberA, when] = firstOfA.get();
    EXPECT_LT(when - sentAt, std::chrono::seconds(1)) << "A slept on";
    goOn.set_value();
    a.join();
    if (numberA != SIZE_MAX)
      all.push_back(numberA);
    all.insert(all.end(), ofA.begin(), ofA.end());
    while (vt::Packet more{veskRecv(sd(), 0)})
      all.push_back(numberOf(more.get()));
    std::sort(all.begin(), all.end());
    std::vector<std::size_t> want(10);
    for (std::size_t i = 0; i < 10; ++i)
      want[i] = base + i;
    ASSERT_EQ(all, want);
  }
}

// The same with A waiting in veskRecvBatch.
TEST_F(CoalescingEndpoint, WaitingBatchWakesForKeptDatagrams) {
  vt::PacketArray pkts(4);
  ASSERT_TRUE(pkts.ok());
  std::atomic<int> gotA{-1};
  std::thread a([&] { gotA = veskRecvBatch(sd(), 2000, pkts.data(), 4); });
  std::this_thread::sleep_for(milliseconds(30));
  ASSERT_TRUE(sendSegmentedRaw(peer_.fd(), port(), 64, numbered(0, 10, 64)));
  vt::Packet mine{spinForOne(sd())};
  ASSERT_TRUE(mine);
  const auto sentAt = Clock::now();
  a.join();
  EXPECT_LT(Clock::now() - sentAt, milliseconds(1000));
  ASSERT_GE(gotA.load(), 1);
  EXPECT_EQ(static_cast<std::size_t>(gotA.load()) + 1 +
                take(sd(), 10, Taking::batch, 10, 0).size(),
            10u);
}

// The wake-up descriptor each coalescing endpoint holds lies above the
// numbers endpoints get, is closed on exec, and goes with veskClose (and
// with a number closed behind the library's back and handed out again).
TEST(CoalescingDescriptors, StayAboveTheEndpointsAndGoWithThem) {
  auto numbers = [] {
    std::set<int> out;
    if (DIR *d = ::opendir("/proc/self/fd")) {
      while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
          out.insert(std::atoi(e->d_name));
      ::closedir(d);
    }
    return out;
  };
  const std::set<int> before = numbers();
  const int ep = veskSocket(0);
  ASSERT_GE(ep, 0);
  const int lowest = vt::lowestFreeDescriptor();
  ASSERT_EQ(veskSetCoalescing(ep, 1), 0);
  EXPECT_EQ(vt::lowestFreeDescriptor(), lowest) << "a low number taken";
  std::set<int> now = numbers();
  std::vector<int> added;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 2u) << "the endpoint and its wake-up";
  const int wake = added.back();
  EXPECT_GE(wake, VESK_MAX_SD);
  EXPECT_TRUE(::fcntl(wake, F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(veskSetCoalescing(ep, 0), 0);
  ASSERT_EQ(veskSetCoalescing(ep, 1), 0);
  EXPECT_EQ(numbers().size(), now.size()) << "one wake-up per endpoint";
  ASSERT_EQ(veskClose(ep), 0);
  EXPECT_EQ(numbers(), before);

  int sd = veskSocket(0);
  ASSERT_GE(sd, 0);
  ASSERT_EQ(veskSetCoalescing(sd, 1), 0);
  ASSERT_EQ(::close(sd), 0);
  int again = veskSocket(0);
  ASSERT_EQ(again, sd);
  EXPECT_EQ(numbers().size(), before.size() + 1) << "old wake-up released";
  EXPECT_EQ(veskClose(again), 0);
}

// ---------------------------------------------------------------------------
// Receive options that add control data
// ---------------------------------------------------------------------------

#ifndef SO_RCVMARK
#define SO_RCVMARK 75
#endif
#ifndef SO_RCVPRIORITY
#define SO_RCVPRIORITY 82
#endif

struct ReceiveOption {
  const char *name;
  int level;
  int option;
  int value;
};
const ReceiveOption kReceiveOptions[] = {
    {"SO_TIMESTAMP", SOL_SOCKET, SO_TIMESTAMP, 1},
    {"SO_TIMESTAMPNS", SOL_SOCKET, SO_TIMESTAMPNS, 1},
    {"SO_TIMESTAMPING", SOL_SOCKET, SO_TIMESTAMPING,
     SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE},
    {"SO_RXQ_OVFL", SOL_SOCKET, SO_RXQ_OVFL, 1},
    {"SO_RCVMARK", SOL_SOCKET, SO_RCVMARK, 1},
    {"SO_RCVPRIORITY", SOL_SOCKET, SO_RCVPRIORITY, 1},
    {"IP_RECVTTL", IPPROTO_IP, IP_RECVTTL, 1},
    {"IP_RECVTOS", IPPROTO_IP, IP_RECVTOS, 1},
    {"IP_RECVORIGDSTADDR", IPPROTO_IP, IP_RECVORIGDSTADDR, 1},
    {"IP_RECVOPTS", IPPROTO_IP, IP_RECVOPTS, 1},
    {"IP_RETOPTS", IPPROTO_IP, IP_RETOPTS, 1},
    {"IP_RECVFRAGSIZE", IPPROTO_IP, IP_RECVFRAGSIZE, 1},
    {"IP_CHECKSUM", IPPROTO_IP, IP_CHECKSUM, 1},
    {"IP_RECVERR", IPPROTO_IP, IP_RECVERR, 1},
    {"IP_PASSSEC", IPPROTO_IP, IP_PASSSEC, 1},
};

struct OptionRow {
  std::string name;
  std::vector<ReceiveOption> options;
  Taking how;
};
void PrintTo(const OptionRow &r, std::ostream *os) { *os << r.name; }

std::vector<OptionRow> optionRows() {
  std::vector<OptionRow> rows;
  std::vector<ReceiveOption> all(std::begin(kReceiveOptions),
                                 std::end(kReceiveOptions));
  for (Taking how : {Taking::single, Taking::batch}) {
    const std::string suffix = how == Taking::single ? "_Single" : "_Batch";
    for (const ReceiveOption &o : kReceiveOptions)
      rows.push_back({o.name + suffix, {o}, how});
    // The four that crowded the segment size out of the earlier room.
    rows.push_back(
        {"TimesMarkPriority" + suffix, {all[1], all[2], all[4], all[5]}, how});
    rows.push_back({"All" + suffix, all, how});
  }
  return rows;
}

class CoalescingWithOptions : public CoalescingEndpoint,
                              public testing::WithParamInterface<OptionRow> {};

// Each option the kernel accepts, and all of them at once: stretches still
// come out one datagram per packet with their destination.
TEST_P(CoalescingWithOptions, StretchesStillSplit) {
  const OptionRow &row = GetParam();
  int accepted = 0;
  for (const ReceiveOption &o : row.options)
    if (::setsockopt(sd(), o.level, o.option, &o.value, sizeof o.value) == 0)
      ++accepted;
  if (accepted == 0)
    GTEST_SKIP() << "this kernel refuses " << row.name;
  queueStretch(0, 10, 100);
  queueStretch(10, 10, 100);
  EXPECT_TRUE(inOrder(take(sd(), 20, row.how), 0, 20, 100));
}

INSTANTIATE_TEST_SUITE_P(Each, CoalescingWithOptions,
                         testing::ValuesIn(optionRows()),
                         [](const auto &row) { return row.param.name; });

// A read whose control data the system cut before the segment size came
// cannot be split: that receive fails with EMSGSIZE (its datagrams are
// gone) and the next stretch comes out as ever. A cut after the segment
// size only loses the destination.
TEST_F(CoalescingEndpoint, CutControlDataIsAnErrorNeverAGluedDatagram) {
  VT_REQUIRE(vt::Call::recvmsg);
  const int on = 1;
  ASSERT_EQ(::setsockopt(sd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  // Room for the receive time only.
  constexpr std::size_t kTimeOnly = CMSG_SPACE(sizeof(timespec));
  for (Taking how : {Taking::single, Taking::batch}) {
    SCOPED_TRACE(how == Taking::single ? "single" : "batch");
    queueStretch(0, 10, 100);
    vt::cutControlNext(kTimeOnly);
    if (how == Taking::single) {
      errno = 0;
      EXPECT_EQ(veskRecv(sd(), 1000), nullptr);
      EXPECT_EQ(errno, EMSGSIZE);
    } else {
      vt::PacketArray pkts(16);
      ASSERT_TRUE(pkts.ok());
      EXPECT_EQ(veskRecvBatch(sd(), 1000, pkts.data(), 16), -EMSGSIZE);
    }
    EXPECT_EQ(veskPending(sd()), 0);
    queueStretch(10, 10, 100);
    EXPECT_TRUE(inOrder(take(sd(), 10, how), 10, 10, 100));
  }
  // Room for the time and the segment size, not for the destination.
  queueStretch(20, 10, 100);
  vt::cutControlNext(kTimeOnly + CMSG_SPACE(sizeof(int)));
  std::vector<Taken> got = take(sd(), 10, Taking::batch);
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].number, 20 + i);
    EXPECT_EQ(got[i].len, 100);
    EXPECT_EQ(got[i].dest, -1);
  }
}

// The same in the recvmmsg that reads after single datagrams: each message
// cut before a segment size could come is an error in its place, the
// stretch between them comes out whole (without its destination, which the
// cut took), and nothing is glued.
TEST_F(CoalescingEndpoint, CutControlInTheBatchReadIsAnErrorInItsPlace) {
  VT_REQUIRE(vt::Call::recvmmsg);
  const int on = 1;
  ASSERT_EQ(::setsockopt(sd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on), 0);
  vt::PacketArray pkts(16);
  ASSERT_TRUE(pkts.ok());
  // A single datagram first: the next batch reads with recvmmsg.
  ASSERT_TRUE(peer_.sendTo(port(), payload(0, 80)));
  ASSERT_TRUE(vt::waitQueued(sd()));
  ASSERT_EQ(veskRecvBatch(sd(), 1000, pkts.data(), 16), 1);
  ASSERT_TRUE(peer_.sendTo(port(), payload(1, 80)));
  queueStretch(2, 10, 100);
  ASSERT_TRUE(peer_.sendTo(port(), payload(12, 80)));
  vt::reset();
  // Room for the receive time and a segment size, not the destination:
  // the plain datagrams' reads are cut with no segment size, the
  // stretch's after it.
  vt::cutControlNext(CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(int)));
  EXPECT_EQ(veskRecvBatch(sd(), 1000, pkts.data(), 16), -EMSGSIZE);
  EXPECT_EQ(veskPending(sd()), 10);
  ASSERT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 16), 10);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(numberOf(pkts[i]), 2 + i);
    EXPECT_EQ(veskPktLen(pkts[i]), 100);
    EXPECT_EQ(veskPktDest(pkts[i], nullptr), -1);
  }
  EXPECT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 16), -EMSGSIZE);
  EXPECT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 16), 0);
  EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 1) << "one read brought all";
  // Later reads have their room again.
  queueStretch(13, 10, 100);
  EXPECT_TRUE(inOrder(take(sd(), 10, Taking::batch, 16), 13, 10, 100));
}

// ---------------------------------------------------------------------------
// Plain senders on a coalescing endpoint
// ---------------------------------------------------------------------------

// 64 datagrams of plain sends: a batch of 64 takes them with one read for
// the first and one recvmmsg for the rest, not 64 reads.
TEST_F(CoalescingEndpoint, PlainDatagramsFinishTheBatchWithOneRecvmmsg) {
  VT_REQUIRE(vt::Call::recvmmsg);
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_TRUE(peer_.sendTo(port(), payload(i, 80)));
  ASSERT_TRUE(vt::waitQueued(sd()));
  vt::reset();
  vt::PacketArray pkts(64);
  ASSERT_TRUE(pkts.ok());
  ASSERT_EQ(veskRecvBatch(sd(), 1000, pkts.data(), 64), 64);
  for (std::size_t i = 0; i < 64; ++i)
    ASSERT_TRUE(holds(pkts[i], i, 80));
  EXPECT_EQ(vt::calls(vt::Call::recvmsg), 1);
  EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 1);
}

// Stretches (small, past a packet's payload, of long segments) queued
// between plain datagrams, taken by batches of every size and by single
// receives: each datagram once, in order, with its own length, also where
// a stretch lands in the recvmmsg that finishes a batch.
TEST_F(CoalescingEndpoint, MixedQueueComesOutInOrderWhateverTheBatch) {
  struct Piece {
    std::size_t count, len; // count 1: a plain datagram
  };
  const Piece pieces[] = {{1, 80},   {1, 80},  {10, 100}, {1, 3},    {40, 200},
                          {1, 0},    {1, 900}, {3, 1500}, {1, 1472}, {64, 64},
                          {1, 2000}, {2, 30},  {1, 80}};
  for (int per_call : {1, 2, 5, 7, 16, 64, 100}) {
    for (bool single : {false, true}) {
      if (single && per_call != 1)
        continue;
      SCOPED_TRACE(std::to_string(per_call) + (single ? " single" : ""));
      std::vector<std::size_t> lens;
      for (const Piece &p : pieces) {
        const std::size_t first = lens.size();
        if (p.count == 1)
          ASSERT_TRUE(peer_.sendTo(port(), payload(first, p.len)));
        else
          ASSERT_TRUE(sendSegmentedRaw(peer_.fd(), port(), p.len,
                                       numbered(first, p.count, p.len)));
        lens.insert(lens.end(), p.count, std::max<std::size_t>(p.len, 6));
      }
      ASSERT_TRUE(vt::waitQueued(sd()));
      std::vector<Taken> got =
          take(sd(), lens.size(), single ? Taking::single : Taking::batch,
               per_call, 200);
      ASSERT_EQ(got.size(), lens.size());
      for (std::size_t i = 0; i < lens.size(); ++i) {
        ASSERT_EQ(got[i].number, i);
        ASSERT_EQ(got[i].len, static_cast<int>(lens[i])) << i;
        ASSERT_EQ(got[i].dest, 0) << i;
      }
      EXPECT_EQ(veskPending(sd()), 0);
      EXPECT_EQ(veskRecv(sd(), 0), nullptr);
    }
  }
}

// A seeded random mix of what senders send, plain datagrams of every
// length (empty, cut, up to 9000 bytes) and segmented stretches (2 to 64
// segments, the last possibly shorter), taken by single receives and
// batches of random sizes while coalescing is turned off and on at random:
// every datagram once, in order, with its length and its bytes.
TEST_F(CoalescingEndpoint, RandomMixOfSendsComesOutWhole) {
  std::mt19937 random(20270102);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  std::size_t next = 0, taken = 0;
  std::vector<std::size_t> lens;
  vt::PacketArray pkts(100);
  ASSERT_TRUE(pkts.ok());
  auto check = [&](VeskPkt p) {
    ASSERT_LT(taken, lens.size()) << "more datagrams than were sent";
    ASSERT_TRUE(holds(p, taken, lens[taken]));
    ++taken;
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    // Up to 12 sends queued at once, well within the receive buffer.
    std::size_t bytes = 0;
    for (int sends = pick(1, 12); sends > 0 && bytes < 60000; --sends) {
      if (pick(0, 2) == 0) {
        const auto len = static_cast<std::size_t>(
            pick(0, 3) == 0 ? pick(0, 9000) : pick(0, 200));
        ASSERT_TRUE(peer_.sendTo(port(), payload(next, len)));
        lens.push_back(std::max<std::size_t>(len, 6));
        bytes += lens.back();
        ++next;
        continue;
      }
      const auto segment = static_cast<std::size_t>(pick(6, 1500));
      const auto most = std::min<std::size_t>(64, 65000 / segment);
      const auto count = static_cast<std::size_t>(
          pick(2, static_cast<int>(std::max<std::size_t>(most, 2))));
      std::vector<std::string> d = numbered(next, count, segment);
      if (pick(0, 1) == 0)
        d.back().resize(
            static_cast<std::size_t>(pick(6, static_cast<int>(segment))));
      ASSERT_TRUE(sendSegmentedRaw(peer_.fd(), port(), segment, d));
      for (const std::string &one : d) {
        lens.push_back(one.size());
        bytes += one.size();
      }
      next += count;
    }
    ASSERT_TRUE(vt::waitQueued(sd()));
    while (taken < lens.size()) {
      if (pick(0, 9) == 0) {
        ASSERT_EQ(veskSetCoalescing(sd(), pick(0, 1)), 0);
      }
      if (pick(0, 3) == 0) {
        vt::Packet p{veskRecv(sd(), 200)};
        ASSERT_TRUE(p) << std::strerror(errno);
        check(p.get());
        continue;
      }
      const int n = pick(1, 100);
      const int got = veskRecvBatch(sd(), 200, pkts.data(), n);
      ASSERT_GT(got, 0) << (got < 0 ? std::strerror(-got) : "time-out");
      for (int i = 0; i < got; ++i)
        check(pkts[static_cast<std::size_t>(i)]);
    }
    ASSERT_EQ(veskPending(sd()), 0);
  }
  EXPECT_EQ(veskRecv(sd(), 0), nullptr) << "a datagram twice";
  EXPECT_EQ(taken, lens.size());
  RecordProperty("datagrams", std::to_string(taken));
}

// ---------------------------------------------------------------------------
// veskPending
// ---------------------------------------------------------------------------

// The count of kept datagrams: what a program with its own poll loop asks
// before it waits again.
TEST_F(CoalescingEndpoint, PendingCountsWhatIsKept) {
  EXPECT_EQ(veskPending(sd()), 0);
  queueStretch(0, 10, 64);
  EXPECT_EQ(veskPending(sd()), 0) << "queued in the socket, not kept";
  vt::Packet one{veskRecv(sd(), 1000)};
  ASSERT_TRUE(holds(one.get(), 0, 64));
  EXPECT_EQ(veskPending(sd()), 9);
  vt::PacketArray pkts(4);
  ASSERT_TRUE(pkts.ok());
  ASSERT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 4), 4);
  EXPECT_EQ(veskPending(sd()), 5);
  ASSERT_EQ(veskSetCoalescing(sd(), 0), 0);
  EXPECT_EQ(veskPending(sd()), 5) << "kept until received";
  EXPECT_EQ(take(sd(), 5, Taking::batch, 8, 0).size(), 5u);
  EXPECT_EQ(veskPending(sd()), 0);
}

TEST(Pending, ZeroWithoutCoalescingAndEBADFForNoDescriptor) {
  Endpoint plain(0);
  Peer peer, foreign;
  ASSERT_TRUE(plain.ok() && peer.ok() && foreign.ok());
  ASSERT_TRUE(
      sendSegmentedRaw(peer.fd(), plain.port(), 64, numbered(0, 10, 64)));
  ASSERT_TRUE(vt::waitQueued(plain.sd()));
  EXPECT_EQ(veskPending(plain.sd()), 0);
  vt::Packet p{veskRecv(plain.sd(), 0)};
  EXPECT_TRUE(p);
  EXPECT_EQ(veskPending(plain.sd()), 0);
  EXPECT_EQ(veskPending(foreign.fd()), 0) << "the program's own socket";
  int closed = veskSocket(0);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(veskClose(closed), 0);
  for (int sd : {-1, closed, 1000, INT_MIN})
    EXPECT_EQ(veskPending(sd), -EBADF) << sd;
}

} // namespace
