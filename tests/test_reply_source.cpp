// SPDX-License-Identifier: MIT
// Replies leave from the address the request reached. An endpoint is bound
// to every local address, so without being told the system would answer a
// request to 127.0.0.2 from its primary address, and a client connected to
// 127.0.0.2 would throw the reply away. Also: the destination a packet
// reports, packets from a batch, and descriptors the library did not make.
#include "netns.h"
#include "vesk_test.h"

#include <linux/net_tstamp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::Packet;
using vt::Peer;

std::string dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

// The local address a packet reached, or a marker when it has none.
constexpr uint32_t kNoDest = 0xFFFFFFFFu;
uint32_t destOf(VeskPkt p) {
  uint32_t dest = kNoDest;
  return veskPktDest(p, &dest) == 0 ? dest : kNoDest;
}

// The last send the library logged, if the interposer sees sends here.
std::optional<vt::SendRecord> lastSend() {
  auto log = vt::sendLog();
  if (log.empty())
    return std::nullopt;
  return log.back();
}

class ReplySource : public LeakCheckedTest,
                    public testing::WithParamInterface<uint32_t> {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.result();
  }
  // Receives one request on the server, checks the address it reached and
  // answers it with `reply`.
  void answer(uint32_t reached, const std::string &reply) {
    Packet req(veskRecv(server_.sd(), 1000));
    ASSERT_TRUE(req) << "the request did not arrive";
    EXPECT_EQ(destOf(req.get()), reached) << dotted(destOf(req.get()));
    std::memcpy(veskBufPtr(req.get()), reply.data(), reply.size());
    vt::reset();
    veskReturnPacket(req.get(), static_cast<int>(reply.size()));
    if (vt::available(vt::Call::sendmsg)) {
      EXPECT_EQ(vt::calls(vt::Call::sendmsg), 1);
      EXPECT_EQ(vt::calls(vt::Call::sendto), 0);
      auto sent = lastSend();
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(sent->source, reached) << "reply source asked for";
    }
  }
  Endpoint server_{0};
};

// A client endpoint connected to the server's address takes only datagrams
// from that address and port: the reply arrives only if it comes from the
// address the request was sent to.
TEST_P(ReplySource, ConnectedClientGetsTheReply) {
  const uint32_t addr = GetParam();
  Endpoint client(0);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(veskConnect(client.sd(), addr, server_.port()), 0);
  ASSERT_EQ(veskSend(client.sd(), "request", 7), 7);
  answer(addr, "reply");
  uint32_t ip = 0;
  uint16_t port = 0;
  Packet reply(veskRecvFrom(client.sd(), 1000, &ip, &port));
  ASSERT_TRUE(reply) << "the reply to " << dotted(addr) << " was lost";
  EXPECT_EQ(reply.text(5), "reply");
  EXPECT_EQ(ip, addr) << dotted(ip);
  EXPECT_EQ(port, server_.port());
}

// An unconnected socket of the test's own accepts anything, and shows the
// source the reply really had.
TEST_P(ReplySource, UnconnectedSocketSeesTheAddressItContacted) {
  const uint32_t addr = GetParam();
  Peer raw;
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.sendTo(server_.port(), "request", addr));
  answer(addr, "reply");
  auto d = raw.receive();
  ASSERT_TRUE(d.received);
  EXPECT_EQ(d.bytes, "reply");
  EXPECT_EQ(d.from, addr) << dotted(d.from);
  EXPECT_EQ(d.fromPort, server_.port());
}

INSTANTIATE_TEST_SUITE_P(LoopbackAddresses, ReplySource,
                         testing::Values(vt::ipv4(127, 0, 0, 1),
                                         vt::ipv4(127, 0, 0, 2),
                                         vt::ipv4(127, 0, 0, 53)),
                         [](const auto &row) {
                           std::string s = dotted(row.param);
                           for (char &c : s)
                             if (c == '.')
                               c = '_';
                           return s;
                         });

