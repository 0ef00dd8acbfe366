// SPDX-License-Identifier: MIT
// Default destinations and sending: unicast associations, remembered group
// destinations (multicast and interface broadcast), how addresses are
// classified, the three sends and their failures, and real group sends in a
// network namespace of the test's own.
//
// Outside a namespace no test sends to anything but 127.0.0.0/8: group
// destinations are only classified, and the interposer's guard refuses any
// library send that would leave the loopback.
#include "netns.h"
#include "vesk_test.h"

#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::Packet;
using vt::Peer;

const uint32_t kGroup = vt::ipv4(239, 1, 2, 3);
const uint32_t kFakeBroadcast = vt::ipv4(198, 18, 0, 255);
const uint32_t kFakeAddress = vt::ipv4(198, 18, 0, 1);
constexpr int kGroupPort = 600;

vt::FakeInterface fakeBroadcastInterface() {
  return {"vt0", IFF_UP | IFF_BROADCAST | IFF_MULTICAST, kFakeAddress,
          kFakeBroadcast};
}

// An endpoint on a port the system chose and two peers of the test's own.
class SendTest : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(ep_.ok()) << ep_.result();
    ASSERT_TRUE(b_.ok());
    ASSERT_TRUE(c_.ok());
  }
  // Whether a datagram from `peer` reaches the endpoint.
  bool reaches(const Peer &peer, const std::string &bytes) {
    if (!peer.sendTo(ep_.port(), bytes))
      return false;
    Packet p(veskRecv(ep_.sd(), 200));
    return p && veskPktLen(p.get()) == static_cast<int>(bytes.size()) &&
           p.text(static_cast<int>(bytes.size())) == bytes;
  }
  Endpoint ep_{0};
  Peer b_, c_;
};

// ---------------------------------------------------------------------------
// Unicast and group destinations
// ---------------------------------------------------------------------------

TEST_F(SendTest, UnicastConnectAssociatesAndFiltersOtherSenders) {
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
  vt::PeerName peer = vt::peerOf(ep_.sd());
  ASSERT_EQ(peer.err, 0);
  EXPECT_EQ(peer.addr, vt::kLoopback);
  EXPECT_EQ(peer.port, b_.port());
  EXPECT_FALSE(reaches(c_, "not you")) << "another sender got through";
  EXPECT_TRUE(reaches(b_, "from b"));

  EXPECT_EQ(veskSend(ep_.sd(), "to b", 4), 4);
  auto got = b_.receive();
  ASSERT_TRUE(got.received);
  EXPECT_EQ(got.bytes, "to b");
  EXPECT_EQ(got.fromPort, ep_.port());
  EXPECT_EQ(vt::liveInterfaceLists(), 0);
  if (vt::available(vt::Call::getifaddrs)) {
    EXPECT_EQ(vt::calls(vt::Call::getifaddrs), 1) << "read once per connect";
  }
}

struct GroupRow {
  const char *name;
  uint32_t addr;
  std::vector<vt::FakeInterface> interfaces; // empty: the host's own
  long listings;                             // interface lists read
};
void PrintTo(const GroupRow &row, std::ostream *os) { *os << row.name; }

class ConnectGroup : public SendTest,
                     public testing::WithParamInterface<GroupRow> {};

// A group destination is remembered by the library: the socket stays
// unconnected and hears every sender, and a send goes to the remembered
// address and port by sendto (refused here by the guard, as it is not
// loopback).
TEST_P(ConnectGroup, IsRememberedWithTheSocketUnconnected) {
  const GroupRow &row = GetParam();
  if (!row.interfaces.empty()) {
    VT_REQUIRE(vt::Call::getifaddrs);
    vt::setFakeInterfaces(row.interfaces);
  }
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
  vt::reset();
  if (!row.interfaces.empty())
    vt::setFakeInterfaces(row.interfaces);

  // Only the port's low 16 bits are remembered.
  EXPECT_EQ(veskConnect(ep_.sd(), row.addr, kGroupPort + 65536), 0);
  EXPECT_EQ(vt::peerOf(ep_.sd()).err, ENOTCONN);
  EXPECT_TRUE(reaches(b_, "from b"));
  EXPECT_TRUE(reaches(c_, "from c")) << "group endpoints hear every sender";
  EXPECT_EQ(vt::liveInterfaceLists(), 0);
  if (!vt::available(vt::Call::sendto))
    return;
  EXPECT_EQ(vt::calls(vt::Call::getifaddrs), row.listings);
  auto connects = vt::connectLog();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].family, AF_UNSPEC);

  EXPECT_EQ(veskSend(ep_.sd(), "group", 5), -ENETUNREACH);
  auto sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].addressed);
  EXPECT_EQ(sends[0].addr, row.addr);
  EXPECT_EQ(sends[0].port, kGroupPort);
  EXPECT_EQ(sends[0].len, 5u);
  EXPECT_TRUE(sends[0].blocked);
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ConnectGroup,
    testing::Values(
        GroupRow{"multicast", kGroup, {}, 0},
        GroupRow{"lowestMulticast", vt::ipv4(224, 0, 0, 0), {}, 0},
        GroupRow{"highestMulticast", vt::ipv4(239, 255, 255, 255), {}, 0},
        GroupRow{"interfaceBroadcast",
                 kFakeBroadcast,
                 {fakeBroadcastInterface()},
                 1},
        GroupRow{"broadcastOfLaterInterface",
                 kFakeBroadcast,
                 {{"vt1", IFF_UP | IFF_BROADCAST, vt::ipv4(198, 19, 0, 1),
                   vt::ipv4(198, 19, 0, 255)},
                  {"vt2", IFF_UP, kFakeAddress, std::nullopt},
                  fakeBroadcastInterface()},
                 1},
        GroupRow{"broadcastOfDownInterface",
                 kFakeBroadcast,
                 {{"vt0", IFF_BROADCAST, kFakeAddress, kFakeBroadcast}},
                 1},
        GroupRow{"limitedBroadcastWhenListed",
                 vt::ipv4(255, 255, 255, 255),
                 {{"vt0", IFF_UP | IFF_BROADCAST, kFakeAddress,
                   vt::ipv4(255, 255, 255, 255)}},
                 1}),
    [](const auto &row) { return std::string(row.param.name); });

struct UnicastRow {
  const char *name;
  uint32_t addr;
  std::vector<vt::FakeInterface> interfaces;
};
void PrintTo(const UnicastRow &row, std::ostream *os) { *os << row.name; }

