// SPDX-License-Identifier: MIT
// Broadcast and multicast between hosts of the bed: every host is a program
// of its own (an agent) in a network namespace of its own.
//
// "Did not arrive" is shown with a fence: after the datagram in question the
// same sender sends a unicast datagram along the same path; once the fence
// has arrived, the earlier datagram would have arrived before it.
#include "agent.h"
#include "bed_fixture.h"

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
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

// Sends a fence from `from` to `to` at address `addr`, port `port`, and
// waits for it, so that whatever `from` sent to `to` before has arrived.
void fence(Agent &from, Agent &to, uint32_t addr, int port,
           const std::string &name) {
  ASSERT_EQ(from.call("sendto " + dotted(addr) + " " + std::to_string(port) +
                      " " + name),
            static_cast<int>(name.size()));
  ASSERT_TRUE(to.waitFor(name, kArrival)) << name << " did not arrive";
}

} // namespace

using GroupExchange = BedTest;

TEST_F(GroupExchange, BroadcastDefaultDestinationReachesEveryHostOfTheSubnet) {
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  netbed::Host &c = host("C", lan, "198.18.0.3/24");
  ASSERT_EQ(a.interfaces()[0].broadcast, parseAddress("198.18.0.255"));
  Agent A(a), B(b), C(c);
  for (Agent *peer : {&B, &C}) {
    ASSERT_GE(peer->call("socket 7001"), 0);
    ASSERT_EQ(peer->call("echo 1"), 0);
  }
  // An explicit port: the group connect dissolves the association, which
  // would release a port the system chose.
  ASSERT_GE(A.call("socket 7002"), 0);
  ASSERT_EQ(A.call("connect 198.18.0.255 7001"), 0);
  ASSERT_EQ(A.call("send hello subnet"), 12);

  for (Agent *peer : {&B, &C}) {
    auto got = peer->waitFor("hello subnet", kArrival);
    ASSERT_TRUE(got) << peer->host().name() << " got no broadcast";
    EXPECT_EQ(got->from, a.address());
    EXPECT_EQ(got->port, 7002);
  }
  // A stays unconnected: the answers of both hosts reach it.
  EXPECT_TRUE(A.waitFor("hello subnet", kArrival, b.address()));
  EXPECT_TRUE(A.waitFor("hello subnet", kArrival, c.address()));
}

TEST_F(GroupExchange, OnlyMembersReceiveAndLeavingEndsIt) {
  const uint32_t group = parseAddress("239.255.18.1");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  netbed::Host &c = host("C", lan, "198.18.0.3/24");
  Agent A(a), B(b), C(c);

  ASSERT_EQ(B.call(cmd("ifin", b.address())), 0);
  ASSERT_GE(B.call("socket 7101"), 0);
  ASSERT_EQ(B.call(cmd("join", group)), 0);
  ASSERT_EQ(B.call("echo 1"), 0);
  ASSERT_GE(C.call("socket 7101"), 0); // same port, no membership
  ASSERT_EQ(C.call("echo 1"), 0);

  ASSERT_GE(A.call("socket 7102"), 0);
  ASSERT_EQ(A.call(cmd("ifout", a.address())), 0);
  ASSERT_EQ(A.call(cmd("connect", group) + " 7101"), 0);
  ASSERT_EQ(A.call("send member-only"), 11);

  auto got = B.waitFor("member-only", kArrival);
  ASSERT_TRUE(got) << "the member got nothing";
  EXPECT_EQ(got->from, a.address());
  // B's answer, through veskReturnPacket, reaches the unconnected sender.
  auto answer = A.waitFor("member-only", kArrival, b.address());
  ASSERT_TRUE(answer) << "the member's answer did not arrive";
  EXPECT_EQ(answer->port, 7101);

  fence(A, C, c.address(), 7101, "fence-c1");
  EXPECT_FALSE(C.saw("member-only")) << "a non-member received the group";

  ASSERT_EQ(B.call(cmd("leave", group)), 0);
  EXPECT_EQ(B.call(cmd("leave", group)), -EADDRNOTAVAIL);
  ASSERT_EQ(A.call("send after-leave"), 11);
  fence(A, B, b.address(), 7101, "fence-b2");
  fence(A, C, c.address(), 7101, "fence-c2");
  EXPECT_FALSE(B.saw("after-leave")) << "received after leaving";
  EXPECT_FALSE(C.saw("after-leave"));
}