class ReplySourceBatch : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(server_.ok());
    for (uint32_t addr : kAddrs) {
      clients_.push_back(std::make_unique<Endpoint>(0));
      ASSERT_TRUE(clients_.back()->ok());
      ASSERT_EQ(veskConnect(clients_.back()->sd(), addr, server_.port()), 0);
    }
    for (auto &p : pkts_) {
      p = veskAllocPacket();
      ASSERT_NE(p, nullptr);
    }
  }
  void TearDown() override {
    for (VeskPkt p : pkts_)
      veskFreePacket(p);
    clients_.clear();
    LeakCheckedTest::TearDown();
  }
  // Each client's request with its index in it.
  void sendRequests() {
    for (std::size_t i = 0; i < clients_.size(); ++i)
      ASSERT_EQ(
          veskSend(clients_[i]->sd(), ("req" + std::to_string(i)).data(), 4),
          4);
    ASSERT_TRUE(vt::waitQueued(server_.sd()));
  }
  // Whether client i got "rep" + i from the address it is connected to.
  void expectReply(std::size_t i) {
    Packet r(veskRecv(clients_[i]->sd(), 1000));
    ASSERT_TRUE(r) << "client of " << dotted(kAddrs[i]) << " got no reply";
    EXPECT_EQ(r.text(4), "rep" + std::to_string(i));
  }
  static constexpr std::size_t kClients = 3;
  const uint32_t kAddrs[kClients] = {
      vt::ipv4(127, 0, 0, 1), vt::ipv4(127, 0, 0, 2), vt::ipv4(127, 0, 0, 53)};
  Endpoint server_{0};
  std::vector<std::unique_ptr<Endpoint>> clients_;
  VeskPkt pkts_[kClients + 1] = {};
};

// One batch holds requests that reached three addresses: each packet keeps
// its own, and each reply arrives at its connected client.
TEST_F(ReplySourceBatch, EveryPacketOfABatchIsAnsweredFromItsAddress) {
  sendRequests();
  ASSERT_EQ(veskRecvBatch(server_.sd(), 1000, pkts_, kClients + 1),
            static_cast<int>(kClients));
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(dotted(kAddrs[i]));
    EXPECT_EQ(destOf(pkts_[i]), kAddrs[i]);
    auto *b = static_cast<char *>(pkts_[i]);
    ASSERT_EQ(std::string(b, 4), "req" + std::to_string(i));
    std::memcpy(b, "rep", 3);
    veskReturnPacket(pkts_[i], 4);
    expectReply(i);
  }
}

// A packet reused for a request that reached another address answers from
// the new one: nothing of the previous datagram stays behind.
TEST_F(ReplySourceBatch, ReusedPacketAnswersFromItsNewAddress) {
  for (std::size_t round = 0; round < 2; ++round) {
    // Round 0 the clients send in order, round 1 in reverse, so that each
    // packet meets another address.
    for (std::size_t k = 0; k < kClients; ++k) {
      std::size_t i = round == 0 ? k : kClients - 1 - k;
      ASSERT_EQ(
          veskSend(clients_[i]->sd(), ("req" + std::to_string(i)).data(), 4),
          4);
    }
    ASSERT_TRUE(vt::waitQueued(server_.sd()));
    ASSERT_EQ(veskRecvBatch(server_.sd(), 1000, pkts_, kClients),
              static_cast<int>(kClients));
    for (std::size_t k = 0; k < kClients; ++k) {
      auto *b = static_cast<char *>(pkts_[k]);
      std::size_t i = static_cast<std::size_t>(b[3] - '0');
      ASSERT_LT(i, kClients);
      EXPECT_EQ(destOf(pkts_[k]), kAddrs[i]) << "round " << round;
      std::memcpy(b, "rep", 3);
      veskReturnPacket(pkts_[k], 4);
      expectReply(i);
    }
  }
}

// ---------------------------------------------------------------------------
// Socket options of the program's own that add control data
// ---------------------------------------------------------------------------