class ConnectUnicast : public SendTest,
                       public testing::WithParamInterface<UnicastRow> {};

// Everything else is a unicast destination: the library asks the system for
// an association (whose success depends on the host's routes, so only the
// request is checked) and a later send follows that association.
TEST_P(ConnectUnicast, IsAskedOfTheSystem) {
  VT_REQUIRE(vt::Call::getifaddrs);
  const UnicastRow &row = GetParam();
  vt::setFakeInterfaces(row.interfaces);
  int rc = veskConnect(ep_.sd(), row.addr, kGroupPort);
  EXPECT_EQ(vt::liveInterfaceLists(), 0);
  EXPECT_EQ(vt::calls(vt::Call::getifaddrs), 1);
  auto connects = vt::connectLog();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].family, AF_INET);
  EXPECT_EQ(connects[0].addr, row.addr);
  EXPECT_EQ(connects[0].port, kGroupPort);
  if (rc == 0) {
    EXPECT_EQ(vt::peerOf(ep_.sd()).addr, row.addr);
  }
  veskSend(ep_.sd(), "u", 1);
  auto sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sends[0].addressed) << "a unicast send uses the association";
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, ConnectUnicast,
    testing::Values(UnicastRow{"limitedBroadcastUnlisted",
                               vt::ipv4(255, 255, 255, 255),
                               {fakeBroadcastInterface()}},
                    UnicastRow{"noInterfaces", kFakeBroadcast, {}},
                    UnicastRow{"interfaceWithoutBroadcastFlag",
                               kFakeBroadcast,
                               {{"vt0", IFF_UP, kFakeAddress, kFakeBroadcast}}},
                    UnicastRow{"interfaceWithoutBroadcastAddress",
                               kFakeBroadcast,
                               {{"vt0", IFF_UP | IFF_BROADCAST, kFakeAddress,
                                 std::nullopt}}},
                    UnicastRow{"broadcastAddressNotIPv4",
                               kFakeBroadcast,
                               {{"vt0", IFF_UP | IFF_BROADCAST, kFakeAddress,
                                 kFakeBroadcast, AF_INET6}}},
                    UnicastRow{"interfaceOwnAddress",
                               kFakeAddress,
                               {fakeBroadcastInterface()}},
                    // An address added without a broadcast address is
                    // listed with itself in the broadcast field.
                    UnicastRow{"ownAddressInBroadcastField",
                               kFakeAddress,
                               {{"vt0", IFF_UP | IFF_BROADCAST, kFakeAddress,
                                 kFakeAddress}}},
                    // A point-to-point peer sits in the same field; it is
                    // not the directed broadcast of the entry's subnet.
                    UnicastRow{"pointToPointPeer",
                               vt::ipv4(198, 18, 0, 2),
                               {{"vt0", IFF_UP | IFF_BROADCAST, kFakeAddress,
                                 vt::ipv4(198, 18, 0, 2), AF_INET,
                                 vt::ipv4(255, 255, 255, 255)}}},
                    UnicastRow{"pointToPointPeerInItsSubnet",
                               vt::ipv4(198, 18, 0, 2),
                               {{"vt0", IFF_UP | IFF_BROADCAST, kFakeAddress,
                                 vt::ipv4(198, 18, 0, 2)}}},
                    UnicastRow{"justBelowMulticast",
                               vt::ipv4(223, 255, 255, 255),
                               {fakeBroadcastInterface()}},
                    UnicastRow{"justAboveMulticast",
                               vt::ipv4(240, 0, 0, 0),
                               {fakeBroadcastInterface()}}),
    [](const auto &row) { return std::string(row.param.name); });

// When the interfaces cannot be listed a broadcast address is taken for
// unicast, while a multicast address needs no list and is still remembered.
TEST_F(SendTest, InterfaceListFailureMakesBroadcastUnicast) {
  VT_REQUIRE(vt::Call::getifaddrs);
  vt::setFakeInterfaces({fakeBroadcastInterface()});
  vt::failNext(vt::Call::getifaddrs, EIO);
  veskConnect(ep_.sd(), kFakeBroadcast, kGroupPort);
  ASSERT_EQ(vt::connectLog().size(), 1u);
  EXPECT_EQ(vt::connectLog()[0].family, AF_INET);
  EXPECT_EQ(vt::liveInterfaceLists(), 0);

  vt::failNext(vt::Call::getifaddrs, EIO);
  EXPECT_EQ(veskConnect(ep_.sd(), kGroup, kGroupPort), 0);
  EXPECT_EQ(vt::peerOf(ep_.sd()).err, ENOTCONN);
  EXPECT_EQ(vt::calls(vt::Call::getifaddrs), 1) << "multicast needs no list";
  EXPECT_EQ(vt::connectLog().back().family, AF_UNSPEC);

  vt::failNext(vt::Call::getifaddrs, 0, 0); // listing works again
  EXPECT_EQ(veskConnect(ep_.sd(), kFakeBroadcast, kGroupPort), 0);
  EXPECT_EQ(vt::connectLog().back().family, AF_UNSPEC);
  EXPECT_EQ(vt::liveInterfaceLists(), 0);
}

// Connecting moves between the two kinds of destination in both directions;
// after a unicast connect the remembered group is gone and sends follow the
// association (a send still going to the group would be refused by the
// guard and miss b).
TEST_F(SendTest, SwitchingBetweenUnicastAndGroup) {
  VT_REQUIRE(vt::Call::sendto);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
    EXPECT_EQ(vt::peerOf(ep_.sd()).port, b_.port());
    EXPECT_FALSE(reaches(c_, "filtered"));
    EXPECT_EQ(veskSend(ep_.sd(), "unicast", 7), 7);
    auto got = b_.receive();
    EXPECT_TRUE(got.received);
    EXPECT_EQ(got.bytes, "unicast");

    ASSERT_EQ(veskConnect(ep_.sd(), kGroup, kGroupPort), 0);
    EXPECT_EQ(vt::peerOf(ep_.sd()).err, ENOTCONN);
    EXPECT_TRUE(reaches(c_, "heard again"));
    EXPECT_EQ(veskSend(ep_.sd(), "group", 5), -ENETUNREACH);
    EXPECT_FALSE(b_.receive(100).received);
  }
}

