// SPDX-License-Identifier: MIT
// What the network says about each datagram: the kernel receive time, TOS
// and TTL recorded per packet (single, batch and coalesced receives), TOS
// on send, the error queue (veskRecvError) beside a waiting receive, the
// drop count, and the path MTU with the don't-fragment bit (in a namespace
// whose loopback takes 1280 bytes).
#include "netns.h"
#include "segmented_send.h"
#include "vesk_test.h"

#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::Packet;
using vt::Peer;

constexpr int kFacts = VESK_INFO_TIME | VESK_INFO_TOS | VESK_INFO_TTL;

long long nanosOf(const timespec &ts) {
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long realtimeNanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return nanosOf(ts);
}

bool setIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// What one packet recorded.
struct Facts {
  int time; // veskPktTime's result
  long long nanos;
  int tos;
  int ttl;
};
Facts factsOf(VeskPkt p) {
  timespec ts{};
  Facts f{veskPktTime(p, &ts), 0, veskPktTos(p), veskPktTtl(p)};
  f.nanos = nanosOf(ts);
  return f;
}

// The test's own segmented send of `count` datagrams of `segment` bytes.
bool sendSegmented(int fd, int port, std::size_t segment, int count) {
  return vt::sendSegmentedRaw(
      fd, port, segment,
      std::vector<std::string>(static_cast<std::size_t>(count),
                               std::string(segment, 'g')));
}

