// SPDX-License-Identifier: MIT
// Segmentation offload inside veskSendBatch and coalesced reads on an
// endpoint: stretches of equal lengths leave with one segmented sendmsg and
// arrive as the datagrams sendmmsg would have made; a refused stretch goes
// out anyway; coalesced reads are handed out one datagram per packet, the
// rest kept with the endpoint and served first, none lost, doubled or
// reordered, also with two threads receiving.
#include "netns.h"
#include "segmented_send.h"
#include "vesk.hpp"
#include "vesk_test.h"

#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/select.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vt::Endpoint;
using vt::LeakCheckedTest;
using vt::numbered;
using vt::payload;
using vt::Peer;
using vt::sendSegmentedRaw;

// What a receive made of one datagram.
struct Got {
  int len;
  std::string bytes; // the first min(len, 1472) payload bytes
  uint16_t port;     // sender's
  int destResult;
};
Got gotOf(VeskPkt p) {
  Got g{veskPktLen(p), {}, 0, veskPktDest(p, nullptr)};
  g.bytes.assign(static_cast<const char *>(p),
                 static_cast<std::size_t>(std::min(g.len, VESK_PAYLOAD_MAX)));
  veskPktSender(p, nullptr, &g.port);
  return g;
}

// Receives batches of up to `batch` until `count` datagrams came or a
// second passed without one.
std::vector<Got> receiveAll(int sd, std::size_t count, int batch = 64) {
  vt::PacketArray pkts(static_cast<std::size_t>(batch));
  std::vector<Got> got;
  if (!pkts.ok())
    return got;
  for (int rounds = 0; got.size() < count && rounds < 10000; ++rounds) {
    int n = veskRecvBatch(sd, 1000, pkts.data(), batch);
    if (n <= 0)
      break;
    for (int i = 0; i < n; ++i)
      got.push_back(gotOf(pkts[static_cast<std::size_t>(i)]));
  }
  return got;
}

// Sends datagrams with lengths `lens` (payload(i, lens[i])) in one batch.
int sendBatch(int sd, const std::vector<int> &lens) {
  vt::PacketArray pkts(lens.size());
  if (!pkts.ok())
    return -ENOMEM;
  for (std::size_t i = 0; i < lens.size(); ++i) {
    std::string p = payload(i, static_cast<std::size_t>(lens[i]));
    std::memcpy(pkts[i], p.data(), p.size());
  }
  return veskSendBatch(sd, pkts.data(), lens.data(),
                       static_cast<int>(lens.size()));
}

// Whether `got` is exactly the datagrams of `lens`, in order, from `port`.
::testing::AssertionResult arrivedInOrder(const std::vector<Got> &got,
                                          const std::vector<int> &lens,
                                          uint16_t port) {
  if (got.size() != lens.size())
    return ::testing::AssertionFailure()
           << got.size() << " datagrams arrived of " << lens.size();
  for (std::size_t i = 0; i < lens.size(); ++i) {
    std::string want = payload(i, static_cast<std::size_t>(lens[i]));
    want.resize(std::min<std::size_t>(want.size(), VESK_PAYLOAD_MAX));
    if (got[i].len != lens[i] || got[i].bytes != want || got[i].port != port)
      return ::testing::AssertionFailure()
             << "datagram " << i << ": length " << got[i].len << " (sent "
             << lens[i] << "), from port " << got[i].port << " (" << port
             << "), payload " << (got[i].bytes == want ? "same" : "differs");
  }
  return ::testing::AssertionSuccess();
}

std::vector<int> repeated(std::size_t count, int len) {
  return std::vector<int>(count, len);
}

// One system call that carried datagrams of a batch, as the interposer saw
// it: a sendmsg with a segment size, or a sendmmsg (segment 0).
struct Carrier {
  vt::Call call;
  std::size_t messages;
  std::size_t segment;
  int err; // the refusal of a sendmsg that did not go, else 0
  bool operator==(const Carrier &) const = default;
};
void PrintTo(const Carrier &c, std::ostream *os) {
  *os << (c.call == vt::Call::sendmsg ? "sendmsg" : "sendmmsg") << "("
      << c.messages << " seg " << c.segment << " err " << c.err << ")";
}
std::vector<Carrier> carriers() {
  std::vector<Carrier> out;
  for (const vt::MessageCallRecord &r : vt::messageCallLog())
    out.push_back({r.call, r.messages, r.segment, r.err});
  return out;
}
std::string describe(const std::vector<Carrier> &calls) {
  std::string s;
  for (const Carrier &c : calls) {
    s += ' ';
    s += testing::PrintToString(c);
  }
  return s;
}
constexpr auto kSendmsg = vt::Call::sendmsg;
constexpr auto kSendmmsg = vt::Call::sendmmsg;

// ---------------------------------------------------------------------------
// Segmentation in veskSendBatch
// ---------------------------------------------------------------------------

struct SendCase {
  const char *name;
  std::vector<int> lens;
  std::vector<Carrier> calls; // the system calls that carry them
};

struct SendRow {
  SendCase send;
  bool coalescing; // the receiving endpoint's
};
void PrintTo(const SendRow &r, std::ostream *os) {
  *os << r.send.name << (r.coalescing ? "/coalescing" : "/plain");
}

const std::vector<int> kMixed = {300, 300, 300,  120, 5, 0, 0,
                                 9,   9,   1472, 1,   2, 3};

