// SPDX-License-Identifier: MIT
// Multicast membership and interfaces: what reaches setsockopt, and what the
// system's answers become.
//
// Request contents are checked on a descriptor that is not open, with the
// option call made to fail by the interposer, so nothing reaches the kernel.
// Joins the kernel must accept run in a private network namespace of the
// test (loopback only), so no membership report leaves it.
#include "interpose.h"
#include "netns.h"
#include "vesk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint32_t kGroup = htonl(0xEFFF1201);  // 239.255.18.1
const uint32_t kGroup2 = htonl(0xEFFF1202); // 239.255.18.2
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
// Interface addresses for requests that never reach the kernel, or that it
// must refuse: no interface has them. Every byte of kIfA differs from the
// same byte of kIfB, so a torn read of the two would show.
const uint32_t kIfA = htonl(0xC6120001);   // 198.18.0.1
const uint32_t kIfB = htonl(0xC613FFFE);   // 198.19.255.254
const uint32_t kNoIf = htonl(0xC612004D);  // 198.18.0.77
constexpr int kNotOpen = 900;              // never open in these tests
constexpr int kInjected = ENOTRECOVERABLE; // an errno no real refusal gives

struct Request {
  uint32_t group, ifaddr;
  int ifindex;
};

// The membership request of a captured option call, field by field.
Request decode(const vt::SockoptRecord &r) {
  Request q{};
  EXPECT_EQ(r.value.size(), 12u);
  EXPECT_EQ(sizeof(ip_mreqn), 12u);
  if (r.value.size() == sizeof(ip_mreqn)) {
    ip_mreqn m;
    std::memcpy(&m, r.value.data(), sizeof m);
    q = {m.imr_multiaddr.s_addr, m.imr_address.s_addr, m.imr_ifindex};
  }
  return q;
}

std::string text(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = addr;
  return inet_ntop(AF_INET, &in, buf, sizeof buf);
}

class Multicast : public ::testing::Test {
protected:
  void SetUp() override {
    vt::reset();
    veskSetIfMcastInp(0); // module state outlives a test
  }
  void TearDown() override {
    veskSetIfMcastInp(0);
    vt::reset();
  }
};

// Option calls fail with kInjected before reaching the kernel.
class McastRequest : public Multicast {
protected:
  void SetUp() override {
    Multicast::SetUp();
    if (!vt::available(vt::Call::setsockopt))
      GTEST_SKIP() << "setsockopt is not interposed in this build";
    vt::failNext(vt::Call::setsockopt, kInjected, 1 << 20);
  }
};

TEST_F(McastRequest, JoinWithSystemChosenInterfaceCarriesGroupAndZeros) {
  EXPECT_EQ(veskJoinMcast(kNotOpen, kGroup), -kInjected);
  auto log = vt::sockoptLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].fd, kNotOpen);
  EXPECT_EQ(log[0].level, IPPROTO_IP);
  EXPECT_EQ(log[0].name, IP_ADD_MEMBERSHIP);
  Request q = decode(log[0]);
  EXPECT_EQ(q.group, kGroup);
  EXPECT_EQ(q.ifaddr, 0u);
  EXPECT_EQ(q.ifindex, 0);
}

TEST_F(McastRequest, LeaveCarriesTheInterfaceSetWhenItIsMade) {
  veskSetIfMcastInp(kIfA);
  EXPECT_EQ(veskJoinMcast(kNotOpen, kGroup), -kInjected);
  veskSetIfMcastInp(kIfB);
  EXPECT_EQ(veskLeaveMcast(kNotOpen, kGroup), -kInjected);

  auto log = vt::sockoptLog(); // setting the interface sets no option
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].name, IP_ADD_MEMBERSHIP);
  EXPECT_EQ(log[1].name, IP_DROP_MEMBERSHIP);
  Request join = decode(log[0]), leave = decode(log[1]);
  EXPECT_EQ(text(join.ifaddr), text(kIfA));
  EXPECT_EQ(text(leave.ifaddr), text(kIfB));
  EXPECT_EQ(leave.group, kGroup);
  EXPECT_EQ(leave.ifindex, 0);
}