// The system turns its receive clock on when the first socket of the host
// asks for receive times, a moment later; datagrams that arrive before
// then carry the time the receive read them. The tests give it that moment.
void waitForReceiveClock() {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// ---------------------------------------------------------------------------
// Facts recorded per datagram
// ---------------------------------------------------------------------------

class RecvInfoTest : public LeakCheckedTest {};

TEST_F(RecvInfoTest, NothingIsRecordedUnlessAsked) {
  Endpoint rx;
  Peer peer;
  ASSERT_TRUE(rx.ok() && peer.ok());
  ASSERT_TRUE(setIntOption(peer.fd(), IPPROTO_IP, IP_TOS, 0x10));
  ASSERT_TRUE(peer.sendTo(rx.port(), "plain"));
  Packet p(veskRecv(rx.sd(), 1000));
  ASSERT_TRUE(p);
  timespec ts{12, 34};
  EXPECT_EQ(veskPktTime(p.get(), &ts), -1);
  EXPECT_EQ(ts.tv_sec, 12) << "a packet that recorded no time wrote one";
  EXPECT_EQ(veskPktTos(p.get()), -1);
  EXPECT_EQ(veskPktTtl(p.get()), -1);

  Packet fresh(veskAllocPacket());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(veskPktTime(fresh.get(), &ts), -1);
  EXPECT_EQ(veskPktTos(fresh.get()), -1);
  EXPECT_EQ(veskPktTtl(fresh.get()), -1);
  EXPECT_EQ(veskPktTime(nullptr, &ts), -1);
  EXPECT_EQ(veskPktTos(nullptr), -1);
  EXPECT_EQ(veskPktTtl(nullptr), -1);
}

// Every way a receive fills packets, with the facts asked for.
enum class Road { single, batch, coalescedSingle, coalescedBatch };

struct RoadCase {
  const char *name;
  Road road;
};

class RecordedFactsTest : public LeakCheckedTest,
                          public ::testing::WithParamInterface<RoadCase> {};

// The peer sends with TOS 0x2e and TTL 9; on loopback both arrive as sent,
// and the receive time lies between the sender's clock before and after.
TEST_P(RecordedFactsTest, EveryDatagramCarriesTimeTosAndTtl) {
  const Road road = GetParam().road;
  const bool coalesced =
      road == Road::coalescedSingle || road == Road::coalescedBatch;
  Endpoint rx;
  Peer peer;
  ASSERT_TRUE(rx.ok() && peer.ok());
  if (coalesced) {
    int on = veskSetCoalescing(rx.sd(), 1);
    if (on == -ENOPROTOOPT)
      GTEST_SKIP() << "this kernel cannot coalesce";
    ASSERT_EQ(on, 0);
  }
  ASSERT_EQ(veskSetRecvInfo(rx.sd(), kFacts), 0);
  waitForReceiveClock();
  ASSERT_TRUE(setIntOption(peer.fd(), IPPROTO_IP, IP_TOS, 0x2e));
  ASSERT_TRUE(setIntOption(peer.fd(), IPPROTO_IP, IP_TTL, 9));

  constexpr int kCount = 10;
  const long long before = realtimeNanos();
  if (coalesced) {
    ASSERT_TRUE(sendSegmented(peer.fd(), rx.port(), 100, kCount));
  } else {
    for (int i = 0; i < kCount; ++i)
      ASSERT_TRUE(peer.sendTo(rx.port(), std::string(100, 'p')));
  }
  const long long after = realtimeNanos();

  std::vector<Facts> seen;
  if (road == Road::single || road == Road::coalescedSingle) {
    for (int i = 0; i < kCount; ++i) {
      Packet p(veskRecv(rx.sd(), 1000));
      ASSERT_TRUE(p) << "datagram " << i << ": " << std::strerror(errno);
      EXPECT_EQ(veskPktLen(p.get()), 100);
      seen.push_back(factsOf(p.get()));
    }
  } else {
    vt::PacketArray pkts(kCount);
    ASSERT_TRUE(pkts.ok());
    int got = 0;
    for (int round = 0; got < kCount && round < 20; ++round) {
      int n = veskRecvBatch(rx.sd(), 1000, pkts.data() + got, kCount - got);
      ASSERT_GT(n, 0) << std::strerror(n < 0 ? -n : ETIMEDOUT);
      got += n;
    }
    for (int i = 0; i < kCount; ++i)
      seen.push_back(factsOf(pkts[static_cast<std::size_t>(i)]));
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("datagram " + std::to_string(i));
    EXPECT_EQ(seen[i].time, 0);
    EXPECT_GE(seen[i].nanos, before);
    EXPECT_LT(seen[i].nanos, after + 1000000);
    EXPECT_EQ(seen[i].tos, 0x2e);
    EXPECT_EQ(seen[i].ttl, 9);
    // One coalesced read carries one time for all its datagrams.
    if (coalesced) {
      EXPECT_EQ(seen[i].nanos, seen[0].nanos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RecordedFactsTest,
    ::testing::Values(RoadCase{"single", Road::single},
                      RoadCase{"batch", Road::batch},
                      RoadCase{"coalescedSingle", Road::coalescedSingle},
                      RoadCase{"coalescedBatch", Road::coalescedBatch}),
    [](const ::testing::TestParamInfo<RoadCase> &road) {
      return std::string(road.param.name);
    });

TEST_F(RecvInfoTest, EachFactIsRecordedOnlyWhenAsked) {
  Endpoint rx;
  Peer peer;
  ASSERT_TRUE(rx.ok() && peer.ok());
  ASSERT_TRUE(setIntOption(peer.fd(), IPPROTO_IP, IP_TOS, 0x04));
  for (int flags : {VESK_INFO_TIME, VESK_INFO_TOS, VESK_INFO_TTL, 0}) {
    SCOPED_TRACE("flags " + std::to_string(flags));
    ASSERT_EQ(veskSetRecvInfo(rx.sd(), flags), 0);
    ASSERT_TRUE(peer.sendTo(rx.port(), "one"));
    Packet p(veskRecv(rx.sd(), 1000));
    ASSERT_TRUE(p);
    Facts f = factsOf(p.get());
    EXPECT_EQ(f.time == 0, (flags & VESK_INFO_TIME) != 0);
    EXPECT_EQ(f.tos, (flags & VESK_INFO_TOS) != 0 ? 0x04 : -1);
    EXPECT_EQ(f.ttl >= 1, (flags & VESK_INFO_TTL) != 0);
  }
}

// DSCP and ECN values as a sender sets them arrive unchanged: ECT(1),
// ECT(0), CE, expedited forwarding, class selector 7 with CE, all bits.
TEST_F(RecvInfoTest, TosSetOnSendArrivesAsSet) {
  Endpoint tx;
  Endpoint rx;
  ASSERT_TRUE(tx.ok() && rx.ok());
  ASSERT_EQ(veskSetRecvInfo(rx.sd(), VESK_INFO_TOS), 0);
  ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, rx.port()), 0);
  for (int tos : {0x00, 0x01, 0x02, 0x03, 0xb8, 0xe3, 0xff}) {
    SCOPED_TRACE("tos " + std::to_string(tos));
    ASSERT_EQ(veskSetTos(tx.sd(), tos), 0);
    ASSERT_EQ(veskSend(tx.sd(), "tos", 3), 3);
    Packet p(veskRecv(rx.sd(), 1000));
    ASSERT_TRUE(p);
    EXPECT_EQ(veskPktTos(p.get()), tos);
  }
}

// Receive times of one flow never go back, and each lies within the
// sender's clock readings around its send (within 1 ms whenever the send
// itself took less).
TEST_F(RecvInfoTest, KernelTimesAreMonotoneAndCloseToTheSendersClock) {
  Endpoint tx;
  Endpoint rx;
  ASSERT_TRUE(tx.ok() && rx.ok());
  ASSERT_EQ(veskSetRecvInfo(rx.sd(), VESK_INFO_TIME), 0);
  waitForReceiveClock();
  ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, rx.port()), 0);
  constexpr int kCount = 200;
  std::vector<long long> sentBefore;
  std::vector<long long> sentAfter;
  vt::PacketArray pkts(kCount);
  ASSERT_TRUE(pkts.ok());
  for (int i = 0; i < kCount; ++i) {
    sentBefore.push_back(realtimeNanos());
    ASSERT_EQ(veskSend(tx.sd(), &i, sizeof i), static_cast<int>(sizeof i));
    sentAfter.push_back(realtimeNanos());
  }
  int got = 0;
  for (int round = 0; got < kCount && round < 50; ++round) {
    int n = veskRecvBatch(rx.sd(), 1000, pkts.data() + got, kCount - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  long long last = 0;
  for (int i = 0; i < kCount; ++i) {
    VeskPkt p = pkts[static_cast<std::size_t>(i)];
    int number = -1;
    std::memcpy(&number, p, sizeof number);
    ASSERT_EQ(number, i) << "loopback keeps the order";
    timespec ts{};
    ASSERT_EQ(veskPktTime(p, &ts), 0);
    const long long at = nanosOf(ts);
    EXPECT_GE(at, last) << "datagram " << i << " went back in time";
    // Stamped on arrival: after the send began, before the next one.
    EXPECT_GE(at, sentBefore[static_cast<std::size_t>(i)]) << i;
    EXPECT_LT(at - sentBefore[static_cast<std::size_t>(i)], 1000000) << i;
    if (i + 1 < kCount) {
      EXPECT_LE(at, sentBefore[static_cast<std::size_t>(i) + 1]) << i;
    }
    last = at;
  }
}

// ---------------------------------------------------------------------------
// The error queue
// ---------------------------------------------------------------------------

// Waits (bounded) until the endpoint's socket polls an error.
bool waitForError(int sd, int timeout_ms = 1000) {
  pollfd pfd{sd, 0, 0};
  return poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLERR) != 0;
}

bool allZero(const VeskError &e) {
  for (uint32_t r : e.reserved)
    if (r != 0)
      return false;
  return true;
}

// An endpoint tx with its error queue on, and a port on loopback that
// answers it with port unreachable. Both are made after, and gone before,
// the leak check.
class ErrorQueueTest : public LeakCheckedTest {
protected:
  struct Parts {
    Endpoint tx;
    vt::RefusingPort refusing;
  };
  void SetUp() override {
    LeakCheckedTest::SetUp();
    parts_ = std::make_unique<Parts>();
    ASSERT_TRUE(parts_->tx.ok() && parts_->refusing.ok());
    ASSERT_EQ(veskSetRecvInfo(sd(), VESK_INFO_ERRORS), 0);
  }
  void TearDown() override {
    parts_.reset();
    LeakCheckedTest::TearDown();
  }
  int sd() const { return parts_->tx.sd(); }
  int port() const { return parts_->tx.port(); }
  int refusingPort() const { return parts_->refusing.port(); }
  // One datagram to the refusing port, and the port unreachable it brings
  // queued on tx.
  void refuseOne() {
    ASSERT_EQ(veskSendTo(sd(), "x", 1, vt::kLoopback, refusingPort()), 1);
    ASSERT_TRUE(waitForError(sd())) << "no ICMP error came back";
  }

private:
  std::unique_ptr<Parts> parts_;
};

TEST_F(ErrorQueueTest, PortUnreachableNamesDestinationAndReporter) {
  VeskError e{};
  EXPECT_EQ(veskRecvError(sd(), &e), 0) << "nothing sent, nothing queued";
  refuseOne();
  std::memset(&e, 0xa5, sizeof e);
  ASSERT_EQ(veskRecvError(sd(), &e), 1);
  EXPECT_EQ(e.error, ECONNREFUSED);
  EXPECT_EQ(e.dest_addr, vt::kLoopback);
  EXPECT_EQ(e.dest_port, refusingPort());
  EXPECT_EQ(e.icmp_type, ICMP_DEST_UNREACH);
  EXPECT_EQ(e.icmp_code, ICMP_PORT_UNREACH);
  EXPECT_EQ(e.reporter, vt::kLoopback) << "the peer's host reported it";
  EXPECT_EQ(e.mtu, 0u);
  EXPECT_TRUE(allZero(e));
  EXPECT_EQ(veskRecvError(sd(), &e), 0) << "each error is taken once";
}

TEST_F(ErrorQueueTest, ErrorsComeOutOldestFirst) {
  Peer other;
  ASSERT_TRUE(other.ok());
  vt::RefusingPort second;
  ASSERT_TRUE(second.ok());
  refuseOne();
  ASSERT_EQ(veskSendTo(sd(), "y", 1, vt::kLoopback, second.port()), 1);
  // Both queued before the first is taken, one moved by a wait.
  EXPECT_EQ(veskRecv(sd(), 50), nullptr);
  VeskError e{};
  ASSERT_EQ(veskRecvError(sd(), &e), 1);
  EXPECT_EQ(e.dest_port, refusingPort());
  ASSERT_EQ(veskRecvError(sd(), &e), 1);
  EXPECT_EQ(e.dest_port, second.port());
  EXPECT_EQ(veskRecvError(sd(), &e), 0);
}

TEST_F(ErrorQueueTest, WithoutTheQueueNothingIsQueued) {
  ASSERT_EQ(veskSetRecvInfo(sd(), 0), 0);
  ASSERT_EQ(veskSendTo(sd(), "x", 1, vt::kLoopback, refusingPort()), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  VeskError e{};
  EXPECT_EQ(veskRecvError(sd(), &e), 0);
}

// Thread CPU time, to tell a wait that sleeps from one that spins.
long long threadCpuNanos() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return nanosOf(ts);
}

// A queued error makes the socket poll readable; a receive that waits must
// neither return at once nor spin through its time-out, and must still
// wake for a datagram. Failed before the wait told errors from datagrams:
// the receive returned at once (EAGAIN) with the error queued.
TEST_F(ErrorQueueTest, QueuedErrorNeitherWakesNorSpinsAWaitingReceive) {
  // Plain, then coalescing (whose wait also watches the endpoint's wake-up
  // descriptor), each with a single and a batch receive.
  for (int road = 0; road < 4; ++road) {
    const bool batch = road % 2 == 1;
    SCOPED_TRACE(std::string(road < 2 ? "plain " : "coalescing ") +
                 (batch ? "batch" : "single"));
    if (road == 2) {
      int on = veskSetCoalescing(sd(), 1);
      if (on == -ENOPROTOOPT)
        GTEST_SKIP() << "this kernel cannot coalesce";
      ASSERT_EQ(on, 0);
    }
    refuseOne();
    const auto start = std::chrono::steady_clock::now();
    const long long cpu = threadCpuNanos();
    vt::PacketArray pkts(4);
    ASSERT_TRUE(pkts.ok());
    errno = 0;
    if (batch) {
      EXPECT_EQ(veskRecvBatch(sd(), 300, pkts.data(), 4), 0);
    } else {
      EXPECT_EQ(veskRecv(sd(), 300), nullptr);
    }
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(290))
        << "the queued error ended the wait";
    EXPECT_LT(threadCpuNanos() - cpu, 100000000LL)
        << "the wait spun on the queued error";
  }
  for (int road = 0; road < 4; ++road) {
    VeskError e{};
    EXPECT_EQ(veskRecvError(sd(), &e), 1) << "the wait lost error " << road;
    EXPECT_EQ(e.error, ECONNREFUSED);
  }
  VeskError e{};
  EXPECT_EQ(veskRecvError(sd(), &e), 0);
}