// Without an association there is nothing to dissolve: one getpeername
// tells, and no connect reaches the system, so the port stays bound.
TEST_F(SendTest, GroupConnectWithoutAssociationCallsNoConnect) {
  VT_REQUIRE(vt::Call::getpeername);
  const int port = ep_.port();
  vt::reset();
  EXPECT_EQ(veskConnect(ep_.sd(), kGroup, kGroupPort), 0);
  EXPECT_TRUE(vt::connectLog().empty()) << "an AF_UNSPEC connect was made";
  EXPECT_EQ(vt::calls(vt::Call::getpeername), 1);
  EXPECT_EQ(vt::calls(vt::Call::bind), 0);
  EXPECT_EQ(vt::boundPort(ep_.sd()), port);
}

struct DissolveFault {
  const char *name;
  vt::Call call;
  int skip; // calls of `call` that succeed first
  int err;
  int expected;
};
void PrintTo(const DissolveFault &row, std::ostream *os) { *os << row.name; }

class GroupConnectFault : public SendTest,
                          public testing::WithParamInterface<DissolveFault> {};

// Each step of dissolving an association and keeping the port is checked:
// its failure is the connect's error result, never a silent success. The
// group is remembered all the same, as after any failed connect.
TEST_P(GroupConnectFault, IsTheConnectsErrorResult) {
  const DissolveFault &row = GetParam();
  VT_REQUIRE(row.call);
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
  vt::reset();
  vt::failNext(row.call, row.err, 1, row.skip);
  EXPECT_EQ(veskConnect(ep_.sd(), kGroup, kGroupPort), row.expected);
  EXPECT_EQ(vt::calls(row.call), row.skip + 1) << "the failing call was made";
  vt::reset();
  EXPECT_EQ(veskSend(ep_.sd(), "g", 1), -ENETUNREACH);
  auto sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].addr, kGroup) << "the group was not remembered";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GroupConnectFault,
    testing::Values(
        DissolveFault{"askingForThePeer", vt::Call::getpeername, 0, EIO, -EIO},
        DissolveFault{"portBefore", vt::Call::getsockname, 0, EIO, -EIO},
        DissolveFault{"dissolving", vt::Call::connect, 0, EIO, -EIO},
        DissolveFault{"portAfter", vt::Call::getsockname, 1, ENOBUFS, -ENOBUFS},
        // The system released the port it chose; binding it again fails.
        DissolveFault{"rebinding", vt::Call::bind, 0, EADDRINUSE, -EADDRINUSE},
        DissolveFault{"rebindingErrnoZero", vt::Call::bind, 0, 0, -1}),
    [](const auto &row) { return std::string(row.param.name); });

// A connect on a closed descriptor below 20 fails with the system's error,
// yet has rewritten the descriptor's entry, as a send on that number shows.
TEST_F(SendTest, ConnectOnClosedDescriptorStillRewritesTheEntry) {
  VT_REQUIRE(vt::Call::sendto);
  int number;
  {
    Endpoint closed(0);
    ASSERT_TRUE(closed.ok()) << closed.result();
    number = closed.sd();
  }
  EXPECT_EQ(veskConnect(number, kGroup, kGroupPort), -EBADF);
  EXPECT_LT(veskSend(number, "g", 1), 0);
  auto sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_TRUE(sends[0].addressed) << "the group was not remembered";
  EXPECT_EQ(sends[0].addr, kGroup);
  EXPECT_EQ(sends[0].port, kGroupPort);

  vt::reset();
  EXPECT_EQ(veskConnect(number, vt::kLoopback, b_.port()), -EBADF);
  EXPECT_EQ(veskSend(number, "u", 1), -EBADF);
  sends = vt::sendLog();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_FALSE(sends[0].addressed) << "the group was not forgotten";
}

// ---------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------

TEST_F(SendTest, NeverConnectedEndpointHasNoDestination) {
  EXPECT_EQ(veskSend(ep_.sd(), "x", 1), -EDESTADDRREQ);
  VeskPkt p = veskAllocPacket();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(veskSendPkt(ep_.sd(), p, 1), -EDESTADDRREQ);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore()) << "packet kept";
}

TEST_F(SendTest, PacketSendsReachTheirDestinations) {
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
  for (int len : {0, 5, VESK_PAYLOAD_MAX}) {
    SCOPED_TRACE("length " + std::to_string(len));
    VeskPkt p = veskAllocPacket();
    ASSERT_NE(p, nullptr);
    std::memset(veskBufPtr(p), 'p', VESK_PAYLOAD_MAX);
    EXPECT_EQ(veskSendPkt(ep_.sd(), p, len), len);
    auto got = b_.receive();
    ASSERT_TRUE(got.received);
    EXPECT_EQ(got.bytes, std::string(static_cast<std::size_t>(len), 'p'));
  }
  // An explicit destination leaves the default alone.
  VeskPkt p = veskAllocPacket();
  ASSERT_NE(p, nullptr);
  std::memcpy(veskBufPtr(p), "to c", 4);
  EXPECT_EQ(veskSendPktTo(ep_.sd(), p, 4, vt::kLoopback, c_.port() + 65536), 4);
  auto atC = c_.receive();
  ASSERT_TRUE(atC.received);
  EXPECT_EQ(atC.bytes, "to c");
  EXPECT_EQ(atC.fromPort, ep_.port());
  EXPECT_EQ(veskSend(ep_.sd(), "to b", 4), 4);
  EXPECT_EQ(b_.receive().bytes, "to b");
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
}

// Descriptors outside the table are refused before anything is called; the
// packet form still gives its reference back.
TEST_F(SendTest, DescriptorOutsideTableIsBadDescriptor) {
  for (int sd : {-1, VESK_MAX_SD, 1000, INT_MIN, INT_MAX}) {
    SCOPED_TRACE("descriptor " + std::to_string(sd));
    EXPECT_EQ(veskConnect(sd, vt::kLoopback, b_.port()), -EBADF);
    EXPECT_EQ(veskSend(sd, "x", 1), -EBADF);
    VeskPkt p = veskAllocPacket();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(veskSendPkt(sd, p, 1), -EBADF);
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
  }
  if (vt::available(vt::Call::connect)) {
    EXPECT_EQ(vt::calls(vt::Call::connect), 0);
    EXPECT_EQ(vt::calls(vt::Call::getifaddrs), 0);
    EXPECT_EQ(vt::calls(vt::Call::send) + vt::calls(vt::Call::sendto), 0);
  }
}

struct PacketLengthRow {
  const char *name;
  bool explicitDestination; // veskSendPktTo rather than veskSendPkt
  int len;
  int expected;
};
void PrintTo(const PacketLengthRow &row, std::ostream *os) { *os << row.name; }