TEST_F(McastRequest, OutgoingInterfaceIsFourAddressBytesAndLeavesJoinsAlone) {
  veskSetIfMcastInp(kIfA);
  EXPECT_EQ(veskSetIfMcastOut(kNotOpen, kIfB), -kInjected);
  EXPECT_EQ(veskJoinMcast(kNotOpen, kGroup2), -kInjected);

  auto log = vt::sockoptLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].fd, kNotOpen);
  EXPECT_EQ(log[0].level, IPPROTO_IP);
  EXPECT_EQ(log[0].name, IP_MULTICAST_IF);
  ASSERT_EQ(log[0].value.size(), 4u);
  uint32_t out;
  std::memcpy(&out, log[0].value.data(), 4);
  EXPECT_EQ(text(out), text(kIfB));
  EXPECT_EQ(text(decode(log[1]).ifaddr), text(kIfA));
}

TEST_F(McastRequest, AnyDescriptorIsHandedStraightToTheSystem) {
  using Op = std::function<int(int)>;
  const std::pair<const char *, Op> ops[] = {
      {"join", [](int sd) { return veskJoinMcast(sd, kGroup); }},
      {"leave", [](int sd) { return veskLeaveMcast(sd, kGroup); }},
      {"out", [](int sd) { return veskSetIfMcastOut(sd, kIfA); }},
      {"ttl", [](int sd) { return veskSetMcastTtl(sd, 4); }},
      {"loop", [](int sd) { return veskSetMcastLoop(sd, 0); }},
  };
  for (int sd : {-1, 19, 20, 25, 1023, 1 << 20}) {
    for (const auto &[name, op] : ops) {
      vt::reset();
      vt::failNext(vt::Call::setsockopt, kInjected);
      EXPECT_EQ(op(sd), -kInjected) << name << " on " << sd;
      auto log = vt::sockoptLog();
      ASSERT_EQ(log.size(), 1u) << name << " on " << sd;
      EXPECT_EQ(log[0].fd, sd) << name;
    }
  }
}

// Time-to-live and loopback are one int option each, with the value as
// given; neither touches the join interface.
TEST_F(McastRequest, TtlAndLoopAreOneIntOptionEach) {
  veskSetIfMcastInp(kIfA);
  EXPECT_EQ(veskSetMcastTtl(kNotOpen, 200), -kInjected);
  EXPECT_EQ(veskSetMcastLoop(kNotOpen, 0), -kInjected);
  EXPECT_EQ(veskSetMcastLoop(kNotOpen, 1), -kInjected);
  auto log = vt::sockoptLog();
  ASSERT_EQ(log.size(), 3u);
  const std::pair<int, int> expected[] = {
      {IP_MULTICAST_TTL, 200}, {IP_MULTICAST_LOOP, 0}, {IP_MULTICAST_LOOP, 1}};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].fd, kNotOpen);
    EXPECT_EQ(log[i].level, IPPROTO_IP);
    EXPECT_EQ(log[i].name, expected[i].first);
    ASSERT_EQ(log[i].value.size(), sizeof(int));
    int value;
    std::memcpy(&value, log[i].value.data(), sizeof value);
    EXPECT_EQ(value, expected[i].second);
  }
}

// A network namespace of the calling thread's own, with only loopback up;
// the thread goes back to its namespace on destruction.
class PrivateNetwork {
public:
  PrivateNetwork() {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("cannot make a network namespace (needs root): ") +
             std::strerror(errno);
      return;
    }
    entered_ = true;
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0 ||
        (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
         ::ioctl(s, SIOCSIFFLAGS, &ifr) != 0))
      why_ = std::string("cannot bring lo up: ") + std::strerror(errno);
    if (s >= 0)
      ::close(s);
  }
  ~PrivateNetwork() {
    if (entered_)
      ::setns(saved_, CLONE_NEWNET);
    if (saved_ >= 0)
      ::close(saved_);
  }
  PrivateNetwork(const PrivateNetwork &) = delete;
  PrivateNetwork &operator=(const PrivateNetwork &) = delete;
  const std::string &why() const { return why_; }

