// SPDX-License-Identifier: MIT
// Timed receive and reply: the wait's time-out, what a received packet
// holds, every way a receive ends with null, the read that never blocks, and
// replies straight back to the sender.
#include "vesk_test.h"

#include <signal.h>
#include <sys/select.h>
#include <sys/un.h>

#include <atomic>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::Packet;
using vt::Peer;

// An endpoint with a peer of the test's own on 127.0.0.1. Both outlive the
// leak check, which therefore sees them open at its start and at its end.
class ReceiveTest : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(ep_.ok()) << ep_.result();
    ASSERT_TRUE(peer_.ok());
  }
  bool sendToEndpoint(const std::string &bytes) {
    return peer_.sendTo(ep_.port(), bytes) && vt::waitQueued(ep_.sd());
  }
  Endpoint ep_{0};
  Peer peer_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// ---------------------------------------------------------------------------
// Time-out
// ---------------------------------------------------------------------------

struct TimeoutRow {
  int timeout_ms;
  long sec, usec;
};
void PrintTo(const TimeoutRow &row, std::ostream *os) {
  *os << row.timeout_ms << " ms";
}

class ReceiveTimeout : public ReceiveTest,
                       public testing::WithParamInterface<TimeoutRow> {};

// The wait gets whole seconds and the remainder in microseconds, both
// truncated toward zero. The wait is faked to fail at once so that no row
// actually waits; nothing is allocated when it fails.
TEST_P(ReceiveTimeout, WaitGetsTruncatedParts) {
  VT_REQUIRE(vt::Call::select);
  const TimeoutRow &row = GetParam();
  vt::failNext(vt::Call::select, EINTR);
  EXPECT_EQ(veskRecv(ep_.sd(), row.timeout_ms), nullptr);
  auto tv = vt::lastSelectTimeout();
  ASSERT_TRUE(tv.has_value()) << "the wait got no time-out";
  EXPECT_EQ(tv->sec, row.sec);
  EXPECT_EQ(tv->usec, row.usec);
  EXPECT_EQ(vt::calls(vt::Call::malloc), 0);
  EXPECT_EQ(vt::calls(vt::Call::recvmsg), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReceiveTimeout,
    testing::Values(TimeoutRow{0, 0, 0}, TimeoutRow{1, 0, 1000},
                    TimeoutRow{999, 0, 999000}, TimeoutRow{1000, 1, 0},
                    TimeoutRow{1500, 1, 500000},
                    TimeoutRow{INT_MAX, INT_MAX / 1000, 647000},
                    TimeoutRow{-1, 0, -1000}, TimeoutRow{-1500, -1, -500000},
                    TimeoutRow{INT_MIN, INT_MIN / 1000, -648000}));

// A time-out with nothing to read says so in errno, for a poll and for a
// real wait alike.
TEST_F(ReceiveTest, ZeroTimeoutPolls) {
  auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(veskRecv(ep_.sd(), 0), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(secondsSince(start), 1.0) << "a poll must not wait";
  errno = 0;
  EXPECT_EQ(veskRecvFrom(ep_.sd(), 20, nullptr, nullptr), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);

  ASSERT_TRUE(sendToEndpoint("queued"));
  Packet p(veskRecv(ep_.sd(), 0));
  ASSERT_TRUE(p);
  EXPECT_EQ(p.text(6), "queued");
}

TEST_F(ReceiveTest, NegativeTimeoutReturnsAtOnceEvenWithDataQueued) {
  ASSERT_TRUE(sendToEndpoint("queued"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(veskRecv(ep_.sd(), -1), nullptr);
  EXPECT_EQ(veskRecv(ep_.sd(), -1500), nullptr);
  EXPECT_LT(secondsSince(start), 1.0);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::calls(vt::Call::malloc), 0);
  }
  Packet p(veskRecv(ep_.sd(), 0)); // still queued
  EXPECT_TRUE(p);
}

// A real wait ends by itself. The bound only proves it is not unbounded;
// the exact time-out is checked above.
TEST_F(ReceiveTest, TimeoutEndsTheWait) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(veskRecv(ep_.sd(), 1500), nullptr);
  EXPECT_LT(secondsSince(start), 10.0);
}

TEST_F(ReceiveTest, WaitEndsWhenADatagramArrives) {
  std::thread sender([this] {
    std::this_thread::sleep_for(100ms);
    peer_.sendTo(ep_.port(), "late");
  });
  Packet p(veskRecv(ep_.sd(), 5000));
  sender.join();
  ASSERT_TRUE(p);
  EXPECT_EQ(p.text(4), "late");
}

// ---------------------------------------------------------------------------
// What a received packet holds
// ---------------------------------------------------------------------------

// Sent from 127.1.2.3 so that every byte of the address differs.
TEST_F(ReceiveTest, SenderAddressInNetworkOrderAndPortInHostOrder) {
  Peer other(vt::ipv4(127, 1, 2, 3));
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.sendTo(ep_.port(), "from afar"));
  uint32_t ip = 0;
  uint16_t port = 0;
  Packet p(veskRecvFrom(ep_.sd(), 1000, &ip, &port));
  ASSERT_TRUE(p);
  const auto *bytes = reinterpret_cast<const unsigned char *>(&ip);
  EXPECT_EQ(bytes[0], 127);
  EXPECT_EQ(bytes[1], 1);
  EXPECT_EQ(bytes[2], 2);
  EXPECT_EQ(bytes[3], 3);
  EXPECT_EQ(port, other.port());
  EXPECT_EQ(p.text(9), "from afar");
  EXPECT_EQ(veskPktLen(p.get()), 9);
}

