// SPDX-License-Identifier: MIT
// Batch receive into the caller's packets, batch send of packets, the send
// from a plain buffer to an explicit destination, and the sender of a
// received packet: what each fills or sends, every refusal, packets reused
// across batches without an allocation, and the system calls a batch costs.
#include "small_stack.h"
#include "vesk_test.h"

#include <net/if.h>
#include <sys/select.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::Packet;
using vt::Peer;

const uint32_t kLoopback2 = vt::ipv4(127, 0, 0, 2);
const uint32_t kLoopback3 = vt::ipv4(127, 0, 0, 3);
const uint32_t kLoopback53 = vt::ipv4(127, 0, 0, 53);
const uint32_t kLoopbackBroadcast = vt::ipv4(127, 255, 255, 255);
constexpr unsigned char kUntouched = 0xA5;

// Packets allocated for one test, each held by it alone, payloads filled
// with kUntouched so that a packet the library must not write shows it.
class PacketSet {
public:
  explicit PacketSet(std::size_t n) : pkts_(n) {
    for (VeskPkt &p : pkts_) {
      p = veskAllocPacket();
      if (p != nullptr)
        std::memset(p, kUntouched, VESK_PAYLOAD_MAX);
    }
  }
  ~PacketSet() {
    for (VeskPkt p : pkts_)
      veskFreePacket(p);
  }
  PacketSet(const PacketSet &) = delete;
  PacketSet &operator=(const PacketSet &) = delete;

  bool ok() const {
    for (VeskPkt p : pkts_)
      if (p == nullptr)
        return false;
    return true;
  }
  VeskPkt *data() { return pkts_.data(); }
  const VeskPkt *data() const { return pkts_.data(); }
  int size() const { return static_cast<int>(pkts_.size()); }
  VeskPkt operator[](std::size_t i) const { return pkts_[i]; }
  std::string text(std::size_t i, std::size_t len) const {
    return std::string(static_cast<const char *>(pkts_[i]), len);
  }
  // Whether packet i still holds only the fill of the allocation.
  bool untouched(std::size_t i) const {
    const auto *b = static_cast<const unsigned char *>(pkts_[i]);
    for (std::size_t k = 0; k < VESK_PAYLOAD_MAX; ++k)
      if (b[k] != kUntouched)
        return false;
    return true;
  }

private:
  std::vector<VeskPkt> pkts_;
};

// What a received packet tells about its datagram.
struct Seen {
  int senderResult = -2;
  uint32_t ip = 0;
  uint16_t port = 0;
  int len = -2;
  int destResult = -2;
  uint32_t dest = 0;
};
Seen seen(VeskPkt p) {
  Seen s;
  s.senderResult = veskPktSender(p, &s.ip, &s.port);
  s.len = veskPktLen(p);
  s.destResult = veskPktDest(p, &s.dest);
  return s;
}

// Whether `sd` has a datagram queued now, without taking it.
bool queuedNow(int sd) { return vt::waitQueued(sd, 0); }

// A bound peer on a loopback address of its own.
std::unique_ptr<Peer> peerAt(uint32_t addr) {
  return std::make_unique<Peer>(addr, 0);
}

// ---------------------------------------------------------------------------
// veskRecvBatch
// ---------------------------------------------------------------------------

class RecvBatch : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(ep_.ok()) << ep_.result();
    ASSERT_TRUE(peer_.ok());
  }
  // Sends each text from the peer and waits until the first is queued.
  void queue(const std::vector<std::string> &texts) {
    for (const std::string &t : texts)
      ASSERT_TRUE(peer_.sendTo(ep_.port(), t));
    ASSERT_TRUE(vt::waitQueued(ep_.sd()));
  }
  void drain() {
    while (Packet rest{veskRecv(ep_.sd(), 0)}) {
    }
  }
  Endpoint ep_{0};
  Peer peer_;
};

// Each filled packet is what a single receive makes of the same datagram:
// payload, length, sender, the local address it reached, and the endpoint
// (a reply goes back through it to the sender).
TEST_F(RecvBatch, FillsEachPacketAsASingleReceiveWould) {
  PacketSet pkts(3);
  ASSERT_TRUE(pkts.ok());
  queue({"first", "second!", "the third one"});
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 3), 3);
  const char *texts[] = {"first", "second!", "the third one"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::size_t len = std::strlen(texts[i]);
    EXPECT_EQ(pkts.text(i, len), texts[i]);
    Seen s = seen(pkts[i]);
    EXPECT_EQ(s.senderResult, 0);
    EXPECT_EQ(s.ip, vt::kLoopback);
    EXPECT_EQ(s.port, peer_.port());
    EXPECT_EQ(s.len, static_cast<int>(len));
    EXPECT_EQ(s.destResult, 0);
    EXPECT_EQ(s.dest, vt::kLoopback);
  }

  // The same datagram through the single receive, for comparison.
  queue({"first"});
  uint32_t ip = 0;
  uint16_t port = 0;
  Packet single(veskRecvFrom(ep_.sd(), 1000, &ip, &port));
  ASSERT_TRUE(single);
  Seen one = seen(single.get()), batch = seen(pkts[0]);
  EXPECT_EQ(batch.ip, one.ip);
  EXPECT_EQ(batch.port, one.port);
  EXPECT_EQ(batch.len, one.len);
  EXPECT_EQ(batch.dest, one.dest);
  EXPECT_EQ(ip, batch.ip);
  EXPECT_EQ(port, batch.port);

  std::memcpy(pkts[1], "re", 2);
  veskReturnPacket(pkts[1], 2);
  auto reply = peer_.receive();
  ASSERT_TRUE(reply.received) << "the reply did not come back";
  EXPECT_EQ(reply.bytes, "re");
  EXPECT_EQ(reply.fromPort, ep_.port()) << "reply from another endpoint";
}