const SendCase kSendCases[] = {
    {"OneByte", repeated(64, 1), {{kSendmsg, 64, 1, 0}}},
    {"Small", repeated(64, 64), {{kSendmsg, 64, 64, 0}}},
    {"FullPayload", repeated(44, 1472), {{kSendmsg, 44, 1472, 0}}},
    // 45 x 1472 bytes exceed 65507: 44 go segmented, the last alone.
    {"PastTheByteLimit",
     repeated(45, 1472),
     {{kSendmsg, 44, 1472, 0}, {kSendmmsg, 1, 0, 0}}},
    {"PastTheSegmentLimit",
     repeated(100, 64),
     {{kSendmsg, 64, 64, 0}, {kSendmsg, 36, 64, 0}}},
    {"ShorterLast",
     [] {
       std::vector<int> l = repeated(10, 200);
       l.push_back(17);
       return l;
     }(),
     {{kSendmsg, 11, 200, 0}}},
    // Stretches of 300 (ending 120), 9 and 1472 (ending 1); the rest, an
    // empty datagram among them, with sendmmsg in between, in order.
    {"Mixed",
     kMixed,
     {{kSendmsg, 4, 300, 0},
      {kSendmmsg, 3, 0, 0},
      {kSendmsg, 2, 9, 0},
      {kSendmsg, 2, 1472, 0},
      {kSendmmsg, 2, 0, 0}}},
};

std::vector<SendRow> sendRows() {
  std::vector<SendRow> rows;
  for (const SendCase &c : kSendCases)
    for (bool coalescing : {false, true})
      rows.push_back({c, coalescing});
  return rows;
}

class SegmentedSend : public LeakCheckedTest,
                      public testing::WithParamInterface<SendRow> {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    rx_ = std::make_unique<Endpoint>(0);
    ASSERT_TRUE(tx_.ok() && rx_->ok());
    ASSERT_EQ(veskConnect(tx_.sd(), vt::kLoopback, rx_->port()), 0);
  }
  // Closed before the count of blocks: a coalescing endpoint holds one.
  void TearDown() override {
    rx_.reset();
    LeakCheckedTest::TearDown();
  }
  Endpoint tx_{0};
  std::unique_ptr<Endpoint> rx_;
};

// Every datagram arrives once, in order, with its own length and payload,
// and the count is the batch's; the interposer shows which call carried
// each stretch.
TEST_P(SegmentedSend, ArrivesAsSendmmsgWouldHaveSentIt) {
  const SendRow &row = GetParam();
  if (row.coalescing) {
    ASSERT_EQ(veskSetCoalescing(rx_->sd(), 1), 0);
  }
  vt::reset();
  const std::vector<int> &lens = row.send.lens;
  ASSERT_EQ(sendBatch(tx_.sd(), lens), static_cast<int>(lens.size()));
  std::vector<Carrier> calls = carriers();
  EXPECT_TRUE(arrivedInOrder(receiveAll(rx_->sd(), lens.size()), lens,
                             static_cast<uint16_t>(tx_.port())));
  if (vt::available(kSendmsg)) {
    EXPECT_EQ(calls, row.send.calls);
  }
  EXPECT_FALSE(vt::waitQueued(rx_->sd(), 50)) << "a datagram twice";
}

INSTANTIATE_TEST_SUITE_P(Each, SegmentedSend, testing::ValuesIn(sendRows()),
                         [](const auto &row) {
                           return std::string(row.param.send.name) +
                                  (row.param.coalescing ? "_Coalescing"
                                                        : "_Plain");
                         });

// Group destinations, in a namespace of the test's own: the subnet
// broadcast address of an interface, and a group joined on loopback; the
// receiving endpoint with and without coalescing.
struct GroupCase {
  const char *name;
  bool broadcast;
  bool coalescing;
};
void PrintTo(const GroupCase &c, std::ostream *os) { *os << c.name; }

class SegmentedGroupSend : public testing::TestWithParam<GroupCase> {};

TEST_P(SegmentedGroupSend, TheMemberGetsEveryDatagramInOrder) {
  const GroupCase &c = GetParam();
  VT_IN_NETNS([&]() -> std::string {
    std::string why = vt::netns::addBroadcastInterface();
    if (!why.empty())
      vt::netns::skip(why);
    constexpr int kPort = 7420;
    const uint32_t group =
        c.broadcast ? vt::ipv4(198, 18, 0, 255) : vt::ipv4(239, 255, 18, 7);
    veskSetIfMcastInp(vt::kLoopback);
    Endpoint rx(kPort), tx(0);
    NS_CHECK(rx.ok() && tx.ok(), "endpoints");
    if (!c.broadcast) {
      NS_CHECK(veskJoinMcast(rx.sd(), group) == 0, "join");
      NS_CHECK(veskSetIfMcastOut(tx.sd(), vt::kLoopback) == 0, "way out");
    }
    if (c.coalescing)
      NS_CHECK(veskSetCoalescing(rx.sd(), 1) == 0, "coalescing");
    NS_CHECK(veskConnect(tx.sd(), group, kPort) == 0, "group destination");
    vt::reset();
    NS_CHECK(sendBatch(tx.sd(), kMixed) == static_cast<int>(kMixed.size()),
             "the batch's count");
    std::vector<Carrier> calls = carriers();
    auto ok = arrivedInOrder(receiveAll(rx.sd(), kMixed.size()), kMixed,
                             static_cast<uint16_t>(tx.port()));
    NS_CHECK(ok, ok.message());
    NS_CHECK(!vt::waitQueued(rx.sd(), 50), "a datagram twice");
    if (vt::available(kSendmsg))
      NS_CHECK(calls.size() == 5 && calls[0].segment == 300 &&
                   calls[0].err == 0,
               "stretches segmented");
    return "";
  });
}