struct OutPointerRow {
  const char *name;
  bool wantIp, wantPort;
};
void PrintTo(const OutPointerRow &row, std::ostream *os) { *os << row.name; }

class ReceiveOutPointers : public ReceiveTest,
                           public testing::WithParamInterface<OutPointerRow> {};

TEST_P(ReceiveOutPointers, OnlyGivenPointersAreWritten) {
  const OutPointerRow &row = GetParam();
  ASSERT_TRUE(sendToEndpoint("hi"));
  uint32_t ip = 0xDEADBEEF;
  uint16_t port = 0xBEEF;
  Packet p(veskRecvFrom(ep_.sd(), 1000, row.wantIp ? &ip : nullptr,
                        row.wantPort ? &port : nullptr));
  ASSERT_TRUE(p);
  EXPECT_EQ(ip, row.wantIp ? vt::kLoopback : 0xDEADBEEF);
  EXPECT_EQ(port, row.wantPort ? peer_.port() : 0xBEEF);
}

INSTANTIATE_TEST_SUITE_P(Pointers, ReceiveOutPointers,
                         testing::Values(OutPointerRow{"both", true, true},
                                         OutPointerRow{"ipOnly", true, false},
                                         OutPointerRow{"portOnly", false, true},
                                         OutPointerRow{"none", false, false}),
                         [](const auto &row) {
                           return std::string(row.param.name);
                         });

// Bytes past the datagram keep what the allocation left there.
TEST_F(ReceiveTest, ShortAndEmptyDatagramsLeaveTheRestOfThePayload) {
  for (int len : {0, 3, VESK_PAYLOAD_MAX}) {
    SCOPED_TRACE("datagram of " + std::to_string(len) + " bytes");
    vt::setLibraryAllocFill(0x5C);
    std::string sent(static_cast<std::size_t>(len), 'd');
    ASSERT_TRUE(sendToEndpoint(sent));
    Packet p(veskRecv(ep_.sd(), 1000));
    ASSERT_TRUE(p) << "an empty datagram is a datagram too";
    EXPECT_EQ(veskPktLen(p.get()), len);
    EXPECT_EQ(p.text(len), sent);
    if (vt::available(vt::Call::malloc)) {
      std::string rest(static_cast<std::size_t>(VESK_PAYLOAD_MAX - len), 0x5C);
      EXPECT_EQ(std::string(p.bytes() + len, rest.size()), rest);
    }
  }
}

// Longer datagrams are cut to the payload area; the length tells the cut,
// and the bytes after the payload (the sender's address) are not the
// datagram's.
TEST_F(ReceiveTest, LongDatagramIsCutToPayloadAndLengthTellsTheCut) {
  for (int len : {VESK_PAYLOAD_MAX + 1, 2000, 65507}) {
    SCOPED_TRACE("datagram of " + std::to_string(len) + " bytes");
    std::string sent(static_cast<std::size_t>(len), '\0');
    for (std::size_t i = 0; i < sent.size(); ++i)
      sent[i] = static_cast<char>('A' + i % 23);
    ASSERT_TRUE(sendToEndpoint(sent));
    uint16_t port = 0;
    Packet p(veskRecvFrom(ep_.sd(), 1000, nullptr, &port));
    ASSERT_TRUE(p);
    EXPECT_EQ(veskPktLen(p.get()), len);
    EXPECT_EQ(p.text(VESK_PAYLOAD_MAX), sent.substr(0, VESK_PAYLOAD_MAX));
    sockaddr_in sender;
    std::memcpy(&sender, p.bytes() + VESK_PAYLOAD_MAX, sizeof sender);
    EXPECT_EQ(sender.sin_family, AF_INET);
    EXPECT_EQ(sender.sin_addr.s_addr, vt::kLoopback);
    EXPECT_EQ(ntohs(sender.sin_port), peer_.port());
    EXPECT_EQ(port, peer_.port());
    EXPECT_EQ(veskRecv(ep_.sd(), 0), nullptr) << "the rest is not queued";
  }
}