// Fewer datagrams queued than packets offered: the count filled, and the
// packets past it keep their payload, length, sender and destination, both
// fresh ones and ones a previous batch filled.
TEST_F(RecvBatch, PartialBatchLeavesThePacketsPastTheCountAlone) {
  PacketSet pkts(5);
  ASSERT_TRUE(pkts.ok());
  auto other = peerAt(kLoopback2);
  ASSERT_TRUE(other->ok());
  // Fill packets 3 and 4 from another sender first, at another address.
  for (const char *t : {"old-3", "old-4"})
    ASSERT_TRUE(other->sendTo(ep_.port(), t, kLoopback2));
  ASSERT_TRUE(vt::waitQueued(ep_.sd()));
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data() + 3, 2), 2);
  const Seen old3 = seen(pkts[3]), old4 = seen(pkts[4]);
  ASSERT_EQ(old3.ip, kLoopback2);
  ASSERT_EQ(old4.dest, kLoopback2);

  queue({"new-0", "new-1"});
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 5), 2);
  EXPECT_EQ(pkts.text(0, 5), "new-0");
  EXPECT_EQ(pkts.text(1, 5), "new-1");
  EXPECT_EQ(seen(pkts[1]).ip, vt::kLoopback);
  EXPECT_TRUE(pkts.untouched(2)) << "a fresh packet past the count was written";
  EXPECT_EQ(veskPktLen(pkts[2]), -1);
  EXPECT_EQ(veskPktSender(pkts[2], nullptr, nullptr), -1);
  EXPECT_EQ(pkts.text(3, 5), "old-3");
  EXPECT_EQ(pkts.text(4, 5), "old-4");
  for (std::size_t i : {3u, 4u}) {
    Seen now = seen(pkts[i]), before = i == 3 ? old3 : old4;
    EXPECT_EQ(now.len, before.len) << i;
    EXPECT_EQ(now.ip, before.ip) << i;
    EXPECT_EQ(now.port, before.port) << i;
    EXPECT_EQ(now.dest, before.dest) << i;
  }
}

// A datagram longer than the payload inside a batch: its packet holds the
// first 1472 bytes and reports the full length; its neighbours are whole.
TEST_F(RecvBatch, CutDatagramInsideABatch) {
  PacketSet pkts(3);
  ASSERT_TRUE(pkts.ok());
  std::string big(2000, 'b');
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 23);
  queue({"before", big, "after"});
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 3), 3);
  EXPECT_EQ(pkts.text(0, 6), "before");
  EXPECT_EQ(veskPktLen(pkts[0]), 6);
  EXPECT_EQ(pkts.text(1, VESK_PAYLOAD_MAX), big.substr(0, VESK_PAYLOAD_MAX));
  EXPECT_EQ(veskPktLen(pkts[1]), 2000);
  EXPECT_EQ(pkts.text(2, 5), "after");
  EXPECT_EQ(veskPktLen(pkts[2]), 5);
  EXPECT_FALSE(queuedNow(ep_.sd())) << "the rest of the cut datagram stayed";
  if (vt::available(vt::Call::recvmmsg)) {
    EXPECT_EQ(vt::lastReadFlags(), MSG_DONTWAIT | MSG_TRUNC);
  }
}

// Senders on three addresses, each to another local address: every packet
// has its own sender, length and destination.
TEST_F(RecvBatch, MixedSendersEachPacketHasItsOwn) {
  struct From {
    uint32_t addr, to;
    std::string text;
  };
  const std::vector<From> from = {{vt::kLoopback, kLoopback53, "one"},
                                  {kLoopback2, vt::kLoopback, "two two"},
                                  {kLoopback3, kLoopback2, "three three!"}};
  std::vector<std::unique_ptr<Peer>> peers;
  for (const From &f : from) {
    peers.push_back(peerAt(f.addr));
    ASSERT_TRUE(peers.back()->ok());
    ASSERT_TRUE(peers.back()->sendTo(ep_.port(), f.text, f.to));
  }
  ASSERT_TRUE(vt::waitQueued(ep_.sd()));
  PacketSet pkts(4);
  ASSERT_TRUE(pkts.ok());
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 4), 3);
  for (std::size_t i = 0; i < from.size(); ++i) {
    SCOPED_TRACE(from[i].text);
    Seen s = seen(pkts[i]);
    EXPECT_EQ(pkts.text(i, from[i].text.size()), from[i].text);
    EXPECT_EQ(s.len, static_cast<int>(from[i].text.size()));
    EXPECT_EQ(s.ip, from[i].addr);
    EXPECT_EQ(s.port, peers[i]->port());
    EXPECT_EQ(s.destResult, 0);
    EXPECT_EQ(s.dest, from[i].to);
  }
}

// One wait and one read per batch, nothing allocated, no reference changed;
// the same packets serve batch after batch, and a packet from a single
// receive serves too.
TEST_F(RecvBatch, ReusedPacketsCostOneSelectAndOneReadAndNoAllocation) {
  VT_REQUIRE(vt::Call::recvmmsg);
  PacketSet pkts(4);
  ASSERT_TRUE(pkts.ok());
  queue({"from-a-single-receive"});
  Packet single(veskRecv(ep_.sd(), 1000));
  ASSERT_TRUE(single);
  std::vector<VeskPkt> mixed(pkts.data(), pkts.data() + 4);
  mixed.push_back(single.get());

  const long blocks = vt::libraryLiveBlocks();
  vt::reset();
  constexpr int kBatches = 6;
  for (int b = 0; b < kBatches; ++b) {
    SCOPED_TRACE(b);
    std::vector<std::string> texts;
    for (int i = 0; i <= b % 5; ++i)
      texts.push_back("batch" + std::to_string(b) + "-" + std::to_string(i));
    queue(texts);
    ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, mixed.data(), 5),
              static_cast<int>(texts.size()));
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_EQ(
          std::string(static_cast<const char *>(mixed[i]), texts[i].size()),
          texts[i]);
    EXPECT_EQ(vt::calls(vt::Call::select), b + 1);
    EXPECT_EQ(vt::calls(vt::Call::recvmmsg), b + 1);
  }
  EXPECT_EQ(vt::calls(vt::Call::recvmsg), 0);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::calls(vt::Call::malloc), 0) << "a batch allocated";
    EXPECT_EQ(vt::libraryLiveBlocks(), blocks);
  }
  // Still one reference each: a second holder now makes the batch refuse.
  veskRefPacket(single.get());
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 0, mixed.data(), 5), -EBUSY);
  veskFreePacket(single.get());
}

