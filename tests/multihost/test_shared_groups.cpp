// SPDX-License-Identifier: MIT
// Shared endpoints (veskSocketShared) on one port get the datagrams of the
// groups each of them joined and no others, without losing any of their
// own, however the senders' flows fall on the sharers: a member gets every
// datagram of its group, a sharer that joined nothing gets none, and
// broadcast and unicast reach them as before. Also for coalescing
// endpoints, for datagrams of every length and content, and while joins
// and leaves change, on one interface or several.
//
// "Did not arrive" is shown with a fence: a datagram that the same sender
// sends after the one in question along the same path, to the same
// endpoint.
#include "agent.h"
#include "bed_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using netbed::Agent;
using netbed::dotted;
using netbed::parseAddress;

namespace {

constexpr auto kArrival = 3000ms; // generous; arrival takes microseconds

std::string cmd(const std::string &verb, uint32_t addr) {
  return verb + " " + dotted(addr);
}

std::string sendto(uint32_t to, int port, const std::string &text) {
  return cmd("sendto", to) + " " + std::to_string(port) + " " + text;
}

// The payloads an agent received so far that start with `prefix`, in order.
std::vector<std::string> texts(Agent &agent, const std::string &prefix) {
  std::vector<std::string> out;
  for (const netbed::Datagram &d : agent.received())
    if (d.text.rfind(prefix, 0) == 0)
      out.push_back(d.text);
  return out;
}

std::vector<std::string> numbered(const std::string &prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i));
  return out;
}

// Senders on `host`, each an endpoint of its own (a flow of its own), each
// sending its group datagrams out of the host's first interface.
std::vector<std::unique_ptr<Agent>> senders(netbed::Host &host, int n) {
  std::vector<std::unique_ptr<Agent>> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(std::make_unique<Agent>(host));
    if (out.back()->call("socket 0") < 0 ||
        out.back()->call(cmd("ifout", host.address())) != 0)
      throw std::runtime_error("sender endpoint");
  }
  return out;
}

} // namespace

using SharedGroups = BedTest;