// Reception needs no table entry: any descriptor in the set serves, also
// one above 19 that veskSocket would never hand out, and a reply goes back
// through it.
TEST_F(ReceiveTest, AnyDescriptorInTheSetServes) {
  Peer own; // the test's own socket, moved to a high number
  ASSERT_TRUE(own.ok());
  int high = ::dup2(own.fd(), 40);
  ASSERT_EQ(high, 40);
  ASSERT_TRUE(peer_.sendTo(own.port(), "high"));
  ASSERT_TRUE(vt::waitQueued(high));
  Packet p(veskRecv(high, 1000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p.text(4), "high");
  veskReturnPacket(p.get(), 4);
  auto reply = peer_.receive();
  EXPECT_TRUE(reply.received);
  EXPECT_EQ(reply.fromPort, own.port());
  ::close(high);
}

// ---------------------------------------------------------------------------
// Every way to null: nothing written, nothing leaked
// ---------------------------------------------------------------------------

struct NullCause {
  const char *name;
  vt::Call needs;                     // the interposed call this row relies on
  std::function<int(int ep)> arrange; // returns the descriptor to receive on
  int timeout_ms;
  bool stillQueued; // the datagram waits for a later receive
  int err;          // errno after the null result
};
void PrintTo(const NullCause &row, std::ostream *os) { *os << row.name; }

class ReceiveNull : public ReceiveTest,
                    public testing::WithParamInterface<NullCause> {};

// errno tells why: set by the library for a descriptor outside the set and
// for a failed allocation, left by the failing call otherwise.
TEST_P(ReceiveNull, TellsWhyWritesNoOutPointerAndLeaksNothing) {
  const NullCause &c = GetParam();
  if (c.needs != vt::Call::count_) {
    VT_REQUIRE(c.needs);
  }
  ASSERT_TRUE(sendToEndpoint("pending"));
  int sd = c.arrange(ep_.sd());
  uint32_t ip = 0xDEADBEEF;
  uint16_t port = 0xBEEF;
  errno = 0;
  EXPECT_EQ(veskRecvFrom(sd, c.timeout_ms, &ip, &port), nullptr);
  EXPECT_EQ(errno, c.err) << std::strerror(errno);
  EXPECT_EQ(ip, 0xDEADBEEF);
  EXPECT_EQ(port, 0xBEEF);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
  vt::reset();
  Packet later(veskRecvFrom(ep_.sd(), 0, &ip, &port));
  EXPECT_EQ(static_cast<bool>(later), c.stillQueued);
  if (later) {
    EXPECT_EQ(later.text(7), "pending");
    EXPECT_EQ(port, peer_.port());
  }
}

int notOpenBelowSetSize(int) {
  int fd = vt::lowestFreeDescriptor();
  return fd < FD_SETSIZE ? fd : -1;
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ReceiveNull,
    testing::Values(NullCause{"negativeTimeout", vt::Call::count_,
                              [](int ep) { return ep; }, -1, true, EINVAL},
                    NullCause{"negativeDescriptor", vt::Call::count_,
                              [](int) { return -1; }, 100, true, EBADF},
                    NullCause{"descriptorBeyondSet", vt::Call::count_,
                              [](int) { return FD_SETSIZE; }, 100, true, EBADF},
                    NullCause{"descriptorNotOpen", vt::Call::count_,
                              notOpenBelowSetSize, 100, true, EBADF},
                    // The interposer fails the allocation with errno 0:
                    // the library itself must say ENOMEM.
                    NullCause{"allocationFails", vt::Call::malloc,
                              [](int ep) {
                                vt::failNext(vt::Call::malloc, 0);
                                return ep;
                              },
                              1000, true, ENOMEM},
                    NullCause{"waitInterrupted", vt::Call::select,
                              [](int ep) {
                                vt::failNext(vt::Call::select, EINTR);
                                return ep;
                              },
                              1000, true, EINTR},
                    NullCause{"readFails", vt::Call::recvmsg,
                              [](int ep) {
                                vt::failNext(vt::Call::recvmsg, EIO);
                                return ep;
                              },
                              1000, true, EIO}),
    [](const auto &row) { return std::string(row.param.name); });

// Descriptors outside the set are refused before anything is called.
TEST_F(ReceiveTest, DescriptorOutsideSetCallsNothing) {
  VT_REQUIRE(vt::Call::select);
  for (int sd : {-1, INT_MIN, FD_SETSIZE, INT_MAX}) {
    EXPECT_EQ(veskRecv(sd, 0), nullptr);
    EXPECT_EQ(veskRecvFrom(sd, 0, nullptr, nullptr), nullptr);
  }
  EXPECT_EQ(vt::calls(vt::Call::select), 0);
  EXPECT_EQ(vt::calls(vt::Call::recvmsg), 0);
}

// A real failing read: the refused earlier send leaves an error on the
// associated endpoint, which the wait reports as readable; errno tells the
// refusal.
TEST_F(ReceiveTest, PendingSocketErrorGivesNullAndFreesThePacket) {
  vt::RefusingPort closed;
  ASSERT_TRUE(closed.ok());
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, closed.port()), 0);
  ASSERT_EQ(veskSend(ep_.sd(), "anyone?", 7), 7);
  ASSERT_TRUE(vt::waitQueued(ep_.sd())) << "no error came back";
  uint16_t port = 0xBEEF;
  errno = 0;
  EXPECT_EQ(veskRecvFrom(ep_.sd(), 1000, nullptr, &port), nullptr);
  EXPECT_EQ(errno, ECONNREFUSED) << std::strerror(errno);
  EXPECT_EQ(port, 0xBEEF);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::calls(vt::Call::malloc), 1) << "a packet was allocated";
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore()) << "and given back";
  }
}

// ---------------------------------------------------------------------------
// The read after the wait never blocks
// ---------------------------------------------------------------------------

// Runs a receive on another thread; if it is still blocked after the bound,
// a rescue datagram frees it so the test can fail instead of hanging.
class BoundedReceive {
public:
  BoundedReceive(int sd, int timeout_ms)
      : result_(std::async(std::launch::async, [this, sd, timeout_ms] {
          VeskPkt p = veskRecv(sd, timeout_ms);
          error_ = errno; // errno is the receiving thread's
          return p;
        })) {}
  // errno on the receiving thread after its receive (valid after get()).
  int error() const { return error_; }
  // The packet, or null; `finished` tells whether it ended by itself.
  VeskPkt get(std::chrono::seconds bound, bool &finished, const Peer &rescuer,
              int port) {
    finished = result_.wait_for(bound) == std::future_status::ready;
    if (!finished)
      rescuer.sendTo(port, "rescue");
    return result_.get();
  }

private:
  std::atomic<int> error_{0};
  std::future<VeskPkt> result_;
};