// n = 1 is the single receive into a reused packet.
TEST_F(RecvBatch, BatchOfOneIsTheSingleReceiveWithoutAllocation) {
  PacketSet pkts(1);
  ASSERT_TRUE(pkts.ok());
  for (const char *t : {"ping", "pong!"}) {
    queue({t});
    vt::reset();
    ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 1), 1);
    EXPECT_EQ(pkts.text(0, std::strlen(t)), t);
    EXPECT_EQ(veskPktLen(pkts[0]), static_cast<int>(std::strlen(t)));
    if (vt::available(vt::Call::malloc)) {
      EXPECT_EQ(vt::calls(vt::Call::malloc), 0);
    }
  }
}

TEST_F(RecvBatch, TimeOutGivesZeroWithErrnoAndTouchesNothing) {
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  errno = 0;
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 50, pkts.data(), 2), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  errno = 0;
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 0, pkts.data(), 2), 0) << "a poll";
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(pkts.untouched(0));
  EXPECT_TRUE(pkts.untouched(1));
  EXPECT_EQ(veskPktLen(pkts[0]), -1);
  if (vt::available(vt::Call::recvmmsg)) {
    EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 0);
  }
}

TEST_F(RecvBatch, LargestBatchIsAccepted) {
  PacketSet pkts(1024);
  ASSERT_TRUE(pkts.ok());
  queue({"a", "b"});
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 1024), 2);
  EXPECT_EQ(pkts.text(1, 1), "b");
  EXPECT_TRUE(pkts.untouched(1023));
}

// A refusal: its result, no wait where the arguments are refused, nothing
// read (the datagram is still queued) and no packet written.
struct RecvRefusal {
  const char *name;
  std::function<int(int sd, VeskPkt *pkts)> call;
  int expected;
  bool waits; // whether the refusal comes from the wait itself
};
void PrintTo(const RecvRefusal &r, std::ostream *os) { *os << r.name; }

class RecvBatchRefusal : public RecvBatch,
                         public testing::WithParamInterface<RecvRefusal> {};

TEST_P(RecvBatchRefusal, ReadsNothing) {
  const RecvRefusal &r = GetParam();
  PacketSet pkts(1025);
  ASSERT_TRUE(pkts.ok());
  queue({"stays queued"});
  vt::reset();
  EXPECT_EQ(r.call(ep_.sd(), pkts.data()), r.expected);
  if (vt::available(vt::Call::select)) {
    EXPECT_EQ(vt::calls(vt::Call::select), r.waits ? 1 : 0);
    EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 0);
  }
  for (std::size_t i : {0u, 1u, 1023u, 1024u})
    EXPECT_TRUE(pkts.untouched(i)) << i;
  EXPECT_TRUE(queuedNow(ep_.sd()));
  Packet p(veskRecv(ep_.sd(), 0));
  ASSERT_TRUE(p);
  EXPECT_EQ(p.text(12), "stays queued");
}

int closedDescriptor() { return vt::lowestFreeDescriptor(); }

INSTANTIATE_TEST_SUITE_P(
    Each, RecvBatchRefusal,
    testing::Values(RecvRefusal{"CountZero",
                                [](int sd, VeskPkt *p) {
                                  return veskRecvBatch(sd, 100, p, 0);
                                },
                                -EINVAL, false},
                    RecvRefusal{"CountNegative",
                                [](int sd, VeskPkt *p) {
                                  return veskRecvBatch(sd, 100, p, -1);
                                },
                                -EINVAL, false},
                    RecvRefusal{"CountAboveLimit",
                                [](int sd, VeskPkt *p) {
                                  return veskRecvBatch(sd, 100, p, 1025);
                                },
                                -EINVAL, false},
                    RecvRefusal{"NullArray",
                                [](int sd, VeskPkt *) {
                                  return veskRecvBatch(sd, 100, nullptr, 2);
                                },
                                -EINVAL, false},
                    RecvRefusal{"NullPacketLast",
                                [](int sd, VeskPkt *p) {
                                  VeskPkt keep = p[2];
                                  p[2] = nullptr;
                                  int r = veskRecvBatch(sd, 100, p, 3);
                                  p[2] = keep;
                                  return r;
                                },
                                -EINVAL, false},
                    RecvRefusal{"SharedPacketLast",
                                [](int sd, VeskPkt *p) {
                                  veskRefPacket(p[3]);
                                  int r = veskRecvBatch(sd, 100, p, 4);
                                  veskFreePacket(p[3]);
                                  return r;
                                },
                                -EBUSY, false},
                    // Two datagrams would land in one buffer, the first
                    // lost.
                    RecvRefusal{"SamePacketTwice",
                                [](int sd, VeskPkt *p) {
                                  VeskPkt twice[2] = {p[0], p[0]};
                                  return veskRecvBatch(sd, 100, twice, 2);
                                },
                                -EINVAL, false},
                    RecvRefusal{"SamePacketFirstAndLast",
                                [](int sd, VeskPkt *p) {
                                  VeskPkt keep = p[1023];
                                  p[1023] = p[0];
                                  int r = veskRecvBatch(sd, 100, p, 1024);
                                  p[1023] = keep;
                                  return r;
                                },
                                -EINVAL, false},
                    RecvRefusal{"NegativeDescriptor",
                                [](int, VeskPkt *p) {
                                  return veskRecvBatch(-1, 100, p, 2);
                                },
                                -EBADF, false},
                    RecvRefusal{"DescriptorOutsideTheSet",
                                [](int, VeskPkt *p) {
                                  return veskRecvBatch(FD_SETSIZE, 100, p, 2);
                                },
                                -EBADF, false},
                    RecvRefusal{"ClosedDescriptor",
                                [](int, VeskPkt *p) {
                                  return veskRecvBatch(closedDescriptor(), 100,
                                                       p, 2);
                                },
                                -EBADF, true},
                    RecvRefusal{"NegativeTimeout",
                                [](int sd, VeskPkt *p) {
                                  return veskRecvBatch(sd, -1, p, 2);
                                },
                                -EINVAL, true}),
    [](const auto &row) { return std::string(row.param.name); });