class PacketSendLength : public SendTest,
                         public testing::WithParamInterface<PacketLengthRow> {};

// Lengths outside the payload area send nothing, and the reference is
// given back all the same.
TEST_P(PacketSendLength, OutsideThePayloadIsRefused) {
  const PacketLengthRow &row = GetParam();
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
  vt::reset();
  VeskPkt p = veskAllocPacket();
  ASSERT_NE(p, nullptr);
  int rc = row.explicitDestination
               ? veskSendPktTo(ep_.sd(), p, row.len, vt::kLoopback, b_.port())
               : veskSendPkt(ep_.sd(), p, row.len);
  EXPECT_EQ(rc, row.expected);
  EXPECT_FALSE(b_.receive(100).received);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
  if (vt::available(vt::Call::send)) {
    EXPECT_EQ(vt::calls(vt::Call::send) + vt::calls(vt::Call::sendto), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PacketSendLength,
    testing::Values(
        PacketLengthRow{"defaultNegative", false, -1, -EINVAL},
        PacketLengthRow{"defaultMostNegative", false, INT_MIN, -EINVAL},
        PacketLengthRow{"defaultOneTooMany", false, VESK_PAYLOAD_MAX + 1,
                        -EMSGSIZE},
        PacketLengthRow{"defaultLargest", false, INT_MAX, -EMSGSIZE},
        PacketLengthRow{"explicitNegative", true, -1, -EINVAL},
        PacketLengthRow{"explicitOneTooMany", true, VESK_PAYLOAD_MAX + 1,
                        -EMSGSIZE},
        PacketLengthRow{"explicitLargest", true, INT_MAX, -EMSGSIZE}),
    [](const auto &row) { return std::string(row.param.name); });

// Every call that takes a length refuses a negative one with -EINVAL before
// any system call, on an endpoint and on a stream descriptor below 20 (which
// veskSend accepts): a length cast to size_t would read far past the
// caller's buffer and hand those bytes to the peer.
enum class LengthCall { send, sendPkt, sendPktTo, sendTo, sendBatch, reply };

const char *const kLengthCallNames[] = {"send",   "sendPkt",   "sendPktTo",
                                        "sendTo", "sendBatch", "reply"};

// The call, the length, and whether the descriptor is one end of a
// connected unix stream pair instead of an endpoint.
using NegativeLengthRow = std::tuple<LengthCall, int, bool>;

// The sending end (an endpoint associated with a peer, or one end of a
// stream pair) and a way to see what reached the other end.
class NegativeLength : public LeakCheckedTest,
                       public testing::WithParamInterface<NegativeLengthRow> {
protected:
  static LengthCall call() { return std::get<0>(GetParam()); }
  static int len() { return std::get<1>(GetParam()); }
  static bool stream() { return std::get<2>(GetParam()); }
  void SetUp() override {
    LeakCheckedTest::SetUp();
    if (stream()) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      sd_ = fds[0];
      far_ = fds[1];
      ASSERT_LT(sd_, VESK_MAX_SD) << "the stream must have a table entry";
    } else {
      ASSERT_TRUE(ep_.ok()) << ep_.result();
      ASSERT_TRUE(peer_.ok());
      sd_ = ep_.sd();
      ASSERT_EQ(veskConnect(sd_, vt::kLoopback, peer_.port()), 0);
    }
  }
  void TearDown() override {
    if (stream()) {
      ::close(sd_);
      ::close(far_);
    }
    LeakCheckedTest::TearDown();
  }
  // A received packet to reply with: from the peer, or over the stream.
  VeskPkt received() {
    if (stream()) {
      if (::send(far_, "ask", 3, 0) != 3)
        return nullptr;
    } else if (!peer_.sendTo(ep_.port(), "ask")) {
      return nullptr;
    }
    return veskRecv(sd_, 1000);
  }
  // Whether anything reached the far end within a moment.
  bool farEndGotSomething() {
    if (!stream())
      return peer_.receive(100).received;
    if (!vt::waitQueued(far_, 100))
      return false;
    char c;
    return ::recv(far_, &c, 1, MSG_DONTWAIT) > 0;
  }

  Endpoint ep_{0};
  Peer peer_;
  int sd_ = -1;
  int far_ = -1;
};

TEST_P(NegativeLength, IsRefusedAndSendsNothing) {
  static char buf[5] = {'h', 'e', 'l', 'l', 'o'};
  const bool replying = call() == LengthCall::reply;
  Packet reply(replying ? received() : nullptr);
  ASSERT_TRUE(reply || !replying) << "no request to reply to";
  vt::reset();
  VeskPkt pkt = veskAllocPacket();
  ASSERT_NE(pkt, nullptr);
  std::memcpy(pkt, buf, sizeof buf);
  int rc = -EINVAL;
  switch (call()) {
  case LengthCall::send:
    rc = veskSend(sd_, buf, len());
    break;
  case LengthCall::sendPkt:
    rc = veskSendPkt(sd_, std::exchange(pkt, nullptr), len());
    break;
  case LengthCall::sendPktTo:
    rc = veskSendPktTo(sd_, std::exchange(pkt, nullptr), len(), vt::kLoopback,
                       peer_.port());
    break;
  case LengthCall::sendTo:
    rc = veskSendTo(sd_, buf, len(), vt::kLoopback, peer_.port());
    break;
  case LengthCall::sendBatch: {
    VeskPkt pkts[2] = {pkt, pkt};
    int lens[2] = {5, len()};
    rc = veskSendBatch(sd_, pkts, lens, 2);
    break;
  }
  case LengthCall::reply:
    veskReturnPacket(reply.get(), len());
    break;
  }
  veskFreePacket(pkt);
  EXPECT_EQ(rc, -EINVAL);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore() + (replying ? 1 : 0))
        << "the packet send kept or lost a reference";
  }
  if (vt::available(vt::Call::send)) {
    long sends = 0;
    for (vt::Call c : {vt::Call::send, vt::Call::sendto, vt::Call::sendmsg,
                       vt::Call::sendmmsg})
      sends += vt::calls(c);
    EXPECT_EQ(sends, 0) << "a send reached the system";
  }
  EXPECT_FALSE(farEndGotSomething());
}