TEST_F(ErrorQueueTest, DatagramWakesAWaitThatErrorsDoNot) {
  refuseOne();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer.sendTo(port(), "late");
  });
  const auto start = std::chrono::steady_clock::now();
  Packet p(veskRecv(sd(), 3000));
  const auto waited = std::chrono::steady_clock::now() - start;
  sender.join();
  ASSERT_TRUE(p) << std::strerror(errno);
  EXPECT_EQ(p.text(4), "late");
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
}

// The system also leaves an ICMP error as the socket's pending error, which
// a plain read returns in place of the datagram behind it. A receive
// reports nothing about the queue. Failed before reads on an endpoint with
// the queue were made again: ECONNREFUSED in place of the datagram.
TEST_F(ErrorQueueTest, ReceivesReportNothingAboutTheQueue) {
  Peer peer;
  ASSERT_TRUE(peer.ok());
  for (int road = 0; road < 3; ++road) {
    SCOPED_TRACE("road " + std::to_string(road));
    if (road == 2) {
      int on = veskSetCoalescing(sd(), 1);
      if (on == -ENOPROTOOPT)
        GTEST_SKIP() << "this kernel cannot coalesce";
      ASSERT_EQ(on, 0);
    }
    refuseOne();
    ASSERT_TRUE(peer.sendTo(port(), "data"));
    ASSERT_TRUE(vt::waitQueued(sd()));
    if (road == 1) {
      vt::PacketArray pkts(2);
      ASSERT_TRUE(pkts.ok());
      EXPECT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 2), 1);
    } else {
      Packet p(veskRecv(sd(), 0));
      EXPECT_TRUE(p) << std::strerror(errno);
    }
    VeskError e{};
    EXPECT_EQ(veskRecvError(sd(), &e), 1) << "the receive took the error";
    EXPECT_EQ(e.error, ECONNREFUSED);
    EXPECT_EQ(veskRecvError(sd(), &e), 0);
  }
}