INSTANTIATE_TEST_SUITE_P(
    Each, SegmentedGroupSend,
    testing::Values(GroupCase{"Broadcast_Plain", true, false},
                    GroupCase{"Broadcast_Coalescing", true, true},
                    GroupCase{"Multicast_Plain", false, false},
                    GroupCase{"Multicast_Coalescing", false, true}),
    [](const auto &row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// Stretches the system refuses to segment
// ---------------------------------------------------------------------------

std::string shell(const std::string &command) {
  std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0 ? "" : "failed: " + command;
}

// In a namespace: a veth pair vtA-vtB, vtA with 198.18.1.1/24 and `setup`
// applied, 198.18.1.2 a static neighbour at vtB, where a packet socket
// catches what leaves vtA. vtA segments in software (a veth would hand the
// unsegmented packet over), so the socket sees one frame per datagram.
// Returns "" or why not.
class VethCapture {
public:
  std::string make(const std::string &setup) {
    for (const std::string &cmd :
         {std::string("ip link add vtA type veth peer name vtB"), setup,
          std::string("ethtool -K vtA tx-udp-segmentation off"),
          std::string("ip addr add 198.18.1.1/24 dev vtA"),
          std::string("ip link set vtA up"), std::string("ip link set vtB up")})
      if (std::string why = shell(cmd); !why.empty())
        return why;
    // The sysfs of the namespace the test started in is still mounted: the
    // address comes from the interface itself.
    ifreq req{};
    std::strncpy(req.ifr_name, "vtB", IFNAMSIZ - 1);
    int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    int asked = ::ioctl(probe, SIOCGIFHWADDR, &req);
    ::close(probe);
    if (asked != 0)
      return "no address of vtB";
    const auto *hw = reinterpret_cast<unsigned char *>(req.ifr_hwaddr.sa_data);
    char mac[32];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", hw[0],
                  hw[1], hw[2], hw[3], hw[4], hw[5]);
    if (std::string why = shell(std::string("ip neigh add 198.18.1.2 lladdr ") +
                                mac + " dev vtA nud permanent");
        !why.empty())
      return why;
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_IP);
    at.sll_ifindex = static_cast<int>(if_nametoindex("vtB"));
    if (fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
      return "no packet socket on vtB";
    return "";
  }
  ~VethCapture() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // The UDP payloads to `port` caught so far (first fragments only).
  std::vector<std::string> caught(int port, std::size_t want) {
    std::vector<std::string> out;
    std::vector<unsigned char> frame(70000);
    while (out.size() < want && vt::waitQueued(fd_, 1000)) {
      ssize_t n = ::recv(fd_, frame.data(), frame.size(), MSG_DONTWAIT);
      if (n < 28)
        continue;
      const std::size_t ihl = (frame[0] & 0x0Fu) * 4u;
      const unsigned fragment = (frame[6] & 0x1Fu) << 8 | frame[7];
      if (frame[9] != IPPROTO_UDP || fragment != 0 ||
          static_cast<std::size_t>(n) < ihl + 8)
        continue;
      const unsigned dport = frame[ihl + 2] << 8 | frame[ihl + 3];
      const std::size_t udpLen = (frame[ihl + 4] << 8 | frame[ihl + 5]) - 8u;
      if (dport != static_cast<unsigned>(port))
        continue;
      const std::size_t here =
          std::min(udpLen, static_cast<std::size_t>(n) - ihl - 8);
      std::string p(reinterpret_cast<char *>(&frame[ihl + 8]), here);
      p.resize(udpLen, '?'); // the rest is in later fragments
      out.push_back(p);
    }
    return out;
  }

private:
  int fd_ = -1;
};

// Checks that `got` are the payloads of `lens` in order (the bytes past the
// first fragment not compared).
std::string caughtInOrder(const std::vector<std::string> &got,
                          const std::vector<int> &lens) {
  if (got.size() != lens.size())
    return std::to_string(got.size()) + " caught of " +
           std::to_string(lens.size());
  for (std::size_t i = 0; i < lens.size(); ++i) {
    const std::string want = payload(i, static_cast<std::size_t>(lens[i]));
    if (got[i].size() != want.size() || got[i].compare(0, 20, want, 0, 20) != 0)
      return "datagram " + std::to_string(i) + " differs";
  }
  return "";
}

// 1400-byte segments do not fit an MTU of 1280: each such batch is refused
// for the length and goes out with sendmmsg at once (fragmented, as a plain
// send of it is); the refusal is not remembered, so the next batch tries
// again, and shorter stretches still go segmented.
TEST(SegmentationRefused, ForTheLengthSentAnywayAndTriedAgain) {
  VT_REQUIRE(vt::Call::sendmsg);
  VT_IN_NETNS([]() -> std::string {
    VethCapture veth;
    if (std::string why = veth.make("ip link set vtA mtu 1280"); !why.empty())
      vt::netns::skip(why);
    constexpr int kPort = 9;
    Endpoint tx(0);
    NS_CHECK(tx.ok(), "endpoint");
    NS_CHECK(veskConnect(tx.sd(), vt::ipv4(198, 18, 1, 2), kPort) == 0,
             "connect");
    const std::vector<int> lens = repeated(10, 1400);
    for (int round = 0; round < 2; ++round) {
      vt::reset();
      int sent = sendBatch(tx.sd(), lens);
      NS_CHECK(sent == 10, "every datagram counted: " + std::to_string(sent) +
                               describe(carriers()));
      // EINVAL, or EMSGSIZE since Linux 6.x.
      std::vector<Carrier> calls = carriers();
      const int err = calls.empty() ? 0 : calls[0].err;
      NS_CHECK(err == EINVAL || err == EMSGSIZE, "refused for the length");
      const std::vector<Carrier> want = {{kSendmsg, 10, 1400, err},
                                         {kSendmmsg, 10, 0, 0}};
      NS_CHECK(calls == want, "refused, then sendmmsg" + describe(calls));
      std::string why = caughtInOrder(veth.caught(kPort, 10), lens);
      NS_CHECK(why.empty(), why);
    }
    vt::reset();
    const std::vector<int> small = repeated(10, 1000);
    NS_CHECK(sendBatch(tx.sd(), small) == 10, "short ones");
    const std::vector<Carrier> want = {{kSendmsg, 10, 1000, 0}};
    NS_CHECK(carriers() == want, "a length that fits is segmented");
    std::string why = caughtInOrder(veth.caught(kPort, 10), small);
    NS_CHECK(why.empty(), why);
    return "";
  });
}

// A device without transmit checksumming: kernels before 6.11 refuse
// segmented sends on it (EIO), and then the batch goes out with sendmmsg
// and the endpoint remembers, so its next batch goes straight to sendmmsg;
// later kernels checksum in software and segment. Either way every datagram
// leaves, in order. A new endpoint on the same number tries again.
TEST(SegmentationRefused, ByTheDeviceSentAnywayAndRemembered) {
  VT_REQUIRE(vt::Call::sendmsg);
  VT_IN_NETNS([]() -> std::string {
    VethCapture veth;
    if (std::string why = veth.make("ethtool -K vtA tx off"); !why.empty())
      vt::netns::skip(why);
    constexpr int kPort = 9;
    const std::vector<int> lens = repeated(64, 64);
    for (int endpoint = 0; endpoint < 2; ++endpoint) {
      Endpoint tx(0);
      NS_CHECK(tx.ok(), "endpoint");
      NS_CHECK(veskConnect(tx.sd(), vt::ipv4(198, 18, 1, 2), kPort) == 0,
               "connect");
      bool refused = false;
      for (int round = 0; round < 2; ++round) {
        vt::reset();
        NS_CHECK(sendBatch(tx.sd(), lens) == 64, "every datagram counted");
        std::vector<Carrier> calls = carriers();
        if (round == 0)
          refused = !calls.empty() && calls[0].err == EIO;
        std::vector<Carrier> want = {{kSendmsg, 64, 64, 0}};
        if (refused)
          want = {{kSendmmsg, 64, 0, 0}};
        if (refused && round == 0)
          want.insert(want.begin(), {kSendmsg, 64, 64, EIO});
        NS_CHECK(calls == want,
                 "round " + std::to_string(round) + describe(calls));
        std::string why = caughtInOrder(veth.caught(kPort, 64), lens);
        NS_CHECK(why.empty(), why);
      }
    }
    return "";
  });
}

// Each refusal the system can give a segmented send, on loopback through
// the interposer: the stretch goes out with sendmmsg in the same call and
// nothing is reported; the device's and the kernel's are remembered by the
// endpoint, the length's are not.
struct Refusal {
  const char *name;
  int err;
  bool remembered;
};
void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

class SegmentationRefusal : public LeakCheckedTest,
                            public testing::WithParamInterface<Refusal> {};

TEST_P(SegmentationRefusal, SentAnywayAndRememberedWhenItLasts) {
  VT_REQUIRE(vt::Call::sendmsg);
  const Refusal &r = GetParam();
  Endpoint tx(0);
  Peer sink;
  ASSERT_TRUE(tx.ok() && sink.ok());
  ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, sink.port()), 0);
  const std::vector<int> lens = repeated(16, 64);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    vt::reset();
    if (round == 0)
      vt::failNext(vt::Call::sendmsg, r.err);
    ASSERT_EQ(sendBatch(tx.sd(), lens), 16);
    std::vector<Carrier> want = {{kSendmsg, 16, 64, 0}};
    if (round == 0)
      want = {{kSendmsg, 16, 64, r.err}, {kSendmmsg, 16, 0, 0}};
    else if (r.remembered)
      want = {{kSendmmsg, 16, 0, 0}};
    EXPECT_EQ(carriers(), want);
    for (std::size_t i = 0; i < lens.size(); ++i)
      ASSERT_EQ(sink.receive().bytes, payload(i, 64)) << i;
  }
  EXPECT_FALSE(sink.receive(50).received);
}