private:
  int saved_ = -1;
  bool entered_ = false;
  std::string why_;
};

class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// The real kernel answers, in a namespace of the test's own.
class McastKernel : public Multicast {
protected:
  void SetUp() override {
    Multicast::SetUp();
    if (!net_.why().empty())
      GTEST_SKIP() << net_.why();
  }
  PrivateNetwork net_;
};

// The first datagram on `sd` within two seconds, as text ("" if none).
std::string receiveText(int sd) {
  VeskPkt p = veskRecv(sd, 2000);
  if (p == nullptr)
    return "";
  std::string s(static_cast<const char *>(veskBufPtr(p)),
                static_cast<std::size_t>(veskPktLen(p)));
  veskFreePacket(p);
  return s;
}

// The test's own sender (not the library: these tests are about membership),
// sending group datagrams out through loopback.
class LoopbackSender {
public:
  LoopbackSender() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    in_addr lo{};
    lo.s_addr = kLoopback;
    ok_ = fd_.get() >= 0 && ::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF,
                                         &lo, sizeof lo) == 0;
  }
  bool ok() const { return ok_; }
  bool send(const std::string &s, uint32_t to, int port) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = to;
    dst.sin_port = htons(static_cast<uint16_t>(port));
    return ::sendto(fd_.get(), s.data(), s.size(), 0,
                    reinterpret_cast<sockaddr *>(&dst),
                    sizeof dst) == static_cast<ssize_t>(s.size());
  }

private:
  Fd fd_;
  bool ok_;
};

TEST_F(McastKernel, SystemRefusalsComeBackNegated) {
  struct Case {
    const char *what;
    uint32_t ifin; // join interface in force
    std::function<int(int sd)> op;
    int expected;
  };
  const Case cases[] = {
      {"join twice", kLoopback,
       [](int sd) {
         EXPECT_EQ(veskJoinMcast(sd, kGroup), 0);
         return veskJoinMcast(sd, kGroup);
       },
       -EADDRINUSE},
      {"leave a group not joined", kLoopback,
       [](int sd) { return veskLeaveMcast(sd, kGroup); }, -EADDRNOTAVAIL},
      {"join on an address of no interface", kNoIf,
       [](int sd) { return veskJoinMcast(sd, kGroup); }, -ENODEV},
      {"join with the system's choice and no group route", 0,
       [](int sd) { return veskJoinMcast(sd, kGroup); }, -ENODEV},
      {"join a unicast address", kLoopback,
       [](int sd) { return veskJoinMcast(sd, kIfA); }, -EINVAL},
      {"outgoing interface of no interface", kLoopback,
       [](int sd) { return veskSetIfMcastOut(sd, kNoIf); }, -EADDRNOTAVAIL},
  };
  for (const Case &c : cases) {
    veskSetIfMcastInp(c.ifin);
    int sd = veskSocket(0);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(c.op(sd), c.expected) << c.what;
    veskClose(sd);
  }
}

TEST_F(McastKernel, DescriptorsThatAreNoOpenSocketAreRefusedBySystem) {
  veskSetIfMcastInp(kLoopback);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  int closed = veskSocket(0);
  ASSERT_GE(closed, 0);
  ASSERT_EQ(veskClose(closed), 0); // below 20 and not open now
  const std::pair<int, int> cases[] = {
      {closed, -EBADF}, {kNotOpen, -EBADF}, {-1, -EBADF}, {r.get(), -ENOTSOCK}};
  for (auto [sd, expected] : cases) {
    EXPECT_EQ(veskJoinMcast(sd, kGroup), expected) << sd;
    EXPECT_EQ(veskLeaveMcast(sd, kGroup), expected) << sd;
    EXPECT_EQ(veskSetIfMcastOut(sd, kLoopback), expected) << sd;
    EXPECT_EQ(veskSetMcastTtl(sd, 1), expected) << sd;
    EXPECT_EQ(veskSetMcastLoop(sd, 0), expected) << sd;
  }
}