TEST_F(ErrorQueueTest, TurningTheQueueOffEmptiesIt) {
  refuseOne();
  EXPECT_EQ(veskRecv(sd(), 20), nullptr); // moves it to the kept ones
  refuseOne();
  ASSERT_EQ(veskSetRecvInfo(sd(), 0), 0);
  VeskError e{};
  EXPECT_EQ(veskRecvError(sd(), &e), 0);
}

// ---------------------------------------------------------------------------
// Drops at the receive buffer
// ---------------------------------------------------------------------------

TEST_F(RecvInfoTest, DropsCountExactlyWhatOverflowedTheBuffer) {
  Endpoint rx;
  Peer peer;
  ASSERT_TRUE(rx.ok() && peer.ok());
  uint64_t drops = 99;
  ASSERT_EQ(veskDrops(rx.sd(), &drops), 0);
  EXPECT_EQ(drops, 0u);
  ASSERT_TRUE(setIntOption(rx.sd(), SOL_SOCKET, SO_RCVBUF, 4096));
  uint64_t total_drops = 0;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    constexpr int kSent = 100;
    for (int i = 0; i < kSent; ++i)
      ASSERT_TRUE(peer.sendTo(rx.port(), std::string(600, 'd')));
    int received = 0;
    while (Packet p{veskRecv(rx.sd(), 0)})
      ++received;
    ASSERT_EQ(veskDrops(rx.sd(), &drops), 0);
    EXPECT_GT(received, 0);
    EXPECT_LT(received, kSent) << "the buffer did not overflow";
    total_drops += static_cast<uint64_t>(kSent - received);
    EXPECT_EQ(drops, total_drops);
  }
}