INSTANTIATE_TEST_SUITE_P(
    Each, SegmentationRefusal,
    testing::Values(Refusal{"LengthEINVAL", EINVAL, false},
                    Refusal{"LengthEMSGSIZE", EMSGSIZE, false},
                    Refusal{"DeviceEIO", EIO, true},
                    Refusal{"KernelENOPROTOOPT", ENOPROTOOPT, true},
                    Refusal{"KernelEOPNOTSUPP", EOPNOTSUPP, true}),
    [](const auto &row) { return std::string(row.param.name); });

// A refusal that is no refusal to segment is the batch's result, as it is
// for sendmmsg.
TEST(SegmentationRefused, OtherErrorsAreTheResult) {
  VT_REQUIRE(vt::Call::sendmsg);
  vt::reset();
  Endpoint tx(0);
  Peer sink;
  ASSERT_TRUE(tx.ok() && sink.ok());
  ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, sink.port()), 0);
  vt::failNext(vt::Call::sendmsg, ENOBUFS);
  EXPECT_EQ(sendBatch(tx.sd(), repeated(8, 64)), -ENOBUFS);
  EXPECT_EQ(vt::calls(vt::Call::sendmmsg), 0);
  EXPECT_FALSE(sink.receive(50).received);
  // A later stretch failing after an earlier one went: the count sent.
  vt::failNext(vt::Call::sendmsg, ENOBUFS, 1, 1);
  std::vector<int> lens = repeated(4, 64);
  lens.push_back(0);
  lens.insert(lens.end(), 4, 32);
  EXPECT_EQ(sendBatch(tx.sd(), lens), 5);
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(sink.receive().received) << i;
  EXPECT_FALSE(sink.receive(50).received);
  vt::reset();
}