// Three programs of host A share port 7300: X joined 239.1.2.3, Y joined
// 239.9.9.9, Z joined nothing. Twelve senders on host B (twelve flows, so
// that a loss to the system's choice of a sharer by flow would show) send
// to both groups, then unicast to the port, then a subnet broadcast each.
// X gets every datagram of its group in order and none of Y's, Y the other
// way round, Z none of either; every unicast datagram reaches exactly one
// of them and every broadcast all three.
TEST_F(SharedGroups, EachSharerGetsAllOfItsGroupsAndNoneOfTheOthers) {
  constexpr int kEach = 36, kSenders = 12, kPort = 7300;
  const uint32_t g1 = parseAddress("239.1.2.3"), g9 = parseAddress("239.9.9.9");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  Agent X(a), Y(a), Z(a);
  for (Agent *agent : {&X, &Y, &Z}) {
    ASSERT_EQ(agent->call(cmd("ifin", a.address())), 0);
    ASSERT_GE(agent->call("shared " + std::to_string(kPort)), 0);
  }
  ASSERT_EQ(X.call(cmd("join", g1)), 0);
  ASSERT_EQ(Y.call(cmd("join", g9)), 0);
  auto from = senders(b, kSenders);

  for (int i = 0; i < kEach; ++i) {
    Agent &s = *from[static_cast<std::size_t>(i % kSenders)];
    for (auto [group, name] : {std::pair{g1, "g1-"}, std::pair{g9, "g9-"}}) {
      const std::string text = name + std::to_string(i);
      ASSERT_EQ(s.call(sendto(group, kPort, text)),
                static_cast<int>(text.size()));
    }
  }
  for (int i = 0; i < kEach; ++i) {
    const std::string text = "u-" + std::to_string(i);
    ASSERT_EQ(from[static_cast<std::size_t>(i % kSenders)]->call(
                  sendto(a.address(), kPort, text)),
              static_cast<int>(text.size()));
  }
  const uint32_t bcast = parseAddress("198.18.0.255");
  for (int i = 0; i < kSenders; ++i) {
    const std::string text = "bcast-" + std::to_string(i);
    ASSERT_EQ(
        from[static_cast<std::size_t>(i)]->call(sendto(bcast, kPort, text)),
        static_cast<int>(text.size()));
  }
  for (Agent *agent : {&X, &Y, &Z})
    for (int i = 0; i < kSenders; ++i)
      ASSERT_TRUE(agent->waitFor("bcast-" + std::to_string(i), kArrival))
          << "a sharer missed a broadcast";

  EXPECT_EQ(texts(X, "g1-"), numbered("g1-", kEach)) << "X, of its group";
  EXPECT_EQ(texts(Y, "g9-"), numbered("g9-", kEach)) << "Y, of its group";
  EXPECT_TRUE(texts(X, "g9-").empty()) << "X got Y's group";
  EXPECT_TRUE(texts(Y, "g1-").empty()) << "Y got X's group";
  EXPECT_TRUE(texts(Z, "g").empty()) << "Z joined nothing";
  std::vector<std::string> unicast;
  for (Agent *agent : {&X, &Y, &Z})
    for (const std::string &t : texts(*agent, "u-"))
      unicast.push_back(t);
  std::vector<std::string> want = numbered("u-", kEach);
  std::sort(unicast.begin(), unicast.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(unicast, want) << "each unicast datagram reaches one sharer";
}

// X shares port 7320 with Y (a member of another group) and joins group g
// on both of host A's interfaces, while another program of A keeps g
// joined on eth0, so g's datagrams reach the port whatever X does. Leaving
// g on one interface keeps it; leaving it on the other drops it. A leave
// of a group not joined is the system's refusal and changes nothing, and
// a new endpoint on X's number starts with no groups.
TEST_F(SharedGroups, GroupStaysUntilLeftOnEveryInterfaceJoined) {
  constexpr int kPort = 7320;
  const uint32_t g = parseAddress("239.3.3.3"),
                 keep = parseAddress("239.3.3.4"),
                 other = parseAddress("239.3.3.5"),
                 never = parseAddress("239.3.3.6");
  netbed::Segment &lan1 = bed->addSegment("lan1");
  netbed::Segment &lan2 = bed->addSegment("lan2");
  netbed::Host &a = host("A", lan1, "198.18.1.1/24");
  bed->link(a, lan2, "198.18.2.1/24");
  netbed::Host &b = host("B", lan1, "198.18.1.2/24");
  const uint32_t if1 = a.address(0), if2 = a.address(1);
  Agent X(a), Y(a), bystander(a);
  ASSERT_EQ(bystander.call(cmd("ifin", if1)), 0);
  ASSERT_GE(bystander.call("socket 7321"), 0);
  ASSERT_EQ(bystander.call(cmd("join", g)), 0);
  ASSERT_EQ(Y.call(cmd("ifin", if1)), 0);
  ASSERT_GE(Y.call("shared " + std::to_string(kPort)), 0);
  ASSERT_EQ(Y.call(cmd("join", other)), 0);
  ASSERT_GE(X.call("shared " + std::to_string(kPort)), 0);
  ASSERT_EQ(X.call(cmd("ifin", if1)), 0);
  ASSERT_EQ(X.call(cmd("join", keep)), 0);
  ASSERT_EQ(X.call(cmd("join", g)), 0);
  ASSERT_EQ(X.call(cmd("ifin", if2)), 0);
  ASSERT_EQ(X.call(cmd("join", g)), 0);
  Agent sender(b);
  ASSERT_GE(sender.call("socket 0"), 0);
  ASSERT_EQ(sender.call(cmd("ifout", b.address())), 0);

  int round = 0;
  // Sends one datagram to g, then a fence to `keep`; whether X got the
  // first.
  auto xGetsG = [&]() -> bool {
    const std::string text = "g-" + std::to_string(round),
                      fence = "keep-" + std::to_string(round);
    ++round;
    if (sender.call(sendto(g, kPort, text)) != static_cast<int>(text.size()) ||
        sender.call(sendto(keep, kPort, fence)) !=
            static_cast<int>(fence.size()))
      throw std::runtime_error("send");
    if (!X.waitFor(fence, kArrival))
      throw std::runtime_error(fence + " did not reach X");
    return X.saw(text);
  };

  EXPECT_TRUE(xGetsG()) << "joined on both interfaces";
  ASSERT_EQ(X.call("leave " + dotted(g)), 0) << "on eth1, the one set";
  EXPECT_TRUE(xGetsG()) << "still joined on eth0";
  EXPECT_EQ(X.call("leave " + dotted(g)), -EADDRNOTAVAIL) << "left there";
  EXPECT_EQ(X.call("leave " + dotted(never)), -EADDRNOTAVAIL);
  EXPECT_TRUE(xGetsG()) << "refused leaves change nothing";
  ASSERT_EQ(X.call(cmd("ifin", if1)), 0);
  ASSERT_EQ(X.call("leave " + dotted(g)), 0);
  EXPECT_FALSE(xGetsG()) << "left on every interface";
  EXPECT_EQ(X.call("leave " + dotted(g)), -EADDRNOTAVAIL);
  ASSERT_EQ(X.call(cmd("join", g)), 0);
  EXPECT_TRUE(xGetsG()) << "joined again";

  // A new endpoint on the number starts without X's groups.
  ASSERT_EQ(X.call("close"), 0);
  ASSERT_GE(X.call("shared " + std::to_string(kPort)), 0);
  ASSERT_EQ(X.call(cmd("join", keep)), 0);
  EXPECT_FALSE(xGetsG()) << "the closed endpoint's group";
  for (const netbed::Datagram &d : Y.received())
    EXPECT_EQ(d.text.rfind("g-", 0), std::string::npos) << d.text;
}

namespace {

// The test's own sender, not the library: `count` datagrams of random
// length (0 to 1472) and random bytes to `group`, every third with an IP
// option (record route) so that the IP header is longer; then "done".
int forger(netbed::Channel &ch, uint32_t iface, uint32_t group, int port,
           int count, unsigned seed) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  in_addr out{};
  out.s_addr = iface;
  if (fd < 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0)
    return 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = group;
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::mt19937 rng(seed);
  const unsigned char recordRoute[8] = {7, 7, 4, 0, 0, 0, 0, 1}; // RR + EOL
  for (int i = 0; i < count; ++i) {
    const bool options = i % 3 == 2;
    if (::setsockopt(fd, IPPROTO_IP, IP_OPTIONS,
                     options ? recordRoute : nullptr,
                     options ? sizeof recordRoute : 0) != 0)
      return 2;
    std::vector<unsigned char> payload(rng() % 1473);
    for (unsigned char &c : payload)
      c = static_cast<unsigned char>(rng());
    if (::sendto(fd, payload.data(), payload.size(), 0,
                 reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
      return 3;
  }
  ::close(fd);
  ch.send("done");
  return 0;
}

} // namespace

// Datagrams to a group with any content and length, some with IP options,
// reach the sharer that joined the group, every one, and not the sharer
// that did not.
TEST_F(SharedGroups, ForgedGroupDatagramsReachOnlyTheMember) {
  constexpr int kPort = 7330, kCount = 150;
  const uint32_t group = parseAddress("239.4.4.4");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  Agent member(a), stranger(a);
  for (Agent *agent : {&member, &stranger}) {
    ASSERT_EQ(agent->call(cmd("ifin", a.address())), 0);
    ASSERT_GE(agent->call("shared " + std::to_string(kPort)), 0);
  }
  ASSERT_EQ(member.call(cmd("join", group)), 0);
  const uint32_t bAddr = b.address();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  netbed::Process forge = b.spawn([&](netbed::Channel &ch) {
    return forger(ch, bAddr, group, kPort, kCount, seed);
  });
  ASSERT_TRUE(forge.expect("done", 10000ms));
  EXPECT_EQ(forge.wait(5000ms), 0);
  Agent sender(b);
  ASSERT_GE(sender.call("socket 0"), 0);
  ASSERT_EQ(sender.call(sendto(parseAddress("198.18.0.255"), kPort, "fence")),
            5);
  for (Agent *agent : {&member, &stranger})
    ASSERT_TRUE(agent->waitFor("fence", kArrival));
  EXPECT_EQ(member.received().size(), static_cast<std::size_t>(kCount) + 1)
      << "every forged datagram and the fence";
  EXPECT_EQ(stranger.received().size(), 1u) << "the fence alone";
}

// Coalescing sharers: a sender on host B sends a segmented burst to each
// of two groups, which host A may receive as one lump each. Every sharer
// gets each datagram of its own group once, in order, and nothing of the
// other group.
TEST_F(SharedGroups, CoalescingSharersGetOnlyTheirGroups) {
  constexpr int kPort = 7340, kBurst = 32;
  const uint32_t g1 = parseAddress("239.5.5.1"), g2 = parseAddress("239.5.5.2");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  Agent X(a), Y(a), Z(a);
  for (Agent *agent : {&X, &Y, &Z}) {
    ASSERT_EQ(agent->call(cmd("ifin", a.address())), 0);
    ASSERT_GE(agent->call("shared " + std::to_string(kPort)), 0);
    ASSERT_EQ(agent->call("coalesce 1"), 0);
  }
  ASSERT_EQ(X.call(cmd("join", g1)), 0);
  ASSERT_EQ(Y.call(cmd("join", g2)), 0);
  Agent sender(b);
  ASSERT_GE(sender.call("socket 0"), 0);
  ASSERT_EQ(sender.call(cmd("ifout", b.address())), 0);
  for (auto [group, name] : {std::pair{g1, "one"}, std::pair{g2, "two"}}) {
    ASSERT_EQ(sender.call(cmd("connect", group) + " " + std::to_string(kPort)),
              0);
    ASSERT_EQ(sender.call("burst " + std::to_string(kBurst) + " " + name),
              kBurst);
  }
  ASSERT_EQ(sender.call(sendto(parseAddress("198.18.0.255"), kPort, "fence")),
            5);
  for (Agent *agent : {&X, &Y, &Z})
    ASSERT_TRUE(agent->waitFor("fence", kArrival));
  std::vector<std::string> ones, twos;
  for (int i = 0; i < kBurst; ++i) {
    char n[12];
    std::snprintf(n, sizeof n, "%02d", i);
    ones.push_back(std::string("one-") + n);
    twos.push_back(std::string("two-") + n);
  }
  EXPECT_EQ(texts(X, "one-"), ones);
  EXPECT_EQ(texts(Y, "two-"), twos);
  EXPECT_TRUE(texts(X, "two-").empty());
  EXPECT_TRUE(texts(Y, "one-").empty());
  EXPECT_TRUE(texts(Z, "one-").empty() && texts(Z, "two-").empty());
}

// A shared endpoint keeps at most 64 groups: with the system's own limit
// raised above that, the 65th join is refused with -ENOBUFS before the
// system sees it (a leave of it finds no membership), and a leave makes
// room again. A plain endpoint has no such bound.
TEST_F(SharedGroups, SharedEndpointJoinsAreBounded) {
  constexpr int kBound = 64;
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  ASSERT_TRUE(
      a.exec({"sh", "-c", "echo 200 > /proc/sys/net/ipv4/igmp_max_memberships"})
          .ok());
  auto group = [](int i) {
    return "239.6." + std::to_string(i / 200) + "." +
           std::to_string(i % 200 + 1);
  };
  Agent shared(a), plain(a);
  ASSERT_GE(shared.call("shared 7350"), 0);
  ASSERT_GE(plain.call("socket 7351"), 0);
  for (Agent *agent : {&shared, &plain})
    ASSERT_EQ(agent->call(cmd("ifin", a.address())), 0);
  for (int i = 0; i < kBound; ++i)
    ASSERT_EQ(shared.call("join " + group(i)), 0) << group(i);
  EXPECT_EQ(shared.call("join " + group(kBound)), -ENOBUFS);
  EXPECT_EQ(shared.call("leave " + group(kBound)), -EADDRNOTAVAIL)
      << "the refused join never reached the system";
  ASSERT_EQ(shared.call("leave " + group(0)), 0);
  EXPECT_EQ(shared.call("join " + group(kBound)), 0) << "room again";
  for (int i = 0; i <= kBound; ++i)
    ASSERT_EQ(plain.call("join " + group(i)), 0) << group(i);
}