TEST_F(McastKernel, MemberReceivesTheGroupUntilItLeaves) {
  constexpr int kPort = 7401;
  veskSetIfMcastInp(kLoopback);
  int rx = veskSocket(kPort);
  ASSERT_GE(rx, 0);
  ASSERT_EQ(veskJoinMcast(rx, kGroup), 0);
  LoopbackSender tx;
  ASSERT_TRUE(tx.ok());

  ASSERT_TRUE(tx.send("to the group", kGroup, kPort));
  EXPECT_EQ(receiveText(rx), "to the group");

  ASSERT_EQ(veskLeaveMcast(rx, kGroup), 0);
  ASSERT_TRUE(tx.send("after leaving", kGroup, kPort));
  // A unicast fence behind it: the first thing to arrive must be the fence.
  ASSERT_TRUE(tx.send("fence", kLoopback, kPort));
  EXPECT_EQ(receiveText(rx), "fence");
  veskClose(rx);
}

TEST_F(McastKernel, ForeignDescriptorAbove19JoinsAndLeaves) {
  constexpr int kPort = 7402, kHigh = 25;
  {
    Fd raw(::socket(AF_INET, SOCK_DGRAM, 0)); // not made by veskSocket
    ASSERT_GE(raw.get(), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kPort);
    ASSERT_EQ(::bind(raw.get(), reinterpret_cast<sockaddr *>(&at), sizeof at),
              0);
    ASSERT_EQ(::dup2(raw.get(), kHigh), kHigh);
  }
  Fd high(kHigh);
  veskSetIfMcastInp(kLoopback);
  ASSERT_EQ(veskJoinMcast(kHigh, kGroup), 0);
  if (vt::available(vt::Call::setsockopt)) {
    auto log = vt::sockoptLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].fd, kHigh);
  }
  LoopbackSender tx;
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx.send("to 25", kGroup, kPort));
  EXPECT_EQ(receiveText(kHigh), "to 25");

  EXPECT_EQ(veskSetIfMcastOut(kHigh, kLoopback), 0);
  EXPECT_EQ(veskLeaveMcast(kHigh, kGroup), 0);
  EXPECT_EQ(veskLeaveMcast(kHigh, kGroup), -EADDRNOTAVAIL);
}

int ipOption(int sd, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(sd, IPPROTO_IP, name, &value, &len) != 0)
    return -errno;
  return value;
}

// What the calls set is what the system reports, on plain and shared
// endpoints alike; a new endpoint has the system's one hop and loopback.
TEST_F(McastKernel, TtlAndLoopReadBack) {
  for (int shared : {0, 1}) {
    SCOPED_TRACE(shared ? "shared" : "plain");
    int sd = shared ? veskSocketShared(0) : veskSocket(0);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(ipOption(sd, IP_MULTICAST_TTL), 1);
    EXPECT_EQ(ipOption(sd, IP_MULTICAST_LOOP), 1);
    for (int ttl : {0, 2, 64, 255, 1}) {
      EXPECT_EQ(veskSetMcastTtl(sd, ttl), 0);
      EXPECT_EQ(ipOption(sd, IP_MULTICAST_TTL), ttl);
    }
    for (int on : {0, 1, 0}) {
      EXPECT_EQ(veskSetMcastLoop(sd, on), 0);
      EXPECT_EQ(ipOption(sd, IP_MULTICAST_LOOP), on);
    }
    veskClose(sd);
  }
}