// ---------------------------------------------------------------------------
// The most datagrams one segmented send carries
// ---------------------------------------------------------------------------

// A socket of the test's own that asks for coalesced reads, as a host
// filter or a receiver in a container sees what a segmented send made:
// one coalesced read per segmented send.
class GroReceiver {
public:
  GroReceiver() {
    int on = 1;
    ok_ = peer_.ok() &&
          ::setsockopt(peer_.fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  bool ok() const { return ok_; }
  int port() const { return peer_.port(); }

  // The datagrams of each read until `count` came or 1 s passed without
  // one; a datagram cut short or glued to another shows as a count that
  // does not add up.
  std::vector<std::size_t> readsOf(std::size_t count, std::size_t len) const {
    std::vector<std::size_t> reads;
    std::vector<char> buf(70000);
    std::size_t total = 0;
    while (total < count && vt::waitQueued(peer_.fd(), 1000)) {
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(peer_.fd(), &msg, MSG_DONTWAIT);
      if (n <= 0)
        break;
      std::size_t segment = static_cast<std::size_t>(n);
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
           c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          segment = static_cast<std::size_t>(size);
        }
      if (segment != len || static_cast<std::size_t>(n) % len != 0)
        return {}; // not whole datagrams of the length sent
      reads.push_back(static_cast<std::size_t>(n) / len);
      total += reads.back();
    }
    return reads;
  }

private:
  Peer peer_;
  bool ok_ = false;
};

struct LimitRow {
  const char *name;
  int limit;                      // 0: the endpoint's default
  std::vector<std::size_t> reads; // datagrams per read of 130 sent
};
void PrintTo(const LimitRow &r, std::ostream *os) { *os << r.name; }

class SegmentationLimit : public LeakCheckedTest,
                          public testing::WithParamInterface<LimitRow> {};

// 130 datagrams of 100 bytes in one batch: by default two stretches of 64
// and the 2 left; with a limit of 4, reads of 4 at most; with 1, each
// datagram on its own.
TEST_P(SegmentationLimit, ACoalescingReceiverSeesNoLargerStretches) {
  const LimitRow &row = GetParam();
  Endpoint tx(0);
  GroReceiver rx;
  ASSERT_TRUE(tx.ok() && rx.ok());
  ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, rx.port()), 0);
  if (row.limit != 0) {
    ASSERT_EQ(veskSetSegmentation(tx.sd(), row.limit), 0);
  }
  constexpr std::size_t kCount = 130;
  ASSERT_EQ(sendBatch(tx.sd(), repeated(kCount, 100)),
            static_cast<int>(kCount));
  EXPECT_EQ(rx.readsOf(kCount, 100), row.reads);
}

std::vector<std::size_t> readsOfLimit(std::size_t count, std::size_t limit) {
  std::vector<std::size_t> reads(count / limit, limit);
  if (count % limit != 0)
    reads.push_back(count % limit);
  return reads;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SegmentationLimit,
    testing::Values(LimitRow{"Default", 0, {64, 64, 2}},
                    LimitRow{"All", 64, {64, 64, 2}},
                    LimitRow{"Ten", 10, readsOfLimit(130, 10)},
                    LimitRow{"Four", 4, readsOfLimit(130, 4)},
                    LimitRow{"Two", 2, readsOfLimit(130, 2)},
                    LimitRow{"Off", 1, readsOfLimit(130, 1)}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(SetSegmentation, NumbersOutsideOneTo64AndForeignDescriptorsAreRefused) {
  Endpoint ep(0);
  ASSERT_TRUE(ep.ok());
  for (int bad : {0, -1, 65, 1000, INT_MIN, INT_MAX})
    EXPECT_EQ(veskSetSegmentation(ep.sd(), bad), -EINVAL) << bad;
  for (int good : {1, 2, 63, 64})
    EXPECT_EQ(veskSetSegmentation(ep.sd(), good), 0) << good;
  Peer foreign;
  ASSERT_TRUE(foreign.ok());
  for (int sd :
       {-1, VESK_MAX_SD, INT_MAX, foreign.fd(), vt::lowestFreeDescriptor()})
    EXPECT_EQ(veskSetSegmentation(sd, 4), -EBADF) << sd;
  vesk::Result<vesk::Endpoint> cpp = vesk::Endpoint::open(0);
  ASSERT_TRUE(cpp);
  EXPECT_TRUE(cpp->set_segmentation(8));
  EXPECT_TRUE(cpp->set_segmentation(0).error() == std::errc::invalid_argument);
}

// A limit belongs to the endpoint: the next endpoint on the number starts
// from the default again.
TEST(SetSegmentation, ANewEndpointOnTheNumberStartsWithTheDefault) {
  GroReceiver rx;
  ASSERT_TRUE(rx.ok());
  int number = -1;
  {
    Endpoint first(0);
    ASSERT_TRUE(first.ok());
    number = first.sd();
    ASSERT_EQ(veskSetSegmentation(first.sd(), 1), 0);
  }
  Endpoint next(0);
  ASSERT_EQ(next.sd(), number);
  ASSERT_EQ(veskConnect(next.sd(), vt::kLoopback, rx.port()), 0);
  ASSERT_EQ(sendBatch(next.sd(), repeated(64, 100)), 64);
  EXPECT_EQ(rx.readsOf(64, 100), std::vector<std::size_t>{64});
}

// A refusal that lasts (the device's) was met on the way to one
// destination: a connect to the same one keeps it, a connect to another
// tries segmented sends again.
TEST(SegmentationRefused, IsForgottenOnAConnectElsewhere) {
  VT_REQUIRE(vt::Call::sendmsg);
  Endpoint tx(0);
  Peer first, second;
  ASSERT_TRUE(tx.ok() && first.ok() && second.ok());
  ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, first.port()), 0);
  vt::reset();
  vt::failNext(vt::Call::sendmsg, EIO);
  ASSERT_EQ(sendBatch(tx.sd(), repeated(8, 64)), 8);
  const std::vector<Carrier> refused = {{kSendmsg, 8, 64, EIO},
                                        {kSendmmsg, 8, 0, 0}};
  EXPECT_EQ(carriers(), refused);
  struct Step {
    const char *what;
    const Peer &to;
    std::vector<Carrier> calls;
  };
  for (const Step &step :
       {Step{"same destination", first, {{kSendmmsg, 8, 0, 0}}},
        Step{"another destination", second, {{kSendmsg, 8, 64, 0}}}}) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(veskConnect(tx.sd(), vt::kLoopback, step.to.port()), 0);
    vt::reset();
    ASSERT_EQ(sendBatch(tx.sd(), repeated(8, 64)), 8);
    EXPECT_EQ(carriers(), step.calls);
  }
  vt::reset();
}