// Two segments, 198.18.1.0/24 and 198.18.2.0/24. The sender S and the
// receivers R1, R2 sit on both; O1 and O2 each on one, to show on which
// segment a datagram appeared. R1 joins on its first-subnet address, R2 on
// its second-subnet one.
TEST_F(GroupExchange, JoinAndSendFollowTheChosenInterface) {
  const uint32_t group = parseAddress("239.255.18.2");
  netbed::Segment &one = bed->addSegment("one");
  netbed::Segment &two = bed->addSegment("two");
  netbed::Host &s = bed->addHost("S");
  bed->link(s, one, "198.18.1.1/24");
  bed->link(s, two, "198.18.2.1/24");
  netbed::Host &r1 = bed->addHost("R1");
  bed->link(r1, one, "198.18.1.2/24");
  bed->link(r1, two, "198.18.2.2/24");
  netbed::Host &r2 = bed->addHost("R2");
  bed->link(r2, one, "198.18.1.3/24");
  bed->link(r2, two, "198.18.2.3/24");
  netbed::Host &o1 = host("O1", one, "198.18.1.4/24");
  netbed::Host &o2 = host("O2", two, "198.18.2.4/24");

  Agent S(s), R1(r1), R2(r2), O1(o1), O2(o2);
  struct Member {
    Agent &agent;
    uint32_t joinOn;
    const char *expected;   // the datagram it must receive
    const char *unexpected; // the one it must not
  };
  Member members[] = {
      {R1, r1.address(0), "on-one", "on-two"},
      {R2, r2.address(1), "on-two", "on-one"},
      {O1, o1.address(0), "on-one", "on-two"},
      {O2, o2.address(0), "on-two", "on-one"},
  };
  for (Member &m : members) {
    ASSERT_EQ(m.agent.call(cmd("ifin", m.joinOn)), 0);
    ASSERT_GE(m.agent.call("socket 7201"), 0);
    ASSERT_EQ(m.agent.call(cmd("join", group)), 0);
  }

  ASSERT_GE(S.call("socket 7202"), 0);
  ASSERT_EQ(S.call(cmd("connect", group) + " 7201"), 0);
  ASSERT_EQ(S.call(cmd("ifout", s.address(1))), 0);
  ASSERT_EQ(S.call("send on-two"), 6);
  ASSERT_EQ(S.call(cmd("ifout", s.address(0))), 0);
  ASSERT_EQ(S.call("send on-one"), 6);

  for (Member &m : members) {
    const netbed::Host &h = m.agent.host();
    auto got = m.agent.waitFor(m.expected, kArrival);
    ASSERT_TRUE(got) << h.name() << " did not get " << m.expected;
    EXPECT_EQ(got->from,
              std::string(m.expected) == "on-one" ? s.address(0) : s.address(1))
        << "left on the wrong subnet";
    for (std::size_t i = 0; i < h.interfaces().size(); ++i)
      fence(S, m.agent, h.address(i), 7201,
            "fence-" + h.name() + "-" + std::to_string(i));
    EXPECT_FALSE(m.agent.saw(m.unexpected))
        << h.name() << " got " << m.unexpected;
  }
}

// Three programs on host A share one port: each gets its own copy of every
// group datagram and every subnet broadcast that host B sends, while each of
// B's unicast senders reaches exactly one of them, every datagram once.
TEST_F(GroupExchange, SharersOfAPortEachGetTheGroupWhileUnicastReachesOne) {
  const uint32_t group = parseAddress("239.255.18.3");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  Agent A1(a), A2(a), A3(a);
  Agent *sharers[] = {&A1, &A2, &A3};
  for (Agent *s : sharers) {
    ASSERT_EQ(s->call(cmd("ifin", a.address())), 0);
    ASSERT_GE(s->call("shared 7301"), 0);
    ASSERT_EQ(s->call(cmd("join", group)), 0);
  }
  Agent plain(a);
  EXPECT_EQ(plain.call("socket 7301"), -EADDRINUSE)
      << "an endpoint that does not share took the shared port";

  constexpr int kSenders = 4;
  std::vector<std::unique_ptr<Agent>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<Agent>(b));
    ASSERT_GE(senders.back()->call("socket 0"), 0);
  }
  Agent &first = *senders.front();
  ASSERT_EQ(first.call(cmd("ifout", b.address())), 0);
  const std::vector<std::string> toAll = {"group-1", "group-2", "bcast-1",
                                          "bcast-2"};
  for (const std::string &text : toAll) {
    uint32_t to =
        text.rfind("group", 0) == 0 ? group : parseAddress("198.18.0.255");
    ASSERT_EQ(first.call(cmd("sendto", to) + " 7301 " + text),
              static_cast<int>(text.size()));
  }
  for (Agent *s : sharers)
    for (const std::string &text : toAll)
      EXPECT_TRUE(s->waitFor(text, kArrival)) << "a sharer missed " << text;

  for (int i = 0; i < kSenders; ++i)
    for (int n = 1; n <= 2; ++n) {
      std::string text =
          "unicast-" + std::to_string(i) + "-" + std::to_string(n);
      ASSERT_EQ(senders[static_cast<std::size_t>(i)]->call(
                    cmd("sendto", a.address()) + " 7301 " + text),
                static_cast<int>(text.size()));
    }
  // Until all eight have arrived somewhere (bounded), then a moment more
  // for a copy that should not come.
  auto unicastSeen = [&] {
    int seen = 0;
    for (Agent *s : sharers)
      for (const netbed::Datagram &d : s->received())
        seen += d.text.rfind("unicast-", 0) == 0 ? 1 : 0;
    return seen;
  };
  for (int i = 0; i < 300 && unicastSeen() < 2 * kSenders; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(unicastSeen(), 2 * kSenders) << "lost or duplicated";
  for (int i = 0; i < kSenders; ++i) {
    const std::string prefix = "unicast-" + std::to_string(i) + "-";
    int holders = 0;
    for (Agent *s : sharers) {
      int here = 0;
      for (const netbed::Datagram &d : s->received())
        here += d.text.rfind(prefix, 0) == 0 ? 1 : 0;
      EXPECT_TRUE(here == 0 || here == 2)
          << "sender " << i << " was split: " << here << " at one sharer";
      holders += here > 0 ? 1 : 0;
    }
    EXPECT_EQ(holders, 1) << "sender " << i;
  }
  for (Agent *s : sharers)
    for (const std::string &text : toAll) {
      int copies = 0;
      for (const netbed::Datagram &d : s->received())
        copies += d.text == text ? 1 : 0;
      EXPECT_EQ(copies, 1) << text;
    }
}