// The -EBUSY rule protects a payload another holder reads: after the
// refusal both references are still there, the payload is as it was, and
// once the second holder lets go the same packets are accepted.
TEST_F(RecvBatch, SharedPacketIsRefusedUntilTheOtherHolderLetsGo) {
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  std::memcpy(pkts[1], "read by another", 15);
  veskRefPacket(pkts[1]);
  queue({"must not land"});
  const long blocks = vt::libraryLiveBlocks();
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 2), -EBUSY);
  EXPECT_EQ(pkts.text(1, 15), "read by another");
  EXPECT_TRUE(pkts.untouched(0));
  veskFreePacket(pkts[1]); // the other holder's reference
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocks) << "a reference was taken away";
  }
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 2), 1);
  EXPECT_EQ(pkts.text(0, 13), "must not land");
}

// A refused batch leaves nothing behind in its packets: listed once each,
// the same packets are accepted at once, whether the refusal was for a
// repeat or for a shared packet met before the repeat.
TEST_F(RecvBatch, RefusedBatchLeavesItsPacketsAsTheyWere) {
  PacketSet pkts(3);
  ASSERT_TRUE(pkts.ok());
  queue({"one", "two", "three"});
  VeskPkt repeat[4] = {pkts[0], pkts[1], pkts[2], pkts[1]};
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, repeat, 4), -EINVAL);
  veskRefPacket(pkts[2]);
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, repeat, 4), -EBUSY);
  veskFreePacket(pkts[2]);
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 3), 3);
  EXPECT_EQ(pkts.text(0, 3), "one");
  EXPECT_EQ(pkts.text(1, 3), "two");
  EXPECT_EQ(pkts.text(2, 5), "three");
}

// What the system refuses comes back as its negated number; nothing is
// written into the packets.
TEST_F(RecvBatch, SystemRefusalsAreTheResult) {
  VT_REQUIRE(vt::Call::recvmmsg);
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  queue({"queued"});
  vt::failNext(vt::Call::recvmmsg, ENOMEM);
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 2), -ENOMEM);
  vt::failNext(vt::Call::select, EINTR);
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 2), -EINTR);
  EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 1);
  vt::failNext(vt::Call::recvmmsg, 0);
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 2), -1)
      << "errno 0 reads as -1";
  EXPECT_TRUE(pkts.untouched(0));
  EXPECT_EQ(veskPktLen(pkts[0]), -1);
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 100, pkts.data(), 2), 1);
}

// The wait reports a datagram that another reader then takes: the read
// does not block but refuses with EAGAIN.
TEST_F(RecvBatch, DatagramTakenAfterTheWaitIsAgainNotABlock) {
  VT_REQUIRE(vt::Call::select);
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  int sd = ep_.sd();
  vt::onNextSelectReady([sd] {
    char sink[64];
    ::recv(sd, sink, sizeof sink, MSG_DONTWAIT);
  });
  queue({"stolen"});
  EXPECT_EQ(veskRecvBatch(sd, 1000, pkts.data(), 2), -EAGAIN);
  EXPECT_TRUE(pkts.untouched(0));
}

// A pending ICMP port unreachable on an associated endpoint is the batch's
// result, as it is the single receive's errno.
TEST_F(RecvBatch, PendingSocketErrorIsTheResult) {
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  vt::RefusingPort closed;
  ASSERT_TRUE(closed.ok());
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, closed.port()), 0);
  ASSERT_EQ(veskSend(ep_.sd(), "anyone?", 7), 7);
  ASSERT_TRUE(vt::waitQueued(ep_.sd())) << "no error came back";
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 2), -ECONNREFUSED);
  EXPECT_EQ(veskPktLen(pkts[0]), -1);
}

// A refusal that a later chunk's read meets, after the first chunk filled
// packets: the batch reports those, the next receive the refusal (as
// recvmmsg does within one call), and the one after the rest.
TEST_F(RecvBatch, ErrorAfterAFilledChunkIsTheNextReceivesResult) {
  VT_REQUIRE(vt::Call::recvmmsg);
  PacketSet pkts(128);
  ASSERT_TRUE(pkts.ok());
  std::vector<std::string> texts;
  for (int i = 0; i < 100; ++i)
    texts.push_back(std::string("d").append(std::to_string(i)));
  queue(texts);
  vt::failNext(vt::Call::recvmmsg, ECONNREFUSED, 1, 1);
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 128), 64);
  EXPECT_EQ(pkts.text(63, 3), "d63");
  EXPECT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 128), -ECONNREFUSED);
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 128), 36);
  EXPECT_EQ(pkts.text(0, 3), "d64");
  // The same for a single receive after the batch.
  queue(texts);
  vt::failNext(vt::Call::recvmmsg, ECONNREFUSED, 1, 1);
  ASSERT_EQ(veskRecvBatch(ep_.sd(), 1000, pkts.data(), 128), 64);
  errno = 0;
  EXPECT_EQ(veskRecv(ep_.sd(), 1000), nullptr);
  EXPECT_EQ(errno, ECONNREFUSED);
  drain();
}