INSTANTIATE_TEST_SUITE_P(
    EveryCall, NegativeLength,
    testing::Combine(testing::Values(LengthCall::send, LengthCall::sendPkt,
                                     LengthCall::sendPktTo, LengthCall::sendTo,
                                     LengthCall::sendBatch, LengthCall::reply),
                     testing::Values(-1, INT_MIN), testing::Bool()),
    [](const auto &row) {
      return std::string(
                 kLengthCallNames[static_cast<int>(std::get<0>(row.param))]) +
             (std::get<1>(row.param) == -1 ? "MinusOne" : "IntMin") +
             (std::get<2>(row.param) ? "OnStream" : "OnEndpoint");
    });

struct NullPacketRow {
  const char *name;
  bool explicitDestination;
  int len;
};
void PrintTo(const NullPacketRow &row, std::ostream *os) { *os << row.name; }

class NullPacketSend : public SendTest,
                       public testing::WithParamInterface<NullPacketRow> {};

// A null packet (an unchecked failed veskAllocPacket) is refused: nothing
// is sent, not even an empty datagram, and nothing is read through it.
TEST_P(NullPacketSend, IsRefusedAndSendsNothing) {
  const NullPacketRow &row = GetParam();
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, b_.port()), 0);
  vt::reset();
  int rc = row.explicitDestination ? veskSendPktTo(ep_.sd(), nullptr, row.len,
                                                   vt::kLoopback, b_.port())
                                   : veskSendPkt(ep_.sd(), nullptr, row.len);
  EXPECT_EQ(rc, -EINVAL);
  EXPECT_FALSE(b_.receive(100).received) << "a datagram went out";
  if (vt::available(vt::Call::send)) {
    EXPECT_TRUE(vt::sendLog().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Packets, NullPacketSend,
    testing::Values(NullPacketRow{"defaultEmpty", false, 0},
                    NullPacketRow{"defaultFive", false, 5},
                    NullPacketRow{"explicitEmpty", true, 0},
                    NullPacketRow{"explicitFive", true, 5}),
    [](const auto &row) { return std::string(row.param.name); });

struct FailedPacketSend {
  const char *name;
  std::function<int(int ep, VeskPkt p)> send;
  int expected;
};
void PrintTo(const FailedPacketSend &row, std::ostream *os) { *os << row.name; }

class PacketSendFailure
    : public SendTest,
      public testing::WithParamInterface<std::tuple<FailedPacketSend, int>> {};

// A failed packet send gives back exactly one reference: a packet held once
// is released, one held twice survives with its payload intact.
TEST_P(PacketSendFailure, GivesBackOneReference) {
  const auto &[row, refs] = GetParam();
  VeskPkt p = veskAllocPacket();
  ASSERT_NE(p, nullptr);
  std::memcpy(veskBufPtr(p), "kept", 4);
  for (int i = 1; i < refs; ++i)
    veskRefPacket(p);
  EXPECT_EQ(row.send(ep_.sd(), p), row.expected);
  if (refs == 1) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
    return;
  }
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore() + 1);
  }
  EXPECT_EQ(std::memcmp(veskBufPtr(p), "kept", 4), 0);
  veskFreePacket(p);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PacketSendFailure,
    testing::Combine(
        testing::Values(FailedPacketSend{"defaultUnconnected",
                                         [](int ep, VeskPkt p) {
                                           return veskSendPkt(ep, p, 4);
                                         },
                                         -EDESTADDRREQ},
                        FailedPacketSend{"explicitToPortZero",
                                         [](int ep, VeskPkt p) {
                                           return veskSendPktTo(
                                               ep, p, 4, vt::kLoopback, 0);
                                         },
                                         -EINVAL},
                        FailedPacketSend{"explicitOnBadDescriptor",
                                         [](int, VeskPkt p) {
                                           return veskSendPktTo(
                                               -1, p, 4, vt::kLoopback, 9);
                                         },
                                         -EBADF}),
        testing::Values(1, 2)),
    [](const auto &row) {
      return std::string(std::get<0>(row.param).name) + "Refs" +
             std::to_string(std::get<1>(row.param));
    });

struct InjectedFailure {
  const char *name;
  vt::Call call;
  int err;
  int expected;
  std::function<int(int ep, int port)> operation;
};
void PrintTo(const InjectedFailure &row, std::ostream *os) { *os << row.name; }

class SendErrorResult : public SendTest,
                        public testing::WithParamInterface<InjectedFailure> {};

// Each operation returns the negated error number its failing call left, or
// -1 when that number reads 0.
TEST_P(SendErrorResult, IsTheFailingCallsErrorNumber) {
  const InjectedFailure &row = GetParam();
  VT_REQUIRE(row.call);
  vt::failNext(row.call, row.err);
  EXPECT_EQ(row.operation(ep_.sd(), b_.port()), row.expected);
  EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore());
}

int packetTo(int ep, int port) {
  VeskPkt p = veskAllocPacket();
  return veskSendPktTo(ep, p, 1, vt::kLoopback, port);
}