// The wait reports the datagram, then someone else takes it before the
// read: the read finds nothing and the receive returns null.
TEST_F(ReceiveTest, DatagramTakenAfterTheWaitGivesNull) {
  VT_REQUIRE(vt::Call::select);
  int sd = ep_.sd();
  vt::onNextSelectReady([sd] {
    char sink[64];
    ::recv(sd, sink, sizeof sink, MSG_DONTWAIT);
  });
  ASSERT_TRUE(sendToEndpoint("stolen"));
  BoundedReceive rx(sd, 1000);
  bool finished = false;
  Packet p(rx.get(5s, finished, peer_, ep_.port()));
  EXPECT_TRUE(finished) << "the read after the wait blocked";
  EXPECT_FALSE(p);
  EXPECT_EQ(rx.error(), EAGAIN) << std::strerror(rx.error());
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
  while (Packet rest{veskRecv(sd, 0)}) {
  }
}

// Two threads wait on one endpoint, one datagram arrives: one gets it, the
// other ends with null by itself.
TEST_F(ReceiveTest, TwoWaitersOneDatagram) {
  BoundedReceive first(ep_.sd(), 1500), second(ep_.sd(), 1500);
  // Give both time to be inside their wait.
  auto deadline = std::chrono::steady_clock::now() + 2s;
  while (vt::available(vt::Call::select) && vt::calls(vt::Call::select) < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(peer_.sendTo(ep_.port(), "one"));
  bool firstDone = false, secondDone = false;
  Packet a(first.get(10s, firstDone, peer_, ep_.port()));
  Packet b(second.get(10s, secondDone, peer_, ep_.port()));
  EXPECT_TRUE(firstDone && secondDone) << "a waiter blocked in its read";
  EXPECT_NE(static_cast<bool>(a), static_cast<bool>(b))
      << "exactly one waiter gets the datagram";
  while (Packet rest{veskRecv(ep_.sd(), 0)}) {
  }
}

// ---------------------------------------------------------------------------
// Descriptors the library did not make
// ---------------------------------------------------------------------------

// Two connected descriptors made without the library; closed on every way
// out.
struct DescriptorPair {
  int reader = -1, writer = -1;
  DescriptorPair() = default;
  DescriptorPair(const DescriptorPair &) = delete;
  DescriptorPair &operator=(const DescriptorPair &) = delete;
  ~DescriptorPair() {
    for (int fd : {reader, writer})
      if (fd >= 0)
        ::close(fd);
  }
};

void makeSocketPair(DescriptorPair &pair, int type) {
  int fds[2];
  if (::socketpair(AF_UNIX, type, 0, fds) == 0) {
    pair.reader = fds[0];
    pair.writer = fds[1];
  }
}

sockaddr_in loopbackAt(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = vt::kLoopback;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// A TCP connection over loopback: the accepted end reads.
void makeTcpPair(DescriptorPair &pair) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = loopbackAt(0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
      ::listen(listener, 1) != 0) {
    if (listener >= 0)
      ::close(listener);
    return;
  }
  sockaddr_in at = loopbackAt(vt::boundPort(listener));
  pair.writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(pair.writer, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0)
    pair.reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
}

// A plain UDP socket on loopback that the library did not create, and a
// second one sending to it.
void makeUdpPair(DescriptorPair &pair) {
  pair.reader = ::socket(AF_INET, SOCK_DGRAM, 0);
  pair.writer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = loopbackAt(0);
  if (::bind(pair.reader, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
    return;
  sockaddr_in at = loopbackAt(vt::boundPort(pair.reader));
  if (::connect(pair.writer, reinterpret_cast<sockaddr *>(&at), sizeof at) !=
      0) {
    ::close(pair.writer);
    pair.writer = -1;
  }
}

struct ForeignRow {
  const char *name;
  std::function<void(DescriptorPair &)> make;
  bool stream;
};
void PrintTo(const ForeignRow &row, std::ostream *os) { *os << row.name; }

class ForeignDescriptor : public LeakCheckedTest,
                          public testing::WithParamInterface<ForeignRow> {};

// 2000 bytes written at once. A stream receive delivers what fits and
// leaves the rest queued, the length being the bytes held; a datagram
// receive delivers the cut datagram, whose full length the packet reports,
// and nothing of it stays.
TEST_P(ForeignDescriptor, ReceiveDiscardsNothingItDoesNotDeliver) {
  const ForeignRow &row = GetParam();
  DescriptorPair pair;
  row.make(pair);
  ASSERT_GE(pair.reader, 0) << std::strerror(errno);
  ASSERT_GE(pair.writer, 0) << std::strerror(errno);
  std::string sent(2000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>('a' + i % 26);
  ASSERT_EQ(::send(pair.writer, sent.data(), sent.size(), 0), 2000);
  ASSERT_TRUE(vt::waitQueued(pair.reader));

  Packet p(veskRecv(pair.reader, 1000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p.text(VESK_PAYLOAD_MAX), sent.substr(0, VESK_PAYLOAD_MAX));
  if (!row.stream) {
    EXPECT_EQ(veskPktLen(p.get()), 2000) << "the cut is not reported";
    EXPECT_FALSE(vt::waitQueued(pair.reader, 50)) << "the rest is queued";
    return;
  }
  EXPECT_EQ(veskPktLen(p.get()), VESK_PAYLOAD_MAX);
  std::string rest;
  char buf[4096];
  while (rest.size() < sent.size() - VESK_PAYLOAD_MAX &&
         vt::waitQueued(pair.reader, 1000)) {
    ssize_t n = ::recv(pair.reader, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0)
      break;
    rest.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(rest, sent.substr(VESK_PAYLOAD_MAX)) << "bytes were thrown away";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignDescriptor,
    testing::Values(
        ForeignRow{"unixStream",
                   [](DescriptorPair &p) { makeSocketPair(p, SOCK_STREAM); },
                   true},
        ForeignRow{"tcpOnLoopback", makeTcpPair, true},
        ForeignRow{"unixDatagram",
                   [](DescriptorPair &p) { makeSocketPair(p, SOCK_DGRAM); },
                   false},
        // Records keep their boundaries as datagrams do: the cut shows.
        ForeignRow{"unixSeqpacket",
                   [](DescriptorPair &p) { makeSocketPair(p, SOCK_SEQPACKET); },
                   false},
        ForeignRow{"udpNotFromVeskSocket", makeUdpPair, false}),
    [](const auto &row) { return std::string(row.param.name); });

// A raw IP socket keeps records as well: a 2000-byte payload arrives behind
// its 20-byte IP header and reports the whole, and nothing of it stays.
// Raw sockets need privilege; the protocol number is one set aside for
// experiments, so no other traffic on loopback reaches the socket.
TEST(RawDescriptor, CutRecordReportsItsFullLength) {
  constexpr int kExperimental = 253;
  DescriptorPair pair;
  pair.reader = ::socket(AF_INET, SOCK_RAW, kExperimental);
  pair.writer = ::socket(AF_INET, SOCK_RAW, kExperimental);
  if (pair.reader < 0 || pair.writer < 0)
    GTEST_SKIP() << "no raw sockets here: " << std::strerror(errno);
  sockaddr_in to = loopbackAt(0);
  std::string sent(2000, 'r');
  ASSERT_EQ(::sendto(pair.writer, sent.data(), sent.size(), 0,
                     reinterpret_cast<sockaddr *>(&to), sizeof to),
            2000);
  Packet p(veskRecv(pair.reader, 1000));
  ASSERT_TRUE(p);
  EXPECT_EQ(veskPktLen(p.get()), 2020) << "the cut is not reported";
  EXPECT_FALSE(vt::waitQueued(pair.reader, 50)) << "the rest is queued";
}

// A receiving descriptor the library did not make, the socket that sends to
// it, and the socket a reply would reach if it went to the sender's name as
// the 16 bytes of an IPv4 address keep it (-1 where there is none).
struct SenderTrio {
  int receiver = -1, sender = -1, cutName = -1;
  SenderTrio() = default;
  SenderTrio(const SenderTrio &) = delete;
  SenderTrio &operator=(const SenderTrio &) = delete;
  ~SenderTrio() {
    for (int fd : {receiver, sender, cutName})
      if (fd >= 0)
        ::close(fd);
  }
};

// An abstract unix datagram socket named `name` (without the leading 0),
// or bound to the first `len` bytes of the name field when len > 0.
int abstractUnixSocket(const std::string &name, socklen_t len = 0) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  if (len == 0)
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                 name.size());
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool connectUnix(int fd, const std::string &name) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, name.data(), name.size());
  auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return ::connect(fd, reinterpret_cast<sockaddr *>(&sa), len) == 0;
}

// Unix datagram sockets whose sender has a name longer than an IPv4
// address: cut to 16 bytes it names another socket.
std::string makeLongUnixSender(SenderTrio &t) {
  // The process number leads, so that the cut name is this process's too.
  std::string tag = "vt" + std::to_string(::getpid());
  std::string receiverName = tag + "-receiver";
  std::string senderName = tag + "-sender-with-a-long-name";
  t.receiver = abstractUnixSocket(receiverName);
  t.sender = abstractUnixSocket(senderName);
  t.cutName = abstractUnixSocket(senderName, sizeof(sockaddr_in));
  if (t.receiver < 0 || t.sender < 0 || t.cutName < 0)
    return std::string("unix sockets: ") + std::strerror(errno);
  if (!connectUnix(t.sender, receiverName))
    return std::string("unix connect: ") + std::strerror(errno);
  return {};
}

// Two UDP sockets on ::1.
std::string makeIpv6Sender(SenderTrio &t) {
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_loopback;
  t.receiver = ::socket(AF_INET6, SOCK_DGRAM, 0);
  t.sender = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (t.receiver < 0 || t.sender < 0 ||
      ::bind(t.receiver, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
      ::bind(t.sender, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
    return std::string("no IPv6 loopback here: ") + std::strerror(errno);
  sockaddr_in6 at{};
  socklen_t len = sizeof at;
  ::getsockname(t.receiver, reinterpret_cast<sockaddr *>(&at), &len);
  if (::connect(t.sender, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
    return std::string("IPv6 connect: ") + std::strerror(errno);
  return {};
}

struct ForeignSenderRow {
  const char *name;
  std::function<std::string(SenderTrio &)> make;
  bool batch; // veskRecvBatch rather than veskRecvFrom
};
void PrintTo(const ForeignSenderRow &row, std::ostream *os) { *os << row.name; }

class ForeignSender : public LeakCheckedTest,
                      public testing::WithParamInterface<ForeignSenderRow> {};

// A sender whose name is not an IPv4 address is none: the receive reports
// 0 and 0, veskPktSender refuses, and a reply goes nowhere, neither to the
// sender nor to whatever a cut name would designate.
TEST_P(ForeignSender, IsRecordedAsNone) {
  const ForeignSenderRow &row = GetParam();
  SenderTrio t;
  if (std::string e = row.make(t); !e.empty())
    GTEST_SKIP() << e;
  ASSERT_EQ(::send(t.sender, "who?", 4, 0), 4);
  ASSERT_TRUE(vt::waitQueued(t.receiver));
  uint32_t ip = 0xDEADBEEF;
  uint16_t port = 0xBEEF;
  Packet p(row.batch ? veskAllocPacket()
                     : veskRecvFrom(t.receiver, 1000, &ip, &port));
  ASSERT_TRUE(p);
  if (row.batch) {
    VeskPkt one[1] = {p.get()};
    ASSERT_EQ(veskRecvBatch(t.receiver, 1000, one, 1), 1);
  } else {
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0);
  }
  EXPECT_EQ(p.text(4), "who?");
  ip = 0xDEADBEEF;
  port = 0xBEEF;
  EXPECT_EQ(veskPktSender(p.get(), &ip, &port), -1);
  EXPECT_EQ(ip, 0xDEADBEEFu);
  EXPECT_EQ(port, 0xBEEF);
  veskReturnPacket(p.get(), 4);
  for (int fd : {t.sender, t.cutName})
    if (fd >= 0) {
      EXPECT_FALSE(vt::waitQueued(fd, 100))
          << "a reply reached descriptor " << fd;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignSender,
    testing::Values(ForeignSenderRow{"unixLongName", makeLongUnixSender, false},
                    ForeignSenderRow{"unixLongNameBatch", makeLongUnixSender,
                                     true},
                    ForeignSenderRow{"ipv6", makeIpv6Sender, false},
                    ForeignSenderRow{"ipv6Batch", makeIpv6Sender, true}),
    [](const auto &row) { return std::string(row.param.name); });

// The library knows its own endpoints: a receive on one asks the system
// nothing beyond the wait and the one read.
TEST_F(ReceiveTest, OwnEndpointCostsTheWaitAndOneRead) {
  VT_REQUIRE(vt::Call::select);
  ASSERT_TRUE(sendToEndpoint(std::string(2000, 'c')));
  vt::reset();
  Packet p(veskRecv(ep_.sd(), 1000));
  ASSERT_TRUE(p);
  EXPECT_EQ(veskPktLen(p.get()), 2000) << "a cut datagram's full length";
  for (int c = 0; c < static_cast<int>(vt::Call::count_); ++c) {
    auto call = static_cast<vt::Call>(c);
    if (call == vt::Call::malloc)
      continue; // the packet
    bool expected = call == vt::Call::select || call == vt::Call::recvmsg;
    EXPECT_EQ(vt::calls(call), expected ? 1 : 0) << "call number " << c;
  }
}

// ---------------------------------------------------------------------------
// Replies
// ---------------------------------------------------------------------------

// The reply is the packet's current payload, sent through the endpoint it
// came in on to its sender; the caller keeps its reference.
TEST_F(ReceiveTest, ReplyGoesBackThroughTheReceivingEndpoint) {
  Endpoint other(0); // a second endpoint must not be the one replying
  ASSERT_TRUE(other.ok()) << other.result();
  ASSERT_TRUE(sendToEndpoint("hello"));
  Packet p(veskRecv(ep_.sd(), 1000));
  ASSERT_TRUE(p);
  std::memcpy(veskBufPtr(p.get()), "HELLO!", 6);
  veskReturnPacket(p.get(), 6);
  auto reply = peer_.receive();
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.bytes, "HELLO!");
  EXPECT_EQ(reply.from, vt::kLoopback);
  EXPECT_EQ(reply.fromPort, ep_.port());

  veskReturnPacket(p.get(), 2); // still a live packet: answer again
  reply = peer_.receive();
  ASSERT_TRUE(reply.received);
  EXPECT_EQ(reply.bytes, "HE");
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore() + 1);
  }
  // One free releases it: the reference count was left alone.
  veskFreePacket(p.release());
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
}

struct ReplyLengthRow {
  int len;
  bool sent;
};
void PrintTo(const ReplyLengthRow &row, std::ostream *os) {
  *os << "length " << row.len;
}

class ReplyLength : public ReceiveTest,
                    public testing::WithParamInterface<ReplyLengthRow> {};

TEST_P(ReplyLength, OnlyLengthsWithinThePayloadAreSent) {
  const ReplyLengthRow &row = GetParam();
  ASSERT_TRUE(sendToEndpoint(std::string(VESK_PAYLOAD_MAX, 'r')));
  Packet p(veskRecv(ep_.sd(), 1000));
  ASSERT_TRUE(p);
  veskReturnPacket(p.get(), row.len);
  auto reply = peer_.receive(row.sent ? 1000 : 100);
  EXPECT_EQ(reply.received, row.sent);
  if (row.sent) {
    EXPECT_EQ(reply.bytes.size(), static_cast<std::size_t>(row.len));
  }
  if (vt::available(vt::Call::malloc)) { // packets recognisable by sendmsg
    EXPECT_EQ(vt::calls(vt::Call::sendmsg), row.sent ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReplyLength,
                         testing::Values(ReplyLengthRow{0, true},
                                         ReplyLengthRow{VESK_PAYLOAD_MAX, true},
                                         ReplyLengthRow{-1, false},
                                         ReplyLengthRow{VESK_PAYLOAD_MAX + 1,
                                                        false},
                                         ReplyLengthRow{INT_MIN, false}));

// What takes the number of a closed endpoint before a kept packet of it is
// answered.
enum class Successor { none, endpoint, connectedTcp, listeningTcp };

struct OutlivedRow {
  const char *name;
  bool foreign; // the packet came from a UDP socket the library did not make
  Successor successor;
};
void PrintTo(const OutlivedRow &row, std::ostream *os) { *os << row.name; }

// Counts SIGPIPE while it lives instead of letting it end the process.
class SigpipeCounter {
public:
  SigpipeCounter() {
    count_ = 0;
    struct sigaction sa {};
    sa.sa_handler = [](int) { count_ = count_ + 1; };
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, &previous_);
  }
  ~SigpipeCounter() { ::sigaction(SIGPIPE, &previous_, nullptr); }
  SigpipeCounter(const SigpipeCounter &) = delete;
  SigpipeCounter &operator=(const SigpipeCounter &) = delete;
  int count() const { return count_; }

private:
  static inline volatile sig_atomic_t count_ = 0;
  struct sigaction previous_ {};
};

// A descriptor closed on every way out.
struct Owned {
  int fd = -1;
  Owned() = default;
  explicit Owned(int d) : fd(d) {}
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() {
    if (fd >= 0)
      ::close(fd);
  }
};

int tcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any = loopbackAt(0);
  if (fd >= 0 &&
      (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
       ::listen(fd, 1) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Receives one request from `client` on a new endpoint (or a UDP socket
// made without the library), closes that descriptor and returns the packet,
// with the number it came in on; null if none came.
VeskPkt receiveAndClose(bool foreign, const Peer &client, int &number) {
  DescriptorPair pair;
  std::unique_ptr<Endpoint> ep;
  if (foreign) {
    makeUdpPair(pair);
    number = pair.reader;
  } else {
    ep = std::make_unique<Endpoint>(0);
    number = ep->sd();
  }
  if (number < 0 || !client.sendTo(vt::boundPort(number), "SECRET-REPLY"))
    return nullptr;
  return veskRecv(number, 1000);
}

class OutlivedEndpoint : public LeakCheckedTest,
                         public testing::WithParamInterface<OutlivedRow> {};

// A packet keeps the number it arrived on. Once its endpoint is closed, a
// reply must not go out through whatever holds that number now: nothing
// reaches the old sender, nor the peer of a TCP connection on the number,
// and a listening socket there raises no SIGPIPE. A packet from a socket
// the library did not make is answered as before, without the signal.
TEST_P(OutlivedEndpoint, ReplyGoesNowhere) {
  const OutlivedRow &row = GetParam();
  Owned listener; // made before the number is freed, so it takes another
  if (row.successor == Successor::connectedTcp) {
    listener.fd = tcpListener();
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
  }
  Peer client;
  ASSERT_TRUE(client.ok());
  int number = -1;
  Packet kept(receiveAndClose(row.foreign, client, number));
  ASSERT_TRUE(kept) << "no request arrived";
  ASSERT_EQ(vt::lowestFreeDescriptor(), number) << "the number is not free";

  std::unique_ptr<Endpoint> next;
  Owned successor, accepted;
  switch (row.successor) {
  case Successor::none:
    break;
  case Successor::endpoint:
    next = std::make_unique<Endpoint>(0);
    ASSERT_EQ(next->sd(), number);
    break;
  case Successor::connectedTcp: {
    successor.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(successor.fd, number);
    sockaddr_in at = loopbackAt(vt::boundPort(listener.fd));
    ASSERT_EQ(
        ::connect(successor.fd, reinterpret_cast<sockaddr *>(&at), sizeof at),
        0);
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted.fd, 0);
    break;
  }
  case Successor::listeningTcp:
    successor.fd = tcpListener();
    ASSERT_EQ(successor.fd, number);
    break;
  }
  SigpipeCounter sigpipes;
  vt::reset();
  veskReturnPacket(kept.get(), 12);
  EXPECT_EQ(sigpipes.count(), 0) << "the reply raised SIGPIPE";
  EXPECT_FALSE(client.receive(100).received) << "the old sender got a reply";
  if (accepted.fd >= 0) {
    EXPECT_FALSE(vt::waitQueued(accepted.fd, 100))
        << "the reply went down the TCP connection";
  }
  if (!row.foreign && vt::available(vt::Call::sendmsg)) {
    EXPECT_TRUE(vt::sendLog().empty()) << "a send was attempted";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Successors, OutlivedEndpoint,
    testing::Values(OutlivedRow{"numberFree", false, Successor::none},
                    OutlivedRow{"newEndpoint", false, Successor::endpoint},
                    OutlivedRow{"connectedTcp", false, Successor::connectedTcp},
                    OutlivedRow{"listeningTcp", false, Successor::listeningTcp},
                    OutlivedRow{"foreignThenListeningTcp", true,
                                Successor::listeningTcp}),
    [](const auto &row) { return std::string(row.param.name); });

// A reply that already saw its endpoint standing and is held up right
// before its send, while another thread closes the endpoint and a new
// socket takes its number. The reply either leaves through the endpoint
// it came in on, before the close ends, or not at all: never from the
// port of the endpoint that took the number next, never down a TCP
// connection that took it.
class ReplyRacingClose : public LeakCheckedTest,
                         public testing::WithParamInterface<Successor> {};

TEST_P(ReplyRacingClose, LeavesBeforeTheCloseOrNotAtAll) {
  VT_REQUIRE(vt::Call::sendmsg);
  const Successor successor = GetParam();
  Owned listener; // made before the number is freed, so it takes another
  if (successor == Successor::connectedTcp) {
    listener.fd = tcpListener();
    ASSERT_GE(listener.fd, 0) << std::strerror(errno);
  }
  Peer client;
  ASSERT_TRUE(client.ok());
  const int number = veskSocket(0);
  ASSERT_GE(number, 0) << std::strerror(-number);
  const int oldPort = vt::boundPort(number);
  ASSERT_TRUE(client.sendTo(oldPort, "RACING-REPLY"));
  Packet request(veskRecv(number, 1000));
  ASSERT_TRUE(request) << "no request arrived";

  // The hook runs on the replying thread, after the library's check of the
  // endpoint and before its send reaches the system.
  std::promise<void> checked;
  vt::beforeNextSend([&checked] {
    checked.set_value();
    std::this_thread::sleep_for(300ms);
  });
  // The replying thread stays until the number is taken: what a runtime
  // does at a thread's end (a sanitizer's may open files) must not take
  // the number first.
  std::promise<void> taken;
  std::thread reply([&request, done = taken.get_future()] {
    veskReturnPacket(request.get(), 12);
    done.wait_for(5s);
  });
  const bool held =
      checked.get_future().wait_for(2s) == std::future_status::ready;
  EXPECT_EQ(veskClose(number), 0);

  std::unique_ptr<Endpoint> next;
  Owned taker, accepted;
  if (successor == Successor::endpoint) {
    next = std::make_unique<Endpoint>(0);
    EXPECT_EQ(next->sd(), number) << "the number was not reused";
  } else {
    taker.fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(taker.fd, number) << "the number was not reused";
    sockaddr_in at = loopbackAt(vt::boundPort(listener.fd));
    EXPECT_EQ(::connect(taker.fd, reinterpret_cast<sockaddr *>(&at), sizeof at),
              0);
    accepted.fd = ::accept(listener.fd, nullptr, nullptr);
    EXPECT_GE(accepted.fd, 0);
  }
  taken.set_value();
  reply.join();
  ASSERT_TRUE(held) << "the reply never reached its send";

  Peer::Datagram got = client.receive(200);
  if (got.received) {
    EXPECT_EQ(got.fromPort, oldPort)
        << "the reply left from the port of the endpoint that took the number";
  }
  if (accepted.fd >= 0) {
    EXPECT_FALSE(vt::waitQueued(accepted.fd, 100))
        << "the reply went down the TCP connection that took the number";
  }
}

INSTANTIATE_TEST_SUITE_P(Successors, ReplyRacingClose,
                         testing::Values(Successor::endpoint,
                                         Successor::connectedTcp),
                         [](const auto &row) {
                           return row.param == Successor::endpoint
                                      ? std::string("newEndpoint")
                                      : std::string("connectedTcp");
                         });

// A receive whose read has just returned when its endpoint is closed and
// a new endpoint takes the number, before the library records what the
// read brought: the packet belongs to the endpoint the datagram came in
// on, so a reply to it must not leave from the port of the new one.
struct ReadRacingCloseRow {
  const char *name;
  bool batch;
};

class ReadRacingClose : public LeakCheckedTest,
                        public testing::WithParamInterface<ReadRacingCloseRow> {
};

TEST_P(ReadRacingClose, ReplyNeverLeavesThroughTheNextHolder) {
  VT_REQUIRE(vt::Call::recvmsg);
  Peer client;
  ASSERT_TRUE(client.ok());
  const int number = veskSocket(0);
  ASSERT_GE(number, 0) << std::strerror(-number);
  ASSERT_TRUE(client.sendTo(vt::boundPort(number), "READ-THEN-CLOSE"));
  ASSERT_TRUE(vt::waitQueued(number, 1000));
  std::unique_ptr<Endpoint> next;
  vt::afterNextRead([&] {
    veskClose(number);
    next = std::make_unique<Endpoint>(0);
  });
  auto receiveOne = [number](bool batch) -> VeskPkt {
    if (!batch)
      return veskRecv(number, 1000);
    VeskPkt slot = veskAllocPacket();
    if (slot != nullptr && veskRecvBatch(number, 1000, &slot, 1) != 1) {
      veskFreePacket(slot);
      slot = nullptr;
    }
    return slot;
  };
  Packet request(receiveOne(GetParam().batch));
  ASSERT_TRUE(request) << "no request arrived";
  ASSERT_TRUE(next) << "the read hook did not run";
  ASSERT_EQ(next->sd(), number) << "the number was not reused";

  veskReturnPacket(request.get(), 15);
  Peer::Datagram got = client.receive(200);
  EXPECT_FALSE(got.received && got.fromPort == next->port())
      << "the reply left from the port of the endpoint that took the number";
}

INSTANTIATE_TEST_SUITE_P(Receives, ReadRacingClose,
                         testing::Values(ReadRacingCloseRow{"single", false},
                                         ReadRacingCloseRow{"batch", true}),
                         [](const auto &row) {
                           return std::string(row.param.name);
                         });

// A packet that was never received names no endpoint and no sender: the
// reply is not attempted at all.
TEST_F(ReceiveTest, ReplyFromAllocatedPacketMakesNoSystemCall) {
  VT_REQUIRE(vt::Call::malloc);
  Packet p(veskAllocPacket());
  ASSERT_TRUE(p);
  vt::reset();
  veskReturnPacket(p.get(), 4);
  EXPECT_TRUE(vt::sendLog().empty());
  for (int c = 0; c < static_cast<int>(vt::Call::count_); ++c) {
    EXPECT_EQ(vt::calls(static_cast<vt::Call>(c)), 0) << "call number " << c;
  }
}

} // namespace