// ---------------------------------------------------------------------------
// veskPktSender
// ---------------------------------------------------------------------------

TEST_F(RecvBatch, SenderOfPacketsNeverReceivedIsRefused) {
  uint32_t ip = 0xDEADBEEF;
  uint16_t port = 0xBEEF;
  EXPECT_EQ(veskPktSender(nullptr, &ip, &port), -1);
  Packet allocated(veskAllocPacket());
  ASSERT_TRUE(allocated);
  EXPECT_EQ(veskPktSender(allocated.get(), &ip, &port), -1);
  EXPECT_EQ(ip, 0xDEADBEEFu);
  EXPECT_EQ(port, 0xBEEF);
}

// Either pointer may be null; the given one is written as the single
// receive writes it (address in network order, port in host order).
TEST_F(RecvBatch, SenderFillsOnlyTheGivenPointers) {
  auto other = peerAt(kLoopback2);
  ASSERT_TRUE(other->ok());
  ASSERT_TRUE(other->sendTo(ep_.port(), "x"));
  Packet p(veskRecv(ep_.sd(), 1000));
  ASSERT_TRUE(p);
  uint32_t ip = 0;
  uint16_t port = 0;
  EXPECT_EQ(veskPktSender(p.get(), &ip, nullptr), 0);
  EXPECT_EQ(ip, kLoopback2);
  EXPECT_EQ(reinterpret_cast<const unsigned char *>(&ip)[0], 127);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(veskPktSender(p.get(), nullptr, &port), 0);
  EXPECT_EQ(port, other->port());
  EXPECT_EQ(veskPktSender(p.get(), nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------
// veskSendBatch
// ---------------------------------------------------------------------------

// An endpoint on a port the system chose (it keeps it through group
// connects) and two sinks.
class SendBatch : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_TRUE(ep_.ok()) << ep_.result();
    ASSERT_TRUE(sink_.ok() && other_.ok());
  }
  // Payloads "p0", "p1", ... with lengths lens[i] (the payload cut or
  // padded with '.').
  void fill(PacketSet &pkts, const std::vector<int> &lens) {
    for (std::size_t i = 0; i < lens.size(); ++i)
      std::memcpy(pkts[i], expected(i, lens[i]).data(),
                  static_cast<std::size_t>(lens[i]));
  }
  static std::string expected(std::size_t i, int len) {
    // Appended, not "p" + to_string: g++ 12 at -O3 takes the latter for an
    // overlapping copy (-Wrestrict).
    std::string s = "p";
    s += std::to_string(i);
    s.resize(static_cast<std::size_t>(len), '.');
    return s;
  }
  // An interface list in which loopback has the broadcast address of its
  // subnet, so that a remembered destination is a sink the test reads (the
  // sinks listen on every address, and so hear broadcasts on loopback).
  static void loopbackIsBroadcast() {
    vt::setFakeInterfaces(
        {{"lo", IFF_UP | IFF_BROADCAST, vt::ipv4(127, 0, 0, 9),
          kLoopbackBroadcast, AF_INET, vt::ipv4(255, 0, 0, 0)}});
  }
  Endpoint ep_{0};
  Peer sink_{htonl(INADDR_ANY)}, other_{htonl(INADDR_ANY)};
};

// Lengths that hold no stretch for segmentation (never two of one length,
// never a longer one followed by a shorter): one sendmmsg.
TEST_F(SendBatch, SendsEveryPayloadInOrderToTheAssociation) {
  const std::vector<int> lens = {5, 0, 1, VESK_PAYLOAD_MAX};
  PacketSet pkts(lens.size());
  ASSERT_TRUE(pkts.ok());
  fill(pkts, lens);
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, sink_.port()), 0);
  const long blocks = vt::libraryLiveBlocks();
  vt::reset();
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 4), 4);
  for (std::size_t i = 0; i < lens.size(); ++i) {
    auto d = sink_.receive();
    ASSERT_TRUE(d.received) << i;
    EXPECT_EQ(d.bytes, expected(i, lens[i])) << i;
    EXPECT_EQ(d.fromPort, ep_.port());
  }
  EXPECT_FALSE(sink_.receive(50).received);
  if (vt::available(vt::Call::sendmmsg)) {
    EXPECT_EQ(vt::calls(vt::Call::sendmmsg), 1);
    EXPECT_EQ(vt::calls(vt::Call::send) + vt::calls(vt::Call::sendto) +
                  vt::calls(vt::Call::sendmsg),
              0);
    auto log = vt::sendLog();
    ASSERT_EQ(log.size(), lens.size());
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_FALSE(log[i].addressed) << "the association is the destination";
      EXPECT_EQ(log[i].len, static_cast<std::size_t>(lens[i]));
    }
  }
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::calls(vt::Call::malloc), 0);
    EXPECT_EQ(vt::libraryLiveBlocks(), blocks) << "the caller keeps them";
  }
  // The packets are still the caller's: refill and send them again.
  std::memcpy(pkts[0], "again", 5);
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 1), 1);
  EXPECT_EQ(sink_.receive().bytes, "again");
}