// ---------------------------------------------------------------------------
// Coalesced reads
// ---------------------------------------------------------------------------

class Coalescing : public LeakCheckedTest {
protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    ep_ = std::make_unique<Endpoint>(0);
    ASSERT_TRUE(ep_->ok() && peer_.ok());
    ASSERT_EQ(veskSetCoalescing(ep_->sd(), 1), 0);
  }
  // Closed before the count of blocks: veskClose releases the buffer.
  void TearDown() override {
    ep_.reset();
    LeakCheckedTest::TearDown();
  }
  int sd() const { return ep_->sd(); }
  int port() const { return ep_->port(); }
  // `count` datagrams of `len` bytes numbered from `first`, in one
  // segmented send of the peer's, queued when this returns.
  void queueSegmented(std::size_t first, std::size_t count, std::size_t len) {
    ASSERT_TRUE(
        sendSegmentedRaw(peer_.fd(), port(), len, numbered(first, count, len)));
    ASSERT_TRUE(vt::waitQueued(sd()));
  }
  // Whether `g` is datagram i of `len` bytes from the peer.
  ::testing::AssertionResult is(const Got &g, std::size_t i, int len) const {
    std::string want = payload(i, static_cast<std::size_t>(len));
    want.resize(std::min<std::size_t>(want.size(), VESK_PAYLOAD_MAX));
    if (g.len == len && g.bytes == want && g.port == peer_.port() &&
        g.destResult == 0)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "datagram " << i << ": length " << g.len << ", port " << g.port
           << ", destination " << g.destResult << ", payload "
           << (g.bytes == want ? "same" : "differs");
  }
  std::unique_ptr<Endpoint> ep_;
  Peer peer_;
};

// A 64-datagram read taken in batches of 10: each batch gets the next ten
// in order, the later batches without waiting, and one read brought them
// all (the read that finds the queue empty ends the last batch).
TEST_F(Coalescing, BatchSmallerThanTheReadKeepsTheRestForTheNext) {
  queueSegmented(0, 64, 64);
  vt::reset();
  vt::PacketArray pkts(10);
  ASSERT_TRUE(pkts.ok());
  std::size_t next = 0;
  for (int call = 0; call < 7; ++call) {
    int got = veskRecvBatch(sd(), call == 0 ? 1000 : 0, pkts.data(), 10);
    ASSERT_EQ(got, call < 6 ? 10 : 4) << call;
    for (int i = 0; i < got; ++i, ++next)
      ASSERT_TRUE(is(gotOf(pkts[static_cast<std::size_t>(i)]), next, 64));
  }
  if (vt::available(vt::Call::poll)) {
    EXPECT_EQ(vt::calls(vt::Call::poll), 1) << "kept ones need no wait";
    EXPECT_EQ(vt::calls(vt::Call::recvmsg), 2) << "one read, one empty";
    EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 0);
  }
  EXPECT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 10), 0);
}