// ---------------------------------------------------------------------------
// Hostile arguments
// ---------------------------------------------------------------------------

TEST_F(RecvInfoTest, HostileArgumentsAreRefused) {
  Endpoint ep;
  ASSERT_TRUE(ep.ok());
  const int plain = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(plain, 0);
  const int closed = vt::lowestFreeDescriptor();
  VeskError e{};
  uint64_t count = 0;
  struct Case {
    const char *call;
    int got;
    int want;
  };
  const Case cases[] = {
      {"SetRecvInfo unknown bit", veskSetRecvInfo(ep.sd(), 16), -EINVAL},
      {"SetRecvInfo negative flags", veskSetRecvInfo(ep.sd(), -1), -EINVAL},
      {"SetRecvInfo -1", veskSetRecvInfo(-1, kFacts), -EBADF},
      {"SetRecvInfo closed", veskSetRecvInfo(closed, kFacts), -EBADF},
      {"SetRecvInfo beyond table", veskSetRecvInfo(4000, kFacts), -EBADF},
      {"SetRecvInfo foreign socket", veskSetRecvInfo(plain, kFacts), -EBADF},
      {"SetTos -1", veskSetTos(ep.sd(), -1), -EINVAL},
      {"SetTos 256", veskSetTos(ep.sd(), 256), -EINVAL},
      {"SetTos closed", veskSetTos(closed, 0), -EBADF},
      {"RecvError NULL", veskRecvError(ep.sd(), nullptr), -EINVAL},
      {"RecvError -1", veskRecvError(-1, &e), -EBADF},
      {"RecvError closed", veskRecvError(closed, &e), -EBADF},
      {"PathMtu unconnected", veskPathMtu(ep.sd()), -ENOTCONN},
      {"PathMtu -1", veskPathMtu(-1), -EBADF},
      {"PathMtu closed", veskPathMtu(closed), -EBADF},
      {"SetDontFragment -1", veskSetDontFragment(-1, 1), -EBADF},
      {"SetDontFragment closed", veskSetDontFragment(closed, 1), -EBADF},
      {"Drops NULL", veskDrops(ep.sd(), nullptr), -EINVAL},
      {"Drops -1", veskDrops(-1, &count), -EBADF},
      {"Drops closed", veskDrops(closed, &count), -EBADF},
      {"Drops stdin (no socket)", veskDrops(0, &count), -ENOTSOCK},
  };
  close(plain);
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want) << c.call;
}