// Values out of range are refused before the system sees them (which would
// take -1 as its default, and any loop value as on), also on a descriptor
// that is not open, and leave the endpoint as it was.
TEST_F(McastKernel, TtlAndLoopOutOfRangeAreRefusedFirst) {
  int sd = veskSocket(0);
  ASSERT_GE(sd, 0);
  ASSERT_EQ(veskSetMcastTtl(sd, 9), 0);
  ASSERT_EQ(veskSetMcastLoop(sd, 0), 0);
  const long before = vt::calls(vt::Call::setsockopt);
  for (int ttl : {-1, 256, 1000, INT_MIN, INT_MAX}) {
    EXPECT_EQ(veskSetMcastTtl(sd, ttl), -EINVAL) << ttl;
    EXPECT_EQ(veskSetMcastTtl(kNotOpen, ttl), -EINVAL) << ttl;
  }
  for (int on : {-1, 2, 255, INT_MIN, INT_MAX}) {
    EXPECT_EQ(veskSetMcastLoop(sd, on), -EINVAL) << on;
    EXPECT_EQ(veskSetMcastLoop(kNotOpen, on), -EINVAL) << on;
  }
  if (vt::available(vt::Call::setsockopt)) {
    EXPECT_EQ(vt::calls(vt::Call::setsockopt), before) << "reached the system";
  }
  EXPECT_EQ(ipOption(sd, IP_MULTICAST_TTL), 9);
  EXPECT_EQ(ipOption(sd, IP_MULTICAST_LOOP), 0);
  veskClose(sd);
}

// One process, two members of a group on one port, one of them sending
// through an interface that delivers nothing of its own (vt0): its group
// datagrams come back to both members while its loopback is on, to neither
// while it is off. (On lo they would come back anyway: lo delivers what it
// sends.)
TEST(McastLoopback, MembersInTheSendingProcessGetItsDatagramsOnlyWithLoopOn) {
  VT_IN_NETNS([]() -> std::string {
    if (std::string why = vt::netns::addBroadcastInterface(); !why.empty())
      vt::netns::skip(why);
    constexpr int kPort = 7405;
    const uint32_t vt0 = htonl(0xC6120001); // 198.18.0.1, vt0's address
    veskSetIfMcastInp(vt0);
    int tx = veskSocketShared(kPort), other = veskSocketShared(kPort);
    NS_CHECK(tx >= 0 && other >= 0, "endpoints");
    NS_CHECK(veskJoinMcast(tx, kGroup) == 0 &&
                 veskJoinMcast(other, kGroup) == 0,
             "joins");
    NS_CHECK(veskSetIfMcastOut(tx, vt0) == 0, "way out");
    struct Step {
      const char *text;
      int loop; // -1: as the endpoint came
    };
    for (Step step : {Step{"default", -1}, Step{"off", 0}, Step{"on", 1},
                      Step{"off-again", 0}, Step{"last", 1}}) {
      if (step.loop >= 0)
        NS_CHECK(veskSetMcastLoop(tx, step.loop) == 0, step.text);
      NS_CHECK(veskSendTo(tx, step.text,
                          static_cast<int>(std::strlen(step.text)), kGroup,
                          kPort) > 0,
               step.text);
    }
    for (int sd : {tx, other}) {
      std::vector<std::string> got;
      for (int i = 0; i < 3; ++i)
        got.push_back(receiveText(sd));
      NS_CHECK((got == std::vector<std::string>{"default", "on", "last"}),
               "what came back: " + got[0] + ", " + got[1] + ", " + got[2]);
    }
    veskClose(tx);
    veskClose(other);
    veskSetIfMcastInp(0);
    return "";
  });
}