// veskRecv and veskRecvFrom one at a time from a 64-datagram read: each
// its own packet, sender and length; one wait, one read.
TEST_F(Coalescing, SingleReceivesTakeTheReadOneDatagramEach) {
  queueSegmented(0, 64, 100);
  vt::reset();
  for (std::size_t i = 0; i < 64; ++i) {
    uint32_t ip = 0;
    uint16_t port = 0;
    vt::Packet p{i % 2 == 0 ? veskRecv(sd(), 0)
                            : veskRecvFrom(sd(), 0, &ip, &port)};
    ASSERT_TRUE(p) << i << ": " << std::strerror(errno);
    ASSERT_TRUE(is(gotOf(p.get()), i, 100));
    if (i % 2 == 1) {
      EXPECT_EQ(ip, vt::kLoopback);
      EXPECT_EQ(port, peer_.port());
    }
  }
  if (vt::available(vt::Call::poll)) {
    EXPECT_EQ(vt::calls(vt::Call::poll), 1);
    EXPECT_EQ(vt::calls(vt::Call::recvmsg), 1);
  }
  errno = 0;
  EXPECT_EQ(veskRecv(sd(), 0), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
}

// A packet handed out of a coalesced read answers its sender like any.
TEST_F(Coalescing, KeptDatagramRepliesToItsSender) {
  queueSegmented(0, 3, 64);
  vt::Packet first{veskRecv(sd(), 1000)};
  vt::Packet second{veskRecv(sd(), 0)};
  ASSERT_TRUE(first && second);
  std::memcpy(second.get(), "answer", 6);
  veskReturnPacket(second.get(), 6);
  Peer::Datagram d = peer_.receive();
  ASSERT_TRUE(d.received);
  EXPECT_EQ(d.bytes, "answer");
  EXPECT_EQ(d.fromPort, port());
  vt::Packet third{veskRecv(sd(), 0)};
  EXPECT_TRUE(third);
}

// A negative time-out is refused as the wait refuses it, even with
// datagrams kept; they stay for the next receive.
TEST_F(Coalescing, NegativeTimeOutIsRefusedWithDatagramsKept) {
  queueSegmented(0, 4, 64);
  vt::Packet first{veskRecv(sd(), 1000)};
  ASSERT_TRUE(first);
  errno = 0;
  EXPECT_EQ(veskRecv(sd(), -1), nullptr);
  EXPECT_EQ(errno, EINVAL);
  vt::PacketArray pkts(4);
  ASSERT_TRUE(pkts.ok());
  EXPECT_EQ(veskRecvBatch(sd(), -1, pkts.data(), 4), -EINVAL);
  std::vector<Got> rest = receiveAll(sd(), 3, 4);
  ASSERT_EQ(rest.size(), 3u);
  for (std::size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(is(rest[i], i + 1, 64));
}

// A read that fails after an earlier read of the same batch filled
// packets: the batch reports those, the next receive the error.
TEST_F(Coalescing, ErrorAfterAFilledReadIsTheNextReceivesResult) {
  VT_REQUIRE(vt::Call::recvmsg);
  queueSegmented(0, 64, 64);
  vt::PacketArray pkts(100);
  ASSERT_TRUE(pkts.ok());
  vt::failNext(vt::Call::recvmsg, ECONNREFUSED, 1, 1);
  ASSERT_EQ(veskRecvBatch(sd(), 1000, pkts.data(), 100), 64);
  EXPECT_TRUE(is(gotOf(pkts[63]), 63, 64));
  EXPECT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 100), -ECONNREFUSED);
  EXPECT_EQ(veskRecvBatch(sd(), 0, pkts.data(), 100), 0);
}

// Segments longer than a packet's payload are cut like any datagram and
// report their own length.
TEST_F(Coalescing, SegmentsLongerThanAPacketAreCutAndReportTheirLength) {
  queueSegmented(0, 10, 1500);
  vt::Packet one{veskRecv(sd(), 1000)};
  ASSERT_TRUE(one);
  EXPECT_TRUE(is(gotOf(one.get()), 0, 1500));
  std::vector<Got> rest = receiveAll(sd(), 9, 4);
  ASSERT_EQ(rest.size(), 9u);
  for (std::size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(is(rest[i], i + 1, 1500));
}

// The last segment of a read may be shorter; kept datagrams come before a
// datagram that arrived after them, and plain datagrams are single reads.
TEST_F(Coalescing, KeptDatagramsComeBeforeLaterOnes) {
  std::vector<std::string> d = numbered(0, 5, 200);
  d.push_back(payload(5, 30));
  ASSERT_TRUE(sendSegmentedRaw(peer_.fd(), port(), 200, d));
  ASSERT_TRUE(vt::waitQueued(sd()));
  vt::Packet first{veskRecv(sd(), 0)};
  ASSERT_TRUE(first);
  EXPECT_TRUE(is(gotOf(first.get()), 0, 200));
  ASSERT_TRUE(peer_.sendTo(port(), payload(6, 7)));
  ASSERT_TRUE(peer_.sendTo(port(), payload(7, 0)));
  ASSERT_TRUE(vt::waitQueued(sd()));
  std::vector<Got> rest = receiveAll(sd(), 7, 64);
  const int lens[] = {200, 200, 200, 200, 30, 7, 0};
  ASSERT_EQ(rest.size(), 7u);
  for (std::size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(is(rest[i], i + 1, lens[i]));
}

// Turning coalescing off keeps what is held until it is received.
TEST_F(Coalescing, TurningOffKeepsWhatIsHeld) {
  queueSegmented(0, 64, 64);
  vt::PacketArray pkts(10);
  ASSERT_TRUE(pkts.ok());
  ASSERT_EQ(veskRecvBatch(sd(), 1000, pkts.data(), 10), 10);
  ASSERT_EQ(veskSetCoalescing(sd(), 0), 0);
  ASSERT_TRUE(peer_.sendTo(port(), payload(64, 64)));
  std::vector<Got> rest = receiveAll(sd(), 55, 64);
  ASSERT_EQ(rest.size(), 55u);
  for (std::size_t i = 0; i < rest.size(); ++i)
    EXPECT_TRUE(is(rest[i], i + 10, 64));
  // Off: the socket still coalesces (what it queued coalesced could not be
  // split otherwise), a segmented send still comes out one datagram per
  // packet, and the batch reads as a plain one does, with one recvmmsg.
  queueSegmented(65, 8, 64);
  vt::reset();
  std::vector<Got> plain = receiveAll(sd(), 8, 64);
  ASSERT_EQ(plain.size(), 8u);
  for (std::size_t i = 0; i < plain.size(); ++i)
    EXPECT_TRUE(is(plain[i], i + 65, 64));
  if (vt::available(vt::Call::recvmmsg)) {
    EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 1) << "one batch read";
    EXPECT_EQ(vt::calls(vt::Call::recvmsg), 0);
  }
}

// Closing an endpoint that still keeps datagrams releases its buffer (the
// fixture counts the library's blocks; the address sanitizer sees leaks).
TEST_F(Coalescing, CloseReleasesKeptDatagrams) {
  queueSegmented(0, 64, 64);
  vt::Packet one{veskRecv(sd(), 1000)};
  ASSERT_TRUE(one);
  int other = veskSocket(0);
  ASSERT_GE(other, 0);
  ASSERT_EQ(veskSetCoalescing(other, 1), 0);
  ASSERT_TRUE(sendSegmentedRaw(peer_.fd(), vt::boundPort(other), 64,
                               numbered(0, 64, 64)));
  ASSERT_TRUE(vt::waitQueued(other));
  vt::Packet two{veskRecv(other, 1000)};
  ASSERT_TRUE(two);
  EXPECT_EQ(veskClose(other), 0);
}

// A number closed with close() rather than veskClose and handed out again
// by veskSocket: the new endpoint never sees the old one's datagrams, and
// the old buffer is released.
TEST_F(Coalescing, ReusedNumberStartsWithNothingKept) {
  int sd = veskSocket(0);
  ASSERT_GE(sd, 0);
  ASSERT_EQ(veskSetCoalescing(sd, 1), 0);
  ASSERT_TRUE(
      sendSegmentedRaw(peer_.fd(), vt::boundPort(sd), 64, numbered(0, 64, 64)));
  ASSERT_TRUE(vt::waitQueued(sd));
  vt::Packet one{veskRecv(sd, 1000)};
  ASSERT_TRUE(one);
  const long blocks = vt::libraryLiveBlocks();
  ASSERT_EQ(::close(sd), 0);
  int again = veskSocket(0);
  ASSERT_EQ(again, sd) << "the lowest free number";
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocks - 1) << "old buffer released";
  }
  errno = 0;
  EXPECT_EQ(veskRecv(again, 50), nullptr);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(veskClose(again), 0);
}