// ---------------------------------------------------------------------------
// Path MTU and the don't-fragment bit (a namespace whose loopback takes
// 1280 bytes)
// ---------------------------------------------------------------------------

std::string shrinkLoopback() {
  if (std::system("ip link set lo mtu 1280 2>/dev/null") != 0)
    return "ip link set lo mtu 1280 failed";
  return {};
}

TEST(PathMtuTest, DontFragmentRefusesWhatThePathCannotTake) {
  VT_IN_NETNS([]() -> std::string {
    if (std::string why = shrinkLoopback(); !why.empty())
      vt::netns::skip(why);
    Endpoint rx;
    Endpoint tx;
    NS_CHECK(rx.ok() && tx.ok(), "endpoints");
    NS_CHECK(veskConnect(tx.sd(), vt::kLoopback, rx.port()) == 0, "connect");
    NS_CHECK(veskPathMtu(tx.sd()) == 1280, "path MTU of lo");
    NS_CHECK(veskSetRecvInfo(tx.sd(), VESK_INFO_ERRORS) == 0, "error queue");
    std::string big(1400, 'b');

    // Without the bit, the datagram leaves in fragments and arrives whole.
    NS_CHECK(veskSend(tx.sd(), big.data(), 1400) == 1400, "fragmented send");
    Packet whole(veskRecv(rx.sd(), 1000));
    NS_CHECK(whole && veskPktLen(whole.get()) == 1400, "reassembled");

    NS_CHECK(veskSetDontFragment(tx.sd(), 1) == 0, "don't fragment");
    NS_CHECK(veskSend(tx.sd(), big.data(), 1400) == -EMSGSIZE,
             "send beyond the path");
    VeskError e{};
    NS_CHECK(veskRecvError(tx.sd(), &e) == 1, "local error queued");
    NS_CHECK(e.error == EMSGSIZE && e.mtu == 1280, "EMSGSIZE with the MTU");
    NS_CHECK(e.reporter == 0 && e.icmp_type == 0 && e.icmp_code == 0,
             "raised by this host");
    NS_CHECK(e.dest_addr == vt::kLoopback && e.dest_port == rx.port(),
             "destination of the refused datagram");
    // 1280 less 20 bytes of IP and 8 of UDP.
    NS_CHECK(veskSend(tx.sd(), big.data(), 1252) == 1252, "largest that fits");
    NS_CHECK(veskSend(tx.sd(), big.data(), 1253) == -EMSGSIZE, "one more");
    while (veskRecvError(tx.sd(), &e) == 1) {
    }
    Packet fits(veskRecv(rx.sd(), 1000));
    NS_CHECK(fits && veskPktLen(fits.get()) == 1252, "1252 arrived");

    NS_CHECK(veskSetDontFragment(tx.sd(), 0) == 0, "bit off again");
    NS_CHECK(veskSend(tx.sd(), big.data(), 1400) == 1400, "fragments again");
    Packet again(veskRecv(rx.sd(), 1000));
    NS_CHECK(again && veskPktLen(again.get()) == 1400, "arrived again");
    return {};
  });
}