// A remembered destination is read from the table and every message is
// addressed to it; the endpoint stays unconnected.
TEST_F(SendBatch, RememberedDestinationAddressesEveryMessage) {
  VT_REQUIRE(vt::Call::getifaddrs);
  const std::vector<int> lens = {3, 4};
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  fill(pkts, lens);
  loopbackIsBroadcast();
  ASSERT_EQ(veskConnect(ep_.sd(), kLoopbackBroadcast, sink_.port()), 0);
  vt::clearFakeInterfaces();
  ASSERT_EQ(vt::peerOf(ep_.sd()).err, ENOTCONN);
  vt::reset();
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 2), 2);
  EXPECT_EQ(sink_.receive().bytes, "p0.");
  EXPECT_EQ(sink_.receive().bytes, "p1..");
  auto log = vt::sendLog();
  ASSERT_EQ(log.size(), 2u);
  for (const auto &r : log) {
    EXPECT_TRUE(r.addressed);
    EXPECT_EQ(r.addr, kLoopbackBroadcast);
    EXPECT_EQ(r.port, sink_.port());
  }
}

// A multicast destination is read the same way; the interposer's guard
// stops it here, after logging where each message was addressed.
TEST_F(SendBatch, MulticastDestinationAddressesEveryMessage) {
  VT_REQUIRE(vt::Call::sendmmsg);
  const std::vector<int> lens = {1, 2, 3};
  PacketSet pkts(3);
  ASSERT_TRUE(pkts.ok());
  fill(pkts, lens);
  ASSERT_EQ(veskConnect(ep_.sd(), vt::ipv4(239, 1, 2, 3), 600), 0);
  vt::reset();
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 3), -ENETUNREACH);
  auto log = vt::sendLog();
  ASSERT_EQ(log.size(), 3u);
  for (const auto &r : log) {
    EXPECT_TRUE(r.addressed);
    EXPECT_EQ(r.addr, vt::ipv4(239, 1, 2, 3));
    EXPECT_EQ(r.port, 600);
  }
}

// A unicast connect after a group one: the remembered destination is gone
// and the batch goes to the association.
TEST_F(SendBatch, UnicastConnectAfterAGroupOneUsesTheAssociation) {
  VT_REQUIRE(vt::Call::getifaddrs);
  const std::vector<int> lens = {6};
  PacketSet pkts(1);
  ASSERT_TRUE(pkts.ok());
  fill(pkts, lens);
  loopbackIsBroadcast();
  ASSERT_EQ(veskConnect(ep_.sd(), kLoopbackBroadcast, other_.port()), 0);
  vt::clearFakeInterfaces();
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, sink_.port()), 0);
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 1), 1);
  EXPECT_EQ(sink_.receive().bytes, "p0....");
  EXPECT_FALSE(other_.receive(50).received) << "went to the old group";
}

TEST_F(SendBatch, WithoutDestinationTheSystemRefuses) {
  const std::vector<int> lens = {1};
  PacketSet pkts(1);
  ASSERT_TRUE(pkts.ok());
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 1),
            -EDESTADDRREQ);
}

// The largest batch goes out 64 messages per sendmmsg, in order (lengths 2,
// 0, 2, 0, ...: an empty datagram never ends a stretch to segment).
TEST_F(SendBatch, LargestBatchGoesChunkAfterChunkInOrder) {
  PacketSet pkts(1024);
  ASSERT_TRUE(pkts.ok());
  std::vector<int> lens(1024);
  for (std::size_t i = 0; i < lens.size(); ++i) {
    lens[i] = i % 2 == 0 ? 2 : 0;
    std::memset(pkts[i], static_cast<int>('a' + i % 26), 2);
  }
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, sink_.port()), 0);
  vt::reset();
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 1024), 1024);
  // Loopback keeps only so many in a burst: the first ones tell the order.
  for (std::size_t i = 0; i < 100; ++i)
    ASSERT_EQ(sink_.receive().bytes,
              std::string(static_cast<std::size_t>(lens[i]),
                          static_cast<char>('a' + i % 26)))
        << i;
  if (vt::available(vt::Call::sendmmsg)) {
    EXPECT_EQ(vt::calls(vt::Call::sendmmsg), 16);
    EXPECT_EQ(vt::calls(vt::Call::sendmsg), 0);
  }
}

TEST_F(SendBatch, SystemRefusalIsTheResultAndTheNextBatchGoes) {
  VT_REQUIRE(vt::Call::sendmmsg);
  const std::vector<int> lens = {2, 3};
  PacketSet pkts(2);
  ASSERT_TRUE(pkts.ok());
  fill(pkts, lens);
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, sink_.port()), 0);
  vt::failNext(vt::Call::sendmmsg, ENOBUFS);
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 2), -ENOBUFS);
  EXPECT_FALSE(sink_.receive(50).received);
  vt::failNext(vt::Call::sendmmsg, 0);
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 2), -1);
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 2), 2);
  EXPECT_EQ(sink_.receive().bytes, "p0");
}

// The system may stop part way. To a closed port on loopback the first
// datagram brings an ICMP port unreachable back at once, and the error it
// leaves refuses the next message: the batch reports what did leave.
TEST_F(SendBatch, FewerSentThanAskedIsTheCountSent) {
  const std::vector<int> lens = {2, 3, 2};
  PacketSet pkts(3);
  ASSERT_TRUE(pkts.ok());
  fill(pkts, lens);
  vt::RefusingPort closed;
  ASSERT_TRUE(closed.ok());
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, closed.port()), 0);
  EXPECT_EQ(veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 3), 1);
}