// Two threads receiving on one endpoint: every datagram exactly once, and
// each thread's in increasing order (kept ones always go first).
TEST_F(Coalescing, TwoThreadsGetEveryDatagramOnceAndInOrder) {
  constexpr std::size_t kReads = 40, kPerRead = 64;
  constexpr std::size_t kTotal = kReads * kPerRead;
  std::atomic<std::size_t> taken{0};
  std::vector<std::size_t> seen[2];
  auto receiver = [&](int which) {
    vt::PacketArray pkts(7);
    if (!pkts.ok())
      return;
    for (int idle = 0; taken.load() < kTotal && idle < 20;) {
      int n = veskRecvBatch(sd(), 100, pkts.data(), which == 0 ? 7 : 3);
      if (n <= 0) {
        ++idle;
        continue;
      }
      for (int i = 0; i < n; ++i) {
        Got g = gotOf(pkts[static_cast<std::size_t>(i)]);
        seen[which].push_back(std::stoul(g.bytes.substr(0, 5)));
      }
      taken += static_cast<std::size_t>(n);
    }
  };
  std::thread a(receiver, 0), b(receiver, 1);
  for (std::size_t r = 0; r < kReads; ++r) {
    ASSERT_TRUE(sendSegmentedRaw(peer_.fd(), port(), 64,
                                 numbered(r * kPerRead, kPerRead, 64)));
    if (r % 8 == 7)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  a.join();
  b.join();
  std::vector<std::size_t> all;
  for (const auto &s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end())) << "reordered";
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kTotal) << "lost or doubled";
  for (std::size_t i = 0; i < kTotal; ++i)
    ASSERT_EQ(all[i], i);
}

// ---------------------------------------------------------------------------
// veskSetCoalescing
// ---------------------------------------------------------------------------

TEST(SetCoalescing, DescriptorsTheLibraryDidNotMakeAreRefused) {
  Peer foreign;
  ASSERT_TRUE(foreign.ok());
  int closed = veskSocket(0);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(veskClose(closed), 0);
  for (int sd : {-1, VESK_MAX_SD, 1000, closed, foreign.fd()}) {
    EXPECT_EQ(veskSetCoalescing(sd, 1), -EBADF) << sd;
    EXPECT_EQ(veskSetCoalescing(sd, 0), -EBADF) << sd;
  }
}

class SetCoalescingFails : public LeakCheckedTest {};

// The system's refusal is the result, and no buffer is left behind; a
// shortage of memory is -ENOMEM before the system is asked.
TEST_F(SetCoalescingFails, RefusalOrShortageLeavesNothing) {
  VT_REQUIRE(vt::Call::setsockopt);
  Endpoint ep(0);
  ASSERT_TRUE(ep.ok());
  vt::failNext(vt::Call::setsockopt, ENOPROTOOPT);
  EXPECT_EQ(veskSetCoalescing(ep.sd(), 1), -ENOPROTOOPT);
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), blocksBefore()) << "buffer left";
    const long asked = vt::calls(vt::Call::setsockopt);
    vt::failNext(vt::Call::malloc, ENOMEM);
    EXPECT_EQ(veskSetCoalescing(ep.sd(), 1), -ENOMEM);
    EXPECT_EQ(vt::calls(vt::Call::setsockopt), asked) << "not asked";
  }
  // Still a plain endpoint: a segmented send arrives as datagrams.
  Peer peer;
  ASSERT_TRUE(sendSegmentedRaw(peer.fd(), ep.port(), 64, numbered(0, 4, 64)));
  EXPECT_EQ(receiveAll(ep.sd(), 4).size(), 4u);
  // Turning off when it was never on asks the system and keeps nothing.
  EXPECT_EQ(veskSetCoalescing(ep.sd(), 0), 0);
  auto log = vt::sockoptLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().level, SOL_UDP);
  EXPECT_EQ(log.back().name, UDP_GRO);
}

} // namespace