// Segmented batches meet the path too: a stretch whose segments fit goes
// segmented; one whose segments the path cannot take falls back to plain
// sends (once per length in the batch), which the bit then refuses, and the
// batch ends there with what it sent.
TEST(PathMtuTest, SegmentedBatchesHonourTheBit) {
  VT_IN_NETNS([]() -> std::string {
    if (std::string why = shrinkLoopback(); !why.empty())
      vt::netns::skip(why);
    Endpoint rx;
    Endpoint tx;
    NS_CHECK(rx.ok() && tx.ok(), "endpoints");
    NS_CHECK(veskConnect(tx.sd(), vt::kLoopback, rx.port()) == 0, "connect");
    NS_CHECK(veskSetDontFragment(tx.sd(), 1) == 0, "don't fragment");
    vt::PacketArray pkts(16);
    NS_CHECK(pkts.ok(), "packets");
    std::vector<int> big(16, 1400);
    NS_CHECK(veskSendBatch(tx.sd(), pkts.data(), big.data(), 16) == -EMSGSIZE,
             "too long for the path");
    std::vector<int> mixed(16, 1200);
    std::fill(mixed.begin() + 8, mixed.end(), 1400);
    NS_CHECK(veskSendBatch(tx.sd(), pkts.data(), mixed.data(), 16) == 8,
             "the stretch that fits goes, the batch stops at the other");
    int got = 0;
    for (int round = 0; round < 16; ++round) {
      Packet p(veskRecv(rx.sd(), round < 8 ? 1000 : 50));
      if (!p)
        break;
      NS_CHECK(veskPktLen(p.get()) == 1200, "only the short ones arrive");
      ++got;
    }
    NS_CHECK(got == 8, "all eight short ones arrived, no more");
    return {};
  });
}

} // namespace