// What arrives on `sd` up to the datagram `fence`, which is left out;
// "(no fence)" ends the list when a wait of two seconds passes first.
std::vector<std::string> arrivalsBefore(int sd, const std::string &fence) {
  std::vector<std::string> got;
  for (int i = 0; i < 1000; ++i) {
    std::string s = receiveText(sd);
    if (s == fence)
      return got;
    got.push_back(s.empty() ? "(no fence)" : s);
    if (s.empty())
      break;
  }
  return got;
}

// A plain endpoint that never joined a group gets none of its datagrams,
// though another socket of the host joined it on the interface (the system
// would hand them to every socket on the port): a socket the library did
// not make, bound to no port, or another endpoint of the library on another
// port. A member on the port still gets every one.
TEST_F(McastKernel, PlainEndpointGetsNoneOfAGroupOnlyOthersJoined) {
  constexpr int kPort = 7404;
  veskSetIfMcastInp(kLoopback);
  LoopbackSender tx;
  ASSERT_TRUE(tx.ok());
  Fd foreign(::socket(AF_INET, SOCK_DGRAM, 0));
  int elsewhere = veskSocket(0);
  ASSERT_GE(elsewhere, 0);
  for (auto [what, other] :
       {std::pair{"a socket on no port", foreign.get()},
        std::pair{"an endpoint on another port", elsewhere}}) {
    SCOPED_TRACE(what);
    int rx = veskSocket(kPort);
    ASSERT_GE(rx, 0);
    ASSERT_EQ(veskJoinMcast(other, kGroup), 0);
    for (const char *text : {"one", "two", "three"})
      ASSERT_TRUE(tx.send(text, kGroup, kPort));
    ASSERT_TRUE(tx.send("fence", kLoopback, kPort));
    EXPECT_EQ(arrivalsBefore(rx, "fence"), std::vector<std::string>{});

    ASSERT_EQ(veskJoinMcast(rx, kGroup), 0);
    ASSERT_TRUE(tx.send("member", kGroup, kPort));
    EXPECT_EQ(receiveText(rx), "member");
    ASSERT_EQ(veskLeaveMcast(other, kGroup), 0);
    veskClose(rx);
  }
  veskClose(elsewhere);
}

// One thread flips the join interface between two addresses while another
// joins and leaves: every request carries one of the two whole, never a mix
// of their bytes. Under the thread sanitizer, which has no capture, the run
// itself shows that the shared word is accessed without a data race.
TEST_F(McastKernel, JoinRacingAChangeOfInterfaceUsesOneOfTheTwo) {
  constexpr int kRounds = 2000;
  const uint32_t a = kLoopback, b = kIfB; // every byte differs
  int sd = veskSocket(0);
  ASSERT_GE(sd, 0);
  veskSetIfMcastInp(a);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (long i = 0; i < 50'000'000 && !stop.load(); ++i)
      veskSetIfMcastInp(i % 2 == 0 ? a : b);
  });
  for (int i = 0; i < kRounds; ++i) {
    veskJoinMcast(sd, kGroup); // results vary with the address in force
    veskLeaveMcast(sd, kGroup);
  }
  stop = true;
  flipper.join();
  veskClose(sd);

  if (!vt::available(vt::Call::setsockopt))
    return;
  auto log = vt::sockoptLog();
  // SO_BROADCAST, IP_PKTINFO and IP_MULTICAST_ALL of veskSocket come first.
  ASSERT_EQ(log.size(), 3u + 2u * kRounds);
  int withA = 0, withB = 0;
  for (std::size_t i = 3; i < log.size(); ++i) {
    Request q = decode(log[i]);
    ASSERT_TRUE(q.ifaddr == a || q.ifaddr == b)
        << "request " << i << " carries " << text(q.ifaddr);
    EXPECT_EQ(q.group, kGroup);
    EXPECT_EQ(q.ifindex, 0);
    (q.ifaddr == a ? withA : withB)++;
  }
  std::printf("requests with %s: %d, with %s: %d\n", text(a).c_str(), withA,
              text(b).c_str(), withB);
}

} // namespace