bool setIntOption(int sd, int level, int name, int value) {
  return ::setsockopt(sd, level, name, &value, sizeof value) == 0;
}

// Common options that add a control message to every datagram: a receive
// time, the count of drops, the TTL and the TOS.
bool setCommonOptions(int sd) {
  return setIntOption(sd, SOL_SOCKET, SO_TIMESTAMP, 1) &&
         setIntOption(sd, SOL_SOCKET, SO_RXQ_OVFL, 1) &&
         setIntOption(sd, IPPROTO_IP, IP_RECVTTL, 1) &&
         setIntOption(sd, IPPROTO_IP, IP_RECVTOS, 1);
}

#ifndef SO_RCVPRIORITY
#define SO_RCVPRIORITY 82 // Linux 6.14; older C library headers lack it
#endif

// More control data than a receive leaves room for (136 bytes): a receive
// time as one timestamp and as three (32 + 64 bytes) and the mark (24)
// come before the destination, whose 32 bytes then do not fit and only
// its header comes; with the priority (24) too, not even that.
bool setOversizedControl(int sd, bool destinationCutOff) {
  return setIntOption(sd, SOL_SOCKET, SO_TIMESTAMP, 1) &&
         setIntOption(sd, SOL_SOCKET, SO_TIMESTAMPING,
                      SOF_TIMESTAMPING_RX_SOFTWARE |
                          SOF_TIMESTAMPING_SOFTWARE) &&
         setIntOption(sd, SOL_SOCKET, SO_RCVMARK, 1) &&
         (!destinationCutOff ||
          setIntOption(sd, SOL_SOCKET, SO_RCVPRIORITY, 1));
}

// Receives one request on `sd`, with veskRecv or a batch of one into `slot`.
VeskPkt receiveOne(int sd, bool batch, VeskPkt slot) {
  if (!batch)
    return veskRecv(sd, 1000);
  VeskPkt one[1] = {slot};
  return veskRecvBatch(sd, 1000, one, 1) == 1 ? slot : nullptr;
}

class ReplySourceWithOptions : public LeakCheckedTest,
                               public testing::WithParamInterface<bool> {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.result();
    ASSERT_TRUE(client_.ok()) << client_.result();
    ASSERT_TRUE(slot_);
  }
  bool batch() const { return GetParam(); }
  Endpoint server_{0};
  Endpoint client_{0};
  Packet slot_{veskAllocPacket()}; // the batch's packet
};

// With the common options set on the endpoint, the destination still comes
// and the reply to a client connected to 127.0.0.2 still leaves from it.
TEST_P(ReplySourceWithOptions, CommonOptionsKeepTheDestination) {
  const uint32_t addr = vt::ipv4(127, 0, 0, 2);
  ASSERT_TRUE(setCommonOptions(server_.sd())) << std::strerror(errno);
  ASSERT_EQ(veskConnect(client_.sd(), addr, server_.port()), 0);
  ASSERT_EQ(veskSend(client_.sd(), "request", 7), 7);
  VeskPkt req = receiveOne(server_.sd(), batch(), slot_.get());
  ASSERT_NE(req, nullptr) << "the request did not arrive";
  Packet owned(batch() ? nullptr : req);
  EXPECT_EQ(destOf(req), addr) << dotted(destOf(req));
  std::memcpy(req, "reply", 5);
  veskReturnPacket(req, 5);
  Packet reply(veskRecv(client_.sd(), 1000));
  ASSERT_TRUE(reply) << "the reply from 127.0.0.2 was lost";
  EXPECT_EQ(reply.text(5), "reply");
}