int connectOnly(int ep, int port) {
  return veskConnect(ep, vt::kLoopback, port);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SendErrorResult,
    testing::Values(
        InjectedFailure{"connect", vt::Call::connect, EPERM, -EPERM,
                        connectOnly},
        InjectedFailure{"connectErrnoZero", vt::Call::connect, 0, -1,
                        connectOnly},
        InjectedFailure{"send", vt::Call::send, ENOBUFS, -ENOBUFS,
                        [](int ep, int port) {
                          if (veskConnect(ep, vt::kLoopback, port) != 0)
                            return INT_MIN;
                          return veskSend(ep, "x", 1);
                        }},
        InjectedFailure{"sendErrnoZero", vt::Call::send, 0, -1,
                        [](int ep, int port) {
                          if (veskConnect(ep, vt::kLoopback, port) != 0)
                            return INT_MIN;
                          return veskSend(ep, "x", 1);
                        }},
        InjectedFailure{"sendToGroup", vt::Call::sendto, EPERM, -EPERM,
                        [](int ep, int) {
                          if (veskConnect(ep, kGroup, kGroupPort) != 0)
                            return INT_MIN;
                          return veskSend(ep, "x", 1);
                        }},
        InjectedFailure{"packetTo", vt::Call::sendto, ENOBUFS, -ENOBUFS,
                        packetTo},
        InjectedFailure{"packetToErrnoZero", vt::Call::sendto, 0, -1,
                        packetTo}),
    [](const auto &row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Real group sends, in a network namespace of the test's own
// ---------------------------------------------------------------------------

std::string receivedText(VeskPkt p) {
  if (p == nullptr)
    return "<nothing>";
  std::string s(static_cast<char *>(p),
                static_cast<std::size_t>(std::min(veskPktLen(p), 64)));
  veskFreePacket(p);
  return s;
}

// Both ends on ports the system chose: the sender keeps its port through
// the group connect.
TEST(GroupSendInNamespace, MulticastReachesMemberAndSenderHearsAnyPeer) {
  VT_IN_NETNS([]() -> std::string {
    const uint32_t lo = vt::kLoopback;
    const long blocks = vt::libraryLiveBlocks();
    Endpoint rx(0), tx(0);
    NS_CHECK(rx.ok(), "receiver: " + rx.result());
    NS_CHECK(tx.ok(), "sender: " + tx.result());
    const int rxPort = rx.port(), txPort = tx.port();
    veskSetIfMcastInp(lo);
    NS_CHECK(veskJoinMcast(rx.sd(), kGroup) == 0, "join on 127.0.0.1");
    NS_CHECK(veskSetIfMcastOut(tx.sd(), lo) == 0, "outgoing interface");
    NS_CHECK(veskConnect(tx.sd(), kGroup, rxPort) == 0, "group connect");
    NS_CHECK(vt::peerOf(tx.sd()).err == ENOTCONN, "sender stays unconnected");

    NS_CHECK(veskSend(tx.sd(), "to the group", 12) == 12, "group send");
    uint32_t from = 0;
    uint16_t fromPort = 0;
    VeskPkt got = veskRecvFrom(rx.sd(), 2000, &from, &fromPort);
    NS_CHECK(fromPort == txPort, "sender port as seen by the member");
    NS_CHECK(receivedText(got) == "to the group", "member receives");

    VeskPkt p = veskAllocPacket();
    NS_CHECK(p != nullptr, "packet");
    std::memcpy(veskBufPtr(p), "packet", 6);
    NS_CHECK(veskSendPkt(tx.sd(), p, 6) == 6, "group packet send");
    NS_CHECK(receivedText(veskRecv(rx.sd(), 2000)) == "packet",
             "member receives the packet");

    for (const char *who : {"first peer", "second peer"}) {
      Peer peer;
      NS_CHECK(peer.sendTo(txPort, who), "peer send");
      NS_CHECK(receivedText(veskRecv(tx.sd(), 2000)) == who,
               std::string("sender hears the ") + who);
    }
    NS_CHECK(vt::libraryLiveBlocks() == blocks, "no packet left");
    return {};
  });
}

// The interface list is read afresh on each connect: before the interface
// exists its broadcast address is unicast (and unreachable), afterwards it
// is a group destination whose datagrams reach endpoints on the port.
TEST(GroupSendInNamespace, BroadcastOfAnInterfaceReachesEndpointsOnThePort) {
  VT_IN_NETNS([]() -> std::string {
    Endpoint rx(0), tx(0);
    NS_CHECK(rx.ok(), "receiver: " + rx.result());
    NS_CHECK(tx.ok(), "sender: " + tx.result());
    const int rxPort = rx.port(), txPort = tx.port();

    NS_CHECK(veskConnect(tx.sd(), kFakeBroadcast, rxPort) == -ENETUNREACH,
             "before the interface exists the address is unicast");
    NS_CHECK(veskSend(tx.sd(), "x", 1) == -EDESTADDRREQ,
             "and nothing is remembered");

    if (std::string e = vt::netns::addBroadcastInterface(); !e.empty())
      vt::netns::skip("no interface with a broadcast address: " + e);
    NS_CHECK(veskConnect(tx.sd(), kFakeBroadcast, rxPort) == 0,
             "broadcast connect");
    NS_CHECK(vt::peerOf(tx.sd()).err == ENOTCONN, "sender stays unconnected");
    NS_CHECK(veskSend(tx.sd(), "to everyone", 11) == 11, "broadcast send");
    uint16_t fromPort = 0;
    VeskPkt got = veskRecvFrom(rx.sd(), 2000, nullptr, &fromPort);
    NS_CHECK(fromPort == txPort, "sender port as seen by the receiver");
    NS_CHECK(receivedText(got) == "to everyone", "receiver gets it");

    Peer peer;
    NS_CHECK(peer.sendTo(txPort, "answer"), "peer send");
    NS_CHECK(receivedText(veskRecv(tx.sd(), 2000)) == "answer",
             "sender hears a peer");
    return {};
  });
}

// Connects and sends on one endpoint from several threads at once: each
// send sees a whole destination, either the association (the datagram
// reaches the peer) or the group (which has no route here), never a mix.
// Run in a namespace, so a group send cannot leave the machine even without
// the interposer (as under the thread sanitizer, which checks the races).
TEST(GroupSendInNamespace, ConcurrentConnectsAndSendsSeeWholeDestinations) {
  VT_IN_NETNS([]() -> std::string {
    Endpoint ep(0);
    Peer b;
    NS_CHECK(ep.ok(), "endpoint: " + ep.result());
    NS_CHECK(b.ok(), "peer");
    constexpr int kRounds = 300;
    std::atomic<int> unexpected{0}, sent{0}, lastSend{0}, lastConnect{0};
    auto connector = [&](uint32_t addr, int port) {
      for (int i = 0; i < kRounds; ++i)
        if (int rc = veskConnect(ep.sd(), addr, port); rc != 0) {
          ++unexpected;
          lastConnect = rc;
        }
    };
    auto sender = [&] {
      for (int i = 0; i < kRounds; ++i) {
        int rc = veskSend(ep.sd(), "conc", 4);
        if (rc == 4)
          ++sent;
        else if (rc != -ENETUNREACH) {
          ++unexpected;
          lastSend = rc;
        }
      }
    };
    // A destination from the start: a send before any connect would
    // rightly fail for want of one.
    NS_CHECK(veskConnect(ep.sd(), vt::kLoopback, b.port()) == 0, "connect");
    std::vector<std::thread> threads;
    threads.emplace_back(connector, vt::kLoopback, b.port());
    threads.emplace_back(connector, kGroup, kGroupPort);
    threads.emplace_back(sender);
    threads.emplace_back(sender);
    for (auto &t : threads)
      t.join();
    NS_CHECK(unexpected == 0, std::to_string(unexpected) +
                                  " unexpected results; last send " +
                                  std::to_string(lastSend) + ", last connect " +
                                  std::to_string(lastConnect));
    int arrived = 0;
    for (auto d = b.receive(100); d.received; d = b.receive(100)) {
      NS_CHECK(d.bytes == "conc", "only whole datagrams arrive");
      ++arrived;
    }
    NS_CHECK(arrived <= sent, "no more datagrams than successful sends");
    return {};
  });
}

// ---------------------------------------------------------------------------
// Addresses as real hosts have them, in a namespace with the interface vt0
// ---------------------------------------------------------------------------

const uint32_t kOtherHost = vt::ipv4(198, 18, 0, 2);
const uint32_t kLimitedBroadcast = vt::ipv4(255, 255, 255, 255);

struct OwnAddressRow {
  const char *name;
  bool withBroadcast; // the address was added with `brd +`
  uint32_t destination;
  bool associated; // a system association, rather than a group
};
void PrintTo(const OwnAddressRow &row, std::ostream *os) { *os << row.name; }

class ConnectOnRealInterface : public testing::TestWithParam<OwnAddressRow> {};

// An address added without a broadcast address is listed with itself in the
// broadcast field; that is the host, not a broadcast address, so a connect
// to it is an association (which filters other senders). The endpoint keeps
// the port the system chose, whatever the destination.
TEST_P(ConnectOnRealInterface, AssociatesUnlessABroadcastAddress) {
  const OwnAddressRow &row = GetParam();
  VT_IN_NETNS([&row]() -> std::string {
    if (std::string e = vt::netns::addInterface(row.withBroadcast); !e.empty())
      vt::netns::skip("no interface of our own: " + e);
    if (std::string e = vt::netns::addDefaultRoute(); !e.empty())
      return e;
    Endpoint ep(0);
    NS_CHECK(ep.ok(), ep.result());
    const int port = ep.port();
    int rc = veskConnect(ep.sd(), row.destination, kGroupPort);
    NS_CHECK(rc == 0, "connect gave " + std::to_string(rc));
    vt::PeerName peer = vt::peerOf(ep.sd());
    NS_CHECK((peer.err == 0) == row.associated,
             row.associated ? "not associated" : "associated");
    if (row.associated) {
      NS_CHECK(peer.addr == row.destination, "associated with another address");
      NS_CHECK(peer.port == kGroupPort, "associated with another port");
    }
    NS_CHECK(ep.port() == port, "the endpoint's port changed");
    return {};
  });
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ConnectOnRealInterface,
    testing::Values(
        OwnAddressRow{"ownAddressWithoutBrd", false, kFakeAddress, true},
        OwnAddressRow{"ownAddressWithBrd", true, kFakeAddress, true},
        OwnAddressRow{"subnetBroadcastWithoutBrd", false, kFakeBroadcast, true},
        OwnAddressRow{"subnetBroadcastWithBrd", true, kFakeBroadcast, false},
        OwnAddressRow{"limitedBroadcastWithoutBrd", false, kLimitedBroadcast,
                      true},
        OwnAddressRow{"limitedBroadcastWithBrd", true, kLimitedBroadcast, true},
        OwnAddressRow{"otherHostWithoutBrd", false, kOtherHost, true},
        OwnAddressRow{"otherHostWithBrd", true, kOtherHost, true}),
    [](const auto &row) { return std::string(row.param.name); });

struct AddressFormRow {
  const char *name;
  vt::netns::AddressForm form;
  uint32_t destination;
  bool associated; // unicast; else remembered as a broadcast destination
};
void PrintTo(const AddressFormRow &row, std::ostream *os) { *os << row.name; }

class ConnectByAddressForm : public testing::TestWithParam<AddressFormRow> {};

// Each form `ip addr add` gives an address: a point-to-point peer, which
// the interface list puts where a broadcast address goes, is a unicast
// destination (an association, so that a refused port is reported); the
// subnet's broadcast address counts only when it was given.
TEST_P(ConnectByAddressForm, OnlyABroadcastAddressIsRemembered) {
  const AddressFormRow &row = GetParam();
  VT_IN_NETNS([&row]() -> std::string {
    if (std::string e = vt::netns::addInterfaceAddress(row.form); !e.empty())
      vt::netns::skip("no interface of our own: " + e);
    if (std::string e = vt::netns::addDefaultRoute(); !e.empty())
      return e;
    Endpoint ep(0);
    NS_CHECK(ep.ok(), ep.result());
    int rc = veskConnect(ep.sd(), row.destination, kGroupPort);
    NS_CHECK(rc == 0, "connect gave " + std::to_string(rc));
    vt::PeerName peer = vt::peerOf(ep.sd());
    NS_CHECK((peer.err == 0) == row.associated,
             row.associated ? "not associated" : "associated");
    return {};
  });
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectByAddressForm,
    testing::Values(AddressFormRow{"peer",
                                   {"198.18.0.1", "198.18.0.2", 32, nullptr},
                                   vt::ipv4(198, 18, 0, 2),
                                   true},
                    AddressFormRow{"peerInItsSubnet",
                                   {"198.18.0.1", "198.18.0.2", 24, nullptr},
                                   vt::ipv4(198, 18, 0, 2),
                                   true},
                    AddressFormRow{"brdPlus",
                                   {"198.18.0.1", nullptr, 24, "198.18.0.255"},
                                   kFakeBroadcast,
                                   false},
                    AddressFormRow{"brdPlusLimitedBroadcast",
                                   {"198.18.0.1", nullptr, 24, "198.18.0.255"},
                                   kLimitedBroadcast,
                                   true},
                    AddressFormRow{"noBrd",
                                   {"198.18.0.1", nullptr, 24, nullptr},
                                   kFakeBroadcast,
                                   true},
                    AddressFormRow{"slash32WithoutPeer",
                                   {"198.18.0.1", nullptr, 32, nullptr},
                                   kFakeAddress,
                                   true},
                    AddressFormRow{"slash32LimitedBroadcast",
                                   {"198.18.0.1", nullptr, 32, nullptr},
                                   kLimitedBroadcast,
                                   true}),
    [](const auto &row) { return std::string(row.param.name); });

// A connect to 255.255.255.255 is an association with that address: the
// broadcast goes out, but the answers, which come from the responder's own
// address, are filtered away. An endpoint that stays unconnected and sends
// to 255.255.255.255 explicitly collects them.
TEST(GroupSendInNamespace, LimitedBroadcastAnswersReachOnlyAnUnconnectedAsker) {
  VT_IN_NETNS([]() -> std::string {
    if (std::string e = vt::netns::addInterface(true); !e.empty())
      vt::netns::skip("no interface of our own: " + e);
    if (std::string e = vt::netns::addDefaultRoute(); !e.empty())
      return e;
    Endpoint responder(0), connected(0), unconnected(0);
    NS_CHECK(responder.ok(), "responder: " + responder.result());
    NS_CHECK(connected.ok(), "connected asker: " + connected.result());
    NS_CHECK(unconnected.ok(), "unconnected asker: " + unconnected.result());
    // Answers one request straight back to its sender; true if one came.
    auto answerOne = [&responder]() {
      VeskPkt request = veskRecv(responder.sd(), 2000);
      if (request == nullptr)
        return false;
      veskReturnPacket(request, veskPktLen(request));
      veskFreePacket(request);
      return true;
    };

    NS_CHECK(veskConnect(connected.sd(), kLimitedBroadcast, responder.port()) ==
                 0,
             "connect to 255.255.255.255");
    NS_CHECK(vt::peerOf(connected.sd()).addr == kLimitedBroadcast,
             "not associated with 255.255.255.255");
    NS_CHECK(veskSend(connected.sd(), "who?", 4) == 4, "broadcast send");
    NS_CHECK(answerOne(), "the responder heard nothing");
    VeskPkt filtered = veskRecv(connected.sd(), 300);
    NS_CHECK(receivedText(filtered) == "<nothing>",
             "an answer reached the associated asker");

    VeskPkt ask = veskAllocPacket();
    NS_CHECK(ask != nullptr, "packet");
    std::memcpy(veskBufPtr(ask), "who?", 4);
    NS_CHECK(veskSendPktTo(unconnected.sd(), ask, 4, kLimitedBroadcast,
                           responder.port()) == 4,
             "explicit broadcast send");
    NS_CHECK(answerOne(), "the responder heard nothing");
    NS_CHECK(receivedText(veskRecv(unconnected.sd(), 2000)) == "who?",
             "the unconnected asker got no answer");
    return {};
  });
}

struct KeepPortRow {
  const char *name;
  bool explicitPort;   // veskSocket(kExplicitPort) rather than veskSocket(0)
  bool unicastFirst;   // an association to dissolve
  bool broadcastGroup; // the interface's broadcast address, else multicast
};
void PrintTo(const KeepPortRow &row, std::ostream *os) { *os << row.name; }

class GroupConnectKeepsPort : public testing::TestWithParam<KeepPortRow> {};

// In a namespace of the test's own no other process can hold this port.
constexpr int kExplicitPort = 47100;

// Through a group connect and a unicast connect after it, the endpoint
// keeps the port it was bound to: getsockname reports it, a datagram sent
// to it arrives, and what the endpoint sends leaves from it.
TEST_P(GroupConnectKeepsPort, ThroughGroupAndUnicastAgain) {
  const KeepPortRow &row = GetParam();
  VT_IN_NETNS([&row]() -> std::string {
    if (std::string e = vt::netns::addBroadcastInterface(); !e.empty())
      vt::netns::skip("no interface with a broadcast address: " + e);
    const uint32_t lo = vt::kLoopback;
    Endpoint ep(row.explicitPort ? kExplicitPort : 0), member(0);
    NS_CHECK(ep.ok(), "endpoint: " + ep.result());
    NS_CHECK(member.ok(), "group member: " + member.result());
    const int port = ep.port();
    NS_CHECK(port != 0, "no port");
    Peer unicastPeer, otherPeer;
    NS_CHECK(unicastPeer.ok() && otherPeer.ok(), "peers");
    if (row.unicastFirst) {
      NS_CHECK(veskConnect(ep.sd(), lo, unicastPeer.port()) == 0,
               "first unicast connect");
    }

    uint32_t group = row.broadcastGroup ? kFakeBroadcast : kGroup;
    if (!row.broadcastGroup) {
      veskSetIfMcastInp(lo);
      NS_CHECK(veskJoinMcast(member.sd(), group) == 0, "join");
      NS_CHECK(veskSetIfMcastOut(ep.sd(), lo) == 0, "outgoing interface");
    }
    NS_CHECK(veskConnect(ep.sd(), group, member.port()) == 0, "group connect");
    NS_CHECK(vt::peerOf(ep.sd()).err == ENOTCONN, "still associated");
    NS_CHECK(vt::boundPort(ep.sd()) == port,
             "after the group connect getsockname reports port " +
                 std::to_string(vt::boundPort(ep.sd())) + ", not " +
                 std::to_string(port));
    NS_CHECK(otherPeer.sendTo(port, "to the old port"), "peer send");
    NS_CHECK(receivedText(veskRecv(ep.sd(), 2000)) == "to the old port",
             "a datagram to the port did not arrive after the group connect");
    NS_CHECK(veskSend(ep.sd(), "group", 5) == 5, "group send");
    uint16_t fromPort = 0;
    VeskPkt atMember = veskRecvFrom(member.sd(), 2000, nullptr, &fromPort);
    NS_CHECK(receivedText(atMember) == "group", "the member got nothing");
    NS_CHECK(fromPort == port,
             "the group send left from port " + std::to_string(fromPort));

    NS_CHECK(veskConnect(ep.sd(), lo, unicastPeer.port()) == 0,
             "unicast connect after the group");
    NS_CHECK(vt::boundPort(ep.sd()) == port,
             "after the unicast connect getsockname reports another port");
    NS_CHECK(unicastPeer.sendTo(port, "unicast again"), "peer send");
    NS_CHECK(receivedText(veskRecv(ep.sd(), 2000)) == "unicast again",
             "a datagram to the port did not arrive after the unicast connect");
    NS_CHECK(veskSend(ep.sd(), "back", 4) == 4, "unicast send");
    auto back = unicastPeer.receive(2000);
    NS_CHECK(back.received && back.fromPort == port,
             "the unicast send left from port " +
                 std::to_string(back.fromPort));
    if (!row.broadcastGroup)
      veskSetIfMcastInp(0);
    return {};
  });
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GroupConnectKeepsPort,
    testing::Values(
        KeepPortRow{"systemPortNeverConnectedMulticast", false, false, false},
        KeepPortRow{"systemPortNeverConnectedBroadcast", false, false, true},
        KeepPortRow{"systemPortAfterUnicastMulticast", false, true, false},
        KeepPortRow{"systemPortAfterUnicastBroadcast", false, true, true},
        KeepPortRow{"explicitPortNeverConnectedMulticast", true, false, false},
        KeepPortRow{"explicitPortNeverConnectedBroadcast", true, false, true},
        KeepPortRow{"explicitPortAfterUnicastMulticast", true, true, false},
        KeepPortRow{"explicitPortAfterUnicastBroadcast", true, true, true}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