// Every argument is checked before anything is sent: a bad entry at the
// end of the batch keeps the good ones before it from leaving.
struct SendRefusal {
  const char *name;
  std::function<int(int sd, VeskPkt *pkts, int *lens)> call;
  int expected;
  bool reachesSystem = false; // the refusal is the system's
};
void PrintTo(const SendRefusal &r, std::ostream *os) { *os << r.name; }

class SendBatchRefusal : public SendBatch,
                         public testing::WithParamInterface<SendRefusal> {};

TEST_P(SendBatchRefusal, SendsNothing) {
  const SendRefusal &r = GetParam();
  PacketSet pkts(1025);
  ASSERT_TRUE(pkts.ok());
  std::vector<int> lens(1025, 4);
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, sink_.port()), 0);
  vt::reset();
  EXPECT_EQ(r.call(ep_.sd(), pkts.data(), lens.data()), r.expected);
  if (vt::available(vt::Call::sendmmsg)) {
    EXPECT_EQ(vt::calls(vt::Call::sendmmsg), r.reachesSystem ? 1 : 0);
  }
  EXPECT_FALSE(sink_.receive(50).received);
}

INSTANTIATE_TEST_SUITE_P(
    Each, SendBatchRefusal,
    testing::Values(SendRefusal{"CountZero",
                                [](int sd, VeskPkt *p, int *l) {
                                  return veskSendBatch(sd, p, l, 0);
                                },
                                -EINVAL},
                    SendRefusal{"CountNegative",
                                [](int sd, VeskPkt *p, int *l) {
                                  return veskSendBatch(sd, p, l, -3);
                                },
                                -EINVAL},
                    SendRefusal{"CountAboveLimit",
                                [](int sd, VeskPkt *p, int *l) {
                                  return veskSendBatch(sd, p, l, 1025);
                                },
                                -EINVAL},
                    SendRefusal{"NullArray",
                                [](int sd, VeskPkt *, int *l) {
                                  return veskSendBatch(sd, nullptr, l, 2);
                                },
                                -EINVAL},
                    SendRefusal{"NullLengths",
                                [](int sd, VeskPkt *p, int *) {
                                  return veskSendBatch(sd, p, nullptr, 2);
                                },
                                -EINVAL},
                    SendRefusal{"NullPacketLast",
                                [](int sd, VeskPkt *p, int *l) {
                                  VeskPkt keep = p[2];
                                  p[2] = nullptr;
                                  int r = veskSendBatch(sd, p, l, 3);
                                  p[2] = keep;
                                  return r;
                                },
                                -EINVAL},
                    SendRefusal{"NegativeLengthLast",
                                [](int sd, VeskPkt *p, int *l) {
                                  l[2] = -1;
                                  return veskSendBatch(sd, p, l, 3);
                                },
                                -EINVAL},
                    SendRefusal{"LengthPastPayloadLast",
                                [](int sd, VeskPkt *p, int *l) {
                                  l[2] = VESK_PAYLOAD_MAX + 1;
                                  return veskSendBatch(sd, p, l, 3);
                                },
                                -EMSGSIZE},
                    SendRefusal{"NegativeDescriptor",
                                [](int, VeskPkt *p, int *l) {
                                  return veskSendBatch(-1, p, l, 2);
                                },
                                -EBADF},
                    SendRefusal{"DescriptorPastTheTable",
                                [](int, VeskPkt *p, int *l) {
                                  return veskSendBatch(VESK_MAX_SD, p, l, 2);
                                },
                                -EBADF},
                    SendRefusal{"ClosedDescriptor",
                                [](int, VeskPkt *p, int *l) {
                                  return veskSendBatch(closedDescriptor(), p, l,
                                                       2);
                                },
                                -EBADF, true}),
    [](const auto &row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Batches of the largest size on a small thread stack
// ---------------------------------------------------------------------------

// The most stack a batch call of any size may take.
constexpr std::size_t kBatchStackBound = 16 * 1024;
constexpr std::size_t kSmallStack = 64 * 1024;

struct SmallStackCase {
  const char *name;
  int queued;            // datagrams the peer queues for the receive first
  std::vector<int> lens; // pattern of send lengths; empty: a receive
};
void PrintTo(const SmallStackCase &c, std::ostream *os) { *os << c.name; }

class BatchOnSmallStack : public SendBatch,
                          public testing::WithParamInterface<SmallStackCase> {};

// A batch of 1024 on a thread with a 64 KiB stack: every datagram moves in
// order, and the call stays within its stack bound.
TEST_P(BatchOnSmallStack, MovesEveryDatagramWithinTheBound) {
  const SmallStackCase &c = GetParam();
  PacketSet pkts(1024);
  ASSERT_TRUE(pkts.ok());
  Peer peer;
  ASSERT_TRUE(peer.ok());
  std::vector<int> lens(1024);
  for (std::size_t i = 0; i < lens.size() && !c.lens.empty(); ++i) {
    lens[i] = c.lens[i % c.lens.size()];
    std::memset(pkts[i], static_cast<int>('a' + i % 26), VESK_PAYLOAD_MAX);
  }
  // The call measured is the process's first of its kind: the library is
  // linked to bind every symbol at load time, so no lazy resolution by the
  // dynamic linker adds its stack to the first batch a program makes.
  if (!c.lens.empty()) {
    ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, sink_.port()), 0);
  }
  for (int i = 0; i < c.queued; ++i)
    ASSERT_TRUE(peer.sendTo(ep_.port(), "q" + std::to_string(i)));
  if (c.lens.empty()) {
    ASSERT_TRUE(vt::waitQueued(ep_.sd()));
  }
  int result = -1000;
  vt::StackUse use = vt::runOnSmallStack(kSmallStack, [&] {
    result = c.lens.empty()
                 ? veskRecvBatch(ep_.sd(), 1000, pkts.data(), 1024)
                 : veskSendBatch(ep_.sd(), pkts.data(), lens.data(), 1024);
  });
  ASSERT_TRUE(use.ran);
  if (c.lens.empty()) {
    ASSERT_EQ(result, c.queued);
    for (int i = 0; i < c.queued; ++i) {
      std::string want = "q" + std::to_string(i);
      ASSERT_EQ(veskPktLen(pkts[static_cast<std::size_t>(i)]),
                static_cast<int>(want.size()));
      ASSERT_EQ(pkts.text(static_cast<std::size_t>(i), want.size()), want);
    }
    EXPECT_TRUE(pkts.untouched(static_cast<std::size_t>(c.queued)));
  } else {
    ASSERT_EQ(result, 1024);
    // Loopback keeps only so many in a burst: the first ones tell the order.
    for (std::size_t i = 0; i < 100; ++i)
      ASSERT_EQ(sink_.receive().bytes,
                std::string(static_cast<std::size_t>(lens[i]),
                            static_cast<char>('a' + i % 26)))
          << i;
  }
  if (vt::kPlainStackFrames) {
    EXPECT_LE(use.deepest, kBatchStackBound);
  }
  RecordProperty("stack_bytes", std::to_string(use.deepest));
}