// When the control data is more than the room, the system cuts it: a
// destination cut off, or cut short, is none, and the reply goes out as
// from a descriptor that does not report it.
TEST_P(ReplySourceWithOptions, CutControlDataRecordsNoDestination) {
  for (bool cutOff : {true, false}) {
    SCOPED_TRACE(cutOff ? "destination cut off" : "destination cut short");
    Endpoint server(0);
    ASSERT_TRUE(server.ok()) << server.result();
    if (!setOversizedControl(server.sd(), cutOff))
      GTEST_SKIP() << "a receive option is missing here: "
                   << std::strerror(errno);
    Peer asker;
    ASSERT_TRUE(asker.ok());
    ASSERT_TRUE(asker.sendTo(server.port(), "request", vt::ipv4(127, 0, 0, 2)));
    VeskPkt req = receiveOne(server.sd(), batch(), slot_.get());
    ASSERT_NE(req, nullptr) << "the request did not arrive";
    Packet owned(batch() ? nullptr : req);
    EXPECT_EQ(destOf(req), kNoDest) << dotted(destOf(req));
    std::memcpy(req, "reply", 5);
    veskReturnPacket(req, 5);
    auto got = asker.receive();
    ASSERT_TRUE(got.received) << "no reply";
    EXPECT_EQ(got.bytes, "reply");
  }
}

INSTANTIATE_TEST_SUITE_P(Receives, ReplySourceWithOptions, testing::Bool(),
                         [](const auto &row) {
                           return std::string(row.param ? "batch" : "single");
                         });

// ---------------------------------------------------------------------------
// Descriptors the library did not make
// ---------------------------------------------------------------------------

// A plain socket of the caller's, bound to every address, that never asked
// for the destination of its datagrams.
class PlainSocket {
public:
  PlainSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~PlainSocket() { ::close(fd_); }
  PlainSocket(const PlainSocket &) = delete;
  PlainSocket &operator=(const PlainSocket &) = delete;
  bool ok() const { return fd_ >= 0 && bound_; }
  int fd() const { return fd_; }
  int port() const { return vt::boundPort(fd_); }

private:
  int fd_;
  bool bound_ = false;
};

class ForeignDescriptor : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(plain_.ok() && peer_.ok());
    ASSERT_TRUE(peer_.sendTo(plain_.port(), "request", vt::ipv4(127, 0, 0, 2)));
    ASSERT_TRUE(vt::waitQueued(plain_.fd()));
  }
  // The reply goes as before the destination was known: a plain sendto to
  // the sender, and it arrives.
  void expectPlainReply(VeskPkt p) {
    uint32_t dest = 0xDEADBEEF;
    EXPECT_EQ(veskPktDest(p, &dest), -1);
    EXPECT_EQ(dest, 0xDEADBEEFu) << "written without a destination";
    std::memcpy(veskBufPtr(p), "answer", 6);
    vt::reset();
    veskReturnPacket(p, 6);
    if (vt::available(vt::Call::sendto)) {
      EXPECT_EQ(vt::calls(vt::Call::sendto), 1);
      EXPECT_EQ(vt::calls(vt::Call::sendmsg), 0);
    }
    auto d = peer_.receive();
    ASSERT_TRUE(d.received) << "the reply was lost";
    EXPECT_EQ(d.bytes, "answer");
    EXPECT_EQ(d.fromPort, plain_.port());
  }
  PlainSocket plain_;
  Peer peer_;
};

TEST_F(ForeignDescriptor, SingleReceiveHasNoDestinationAndRepliesAsBefore) {
  Packet p(veskRecv(plain_.fd(), 1000));
  ASSERT_TRUE(p);
  EXPECT_EQ(p.text(7), "request");
  expectPlainReply(p.get());
}

TEST_F(ForeignDescriptor, BatchReceiveHasNoDestinationAndRepliesAsBefore) {
  Packet p(veskAllocPacket());
  ASSERT_TRUE(p);
  VeskPkt pkts[1] = {p.get()};
  ASSERT_EQ(veskRecvBatch(plain_.fd(), 1000, pkts, 1), 1);
  EXPECT_EQ(p.text(7), "request");
  expectPlainReply(p.get());
}