INSTANTIATE_TEST_SUITE_P(
    Each, BatchOnSmallStack,
    testing::Values(SmallStackCase{"Receive", 200, {}},
                    SmallStackCase{"SendPlain", 0, {2, 0}},
                    SmallStackCase{"SendSegmented", 0, {64}}),
    [](const auto &row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// veskSendTo
// ---------------------------------------------------------------------------

using SendTo = SendBatch;

// From the caller's buffer, to the address given rather than the
// association, with no limit of the library's own on the length.
TEST_F(SendTo, SendsTheBufferToTheGivenDestination) {
  ASSERT_EQ(veskConnect(ep_.sd(), vt::kLoopback, other_.port()), 0);
  const std::string big(4000, 'z');
  vt::reset();
  EXPECT_EQ(veskSendTo(ep_.sd(), "hello", 5, vt::kLoopback, sink_.port()), 5);
  EXPECT_EQ(veskSendTo(ep_.sd(), big.data(), 4000, vt::kLoopback, sink_.port()),
            4000);
  EXPECT_EQ(veskSendTo(ep_.sd(), nullptr, 0, vt::kLoopback, sink_.port()), 0)
      << "an empty datagram from no buffer";
  auto d = sink_.receive();
  EXPECT_EQ(d.bytes, "hello");
  EXPECT_EQ(d.fromPort, ep_.port());
  EXPECT_EQ(sink_.receive().bytes, big);
  d = sink_.receive();
  EXPECT_TRUE(d.received);
  EXPECT_EQ(d.bytes, "");
  EXPECT_FALSE(other_.receive(50).received) << "went to the association";
  if (vt::available(vt::Call::sendto)) {
    EXPECT_EQ(vt::calls(vt::Call::sendto), 3);
    auto log = vt::sendLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].addr, vt::kLoopback);
    EXPECT_EQ(log[0].port, sink_.port());
  }
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::calls(vt::Call::malloc), 0);
  }
  // The default destination is as it was.
  EXPECT_EQ(veskSend(ep_.sd(), "dflt", 4), 4);
  EXPECT_EQ(other_.receive().bytes, "dflt");
}

struct SendToRefusal {
  const char *name;
  std::function<int(int sd, int port)> call;
  int expected;
  bool reachesSystem;
  bool injected = false; // the refusal is the interposer's
};
void PrintTo(const SendToRefusal &r, std::ostream *os) { *os << r.name; }

class SendToRefused : public SendBatch,
                      public testing::WithParamInterface<SendToRefusal> {};

TEST_P(SendToRefused, SendsNothing) {
  const SendToRefusal &r = GetParam();
  if (r.injected)
    VT_REQUIRE(vt::Call::sendto);
  vt::reset();
  EXPECT_EQ(r.call(ep_.sd(), sink_.port()), r.expected);
  if (vt::available(vt::Call::sendto)) {
    EXPECT_EQ(vt::calls(vt::Call::sendto), r.reachesSystem ? 1 : 0);
  }
  EXPECT_FALSE(sink_.receive(50).received);
}

INSTANTIATE_TEST_SUITE_P(
    Each, SendToRefused,
    testing::Values(
        SendToRefusal{"NegativeLength",
                      [](int sd, int port) {
                        return veskSendTo(sd, "x", -1, vt::kLoopback, port);
                      },
                      -EINVAL, false},
        SendToRefusal{"NullBufferWithLength",
                      [](int sd, int port) {
                        return veskSendTo(sd, nullptr, 3, vt::kLoopback, port);
                      },
                      -EINVAL, false},
        SendToRefusal{"PortZero",
                      [](int sd, int) {
                        return veskSendTo(sd, "x", 1, vt::kLoopback, 0);
                      },
                      -EINVAL, true},
        SendToRefusal{"TooLongForADatagram",
                      [](int sd, int port) {
                        static const std::string huge(70000, 'h');
                        return veskSendTo(sd, huge.data(), 70000, vt::kLoopback,
                                          port);
                      },
                      -EMSGSIZE, true},
        SendToRefusal{"ClosedDescriptor",
                      [](int, int port) {
                        return veskSendTo(closedDescriptor(), "x", 1,
                                          vt::kLoopback, port);
                      },
                      -EBADF, true},
        SendToRefusal{"RefusedBySystem",
                      [](int sd, int port) {
                        vt::failNext(vt::Call::sendto, EACCES);
                        return veskSendTo(sd, "x", 1, vt::kLoopback, port);
                      },
                      -EACCES, true, true}),
    [](const auto &row) { return std::string(row.param.name); });

} // namespace