// A packet that held a destination and is then refilled from a descriptor
// that reports none keeps no stale destination.
TEST_F(ForeignDescriptor, ReusedPacketDropsTheDestinationItHad) {
  Endpoint ep(0);
  ASSERT_TRUE(ep.ok());
  Packet p(veskAllocPacket());
  ASSERT_TRUE(p);
  VeskPkt pkts[1] = {p.get()};
  ASSERT_TRUE(peer_.sendTo(ep.port(), "to the endpoint"));
  ASSERT_EQ(veskRecvBatch(ep.sd(), 1000, pkts, 1), 1);
  ASSERT_EQ(destOf(p.get()), vt::kLoopback);
  ASSERT_EQ(veskRecvBatch(plain_.fd(), 1000, pkts, 1), 1);
  expectPlainReply(p.get());
}

// ---------------------------------------------------------------------------
// veskPktDest
// ---------------------------------------------------------------------------

class PacketDest : public LeakCheckedTest {};

TEST_F(PacketDest, NoDestinationForPacketsNeverReceived) {
  uint32_t dest = 0xDEADBEEF;
  EXPECT_EQ(veskPktDest(nullptr, &dest), -1);
  Packet allocated(veskAllocPacket());
  ASSERT_TRUE(allocated);
  EXPECT_EQ(veskPktDest(allocated.get(), &dest), -1);
  EXPECT_EQ(dest, 0xDEADBEEFu);
}

TEST_F(PacketDest, ReceivedPacketReportsTheAddressInNetworkOrder) {
  Endpoint ep(0);
  Peer peer;
  ASSERT_TRUE(ep.ok() && peer.ok());
  ASSERT_TRUE(peer.sendTo(ep.port(), "x", vt::ipv4(127, 0, 0, 53)));
  Packet p(veskRecv(ep.sd(), 1000));
  ASSERT_TRUE(p);
  uint32_t dest = 0;
  EXPECT_EQ(veskPktDest(p.get(), &dest), 0);
  EXPECT_EQ(dest, vt::ipv4(127, 0, 0, 53));
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&dest)[3], 53);
  EXPECT_EQ(veskPktDest(p.get(), nullptr), 0) << "the pointer may be null";
}

// ---------------------------------------------------------------------------
// Broadcast
// ---------------------------------------------------------------------------

// A request to an interface's broadcast address reached no address of its
// own: the reply leaves from the local address the system reports for it
// (the interface's address), never from the broadcast address. Needs an
// interface with a broadcast address, so it runs in a namespace of its own.
TEST(ReplySourceInNamespace, BroadcastRequestIsAnsweredFromTheOwnAddress) {
  VT_IN_NETNS([]() -> std::string {
    if (std::string e = vt::netns::addBroadcastInterface(); !e.empty())
      vt::netns::skip("no interface with a broadcast address: " + e);
    const uint32_t own = vt::ipv4(198, 18, 0, 1);
    const uint32_t bcast = vt::ipv4(198, 18, 0, 255);
    Endpoint server(0);
    Peer asker(htonl(INADDR_ANY));
    NS_CHECK(server.ok(), "endpoint: " + server.result());
    NS_CHECK(asker.ok(), "peer");
    int on = 1;
    NS_CHECK(
        ::setsockopt(asker.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0,
        "broadcast permission");
    NS_CHECK(asker.sendTo(server.port(), "who is there?", bcast),
             "broadcast request");
    Packet req(veskRecv(server.sd(), 2000));
    NS_CHECK(req, "the broadcast request arrived");
    NS_CHECK(destOf(req.get()) == own,
             "destination reported: " + dotted(destOf(req.get())));
    std::memcpy(veskBufPtr(req.get()), "me", 2);
    veskReturnPacket(req.get(), 2);
    auto d = asker.receive(2000);
    NS_CHECK(d.received, "the reply arrived");
    NS_CHECK(d.bytes == "me", "reply payload");
    NS_CHECK(d.from == own, "reply source: " + dotted(d.from));
    return {};
  });
}

} // namespace
