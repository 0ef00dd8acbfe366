// SPDX-License-Identifier: MIT
// Which endpoints a group datagram reaches, between hosts of the bed: every
// member, and of the plain endpoints only those that joined its group,
// however many other sockets of the host did; no further than its
// time-to-live allows; back to members on the sending host only while its
// loopback is on.
//
// The bed cannot show a time-to-live of 1 stopping at a router: this
// machine's kernel has no multicast routing (no CONFIG_IP_MROUTE, MRT_INIT
// is refused), so no namespace can forward group datagrams. Instead a
// time-to-live of 0 is shown to keep a datagram on the sending host, away
// from a member on the same link, and the receiver of the test's own reads
// the time-to-live that each datagram carried on the wire.
//
// "Did not arrive" is shown with a fence, as in test_groups.cpp: a unicast
// datagram the same sender sends after it along the same path.
#include "agent.h"
#include "bed_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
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

// The payloads an agent received so far, in order.
std::vector<std::string> texts(Agent &agent) {
  std::vector<std::string> out;
  for (const netbed::Datagram &d : agent.received())
    out.push_back(d.text);
  return out;
}

std::vector<std::string> numbered(const std::string &prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i)
    out.push_back(prefix + std::to_string(i));
  return out;
}

} // namespace

using GroupScope = BedTest;

// The items of `all` that are in `wanted`, in order: what a receiver got of
// the datagrams it asked for.
std::vector<std::string> only(const std::vector<std::string> &all,
                              const std::vector<std::string> &wanted) {
  std::vector<std::string> out;
  for (const std::string &t : all)
    if (std::find(wanted.begin(), wanted.end(), t) != wanted.end())
      out.push_back(t);
  return out;
}

// Host A runs two programs that share port 7300, X a member of 239.1.2.3
// and Y of 239.9.9.9, and a plain endpoint on port 7310 that joined
// nothing while another program of A is a member of 239.1.2.3. Host B sends
// to both groups on 7300 and to 239.1.2.3 on 7310. Each sharer gets every
// datagram of its group in order (sharers also get the groups their
// sharers joined: refusing those would lose datagrams, see veskSocket), the
// plain endpoint none of the group it did not join; a subnet broadcast
// reaches both sharers.
TEST_F(GroupScope, MembersGetTheirWholeGroupAndPlainEndpointsNoOther) {
  constexpr int kEach = 16, kSenders = 8;
  const uint32_t g1 = parseAddress("239.1.2.3"), g9 = parseAddress("239.9.9.9");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  Agent X(a), Y(a), plain(a), other(a);
  for (auto [agent, group] : {std::pair{&X, g1}, std::pair{&Y, g9}}) {
    ASSERT_EQ(agent->call(cmd("ifin", a.address())), 0);
    ASSERT_GE(agent->call("shared 7300"), 0);
    ASSERT_EQ(agent->call(cmd("join", group)), 0);
  }
  ASSERT_GE(plain.call("socket 7310"), 0);
  ASSERT_EQ(other.call(cmd("ifin", a.address())), 0);
  ASSERT_GE(other.call("socket 7311"), 0);
  ASSERT_EQ(other.call(cmd("join", g1)), 0);

  // Several senders, several flows: which sharer the system would pick for
  // a flow depends on its ports.
  std::vector<std::unique_ptr<Agent>> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<Agent>(b));
    ASSERT_GE(senders.back()->call("socket 0"), 0);
    ASSERT_EQ(senders.back()->call(cmd("ifout", b.address())), 0);
  }
  for (int i = 0; i < kEach; ++i) {
    Agent &from = *senders[static_cast<std::size_t>(i % kSenders)];
    for (auto [group, name] : {std::pair{g1, "g1-"}, std::pair{g9, "g9-"}}) {
      const std::string text = name + std::to_string(i);
      ASSERT_EQ(from.call(sendto(group, 7300, text)),
                static_cast<int>(text.size()));
    }
  }
  // The last sender's datagrams follow the others' on the one link.
  Agent &S = *senders.back();
  ASSERT_EQ(S.call(sendto(g1, 7310, "to-plain")), 8);
  ASSERT_EQ(S.call(sendto(parseAddress("198.18.0.255"), 7300, "bcast")), 5);
  ASSERT_EQ(S.call(sendto(a.address(), 7310, "fence")), 5);

  ASSERT_TRUE(X.waitFor("bcast", kArrival)) << "X missed the broadcast";
  ASSERT_TRUE(Y.waitFor("bcast", kArrival)) << "Y missed the broadcast";
  ASSERT_TRUE(plain.waitFor("fence", kArrival));
  std::vector<std::string> wantX = numbered("g1-", kEach),
                           wantY = numbered("g9-", kEach);
  wantX.push_back("bcast");
  wantY.push_back("bcast");
  EXPECT_EQ(only(texts(X), wantX), wantX);
  EXPECT_EQ(only(texts(Y), wantY), wantY);
  EXPECT_EQ(texts(plain), std::vector<std::string>{"fence"});
  EXPECT_TRUE(texts(other).empty()) << "nothing was sent to its port";
}

// A sender on host A with the time-to-live and loopback of each row; a
// member of the group on A (another program) and one on B, both on port
// 7401. A time-to-live of 0 keeps the datagram on A, loopback off keeps it
// from A's own members.
TEST_F(GroupScope, TimeToLiveAndLoopbackDecideWhereTheDatagramGoes) {
  const uint32_t group = parseAddress("239.255.18.7");
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  Agent sender(a), local(a), remote(b);
  for (auto [agent, h] : {std::pair{&local, &a}, std::pair{&remote, &b}}) {
    ASSERT_EQ(agent->call(cmd("ifin", h->address())), 0);
    ASSERT_GE(agent->call("socket 7401"), 0);
    ASSERT_EQ(agent->call(cmd("join", group)), 0);
  }
  ASSERT_GE(sender.call("socket 0"), 0);
  ASSERT_EQ(sender.call(cmd("ifout", a.address())), 0);

  struct Row {
    const char *text;
    int ttl, loop; // -1: left as it is
    bool toLocal, toRemote;
  };
  const Row rows[] = {
      {"defaults", -1, -1, true, true},  {"ttl0-loop1", 0, 1, true, false},
      {"ttl1-loop0", 1, 0, false, true}, {"ttl0-loop0", 0, 0, false, false},
      {"ttl2-loop1", 2, 1, true, true},
  };
  int n = 0;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.text);
    if (r.ttl >= 0) {
      ASSERT_EQ(sender.call("ttl " + std::to_string(r.ttl)), 0);
    }
    if (r.loop >= 0) {
      ASSERT_EQ(sender.call("loop " + std::to_string(r.loop)), 0);
    }
    const std::string text = r.text;
    ASSERT_EQ(sender.call(sendto(group, 7401, text)),
              static_cast<int>(text.size()));
    const std::string fence = "fence-" + std::to_string(n++);
    for (auto [agent, h] : {std::pair{&local, &a}, std::pair{&remote, &b}}) {
      ASSERT_EQ(sender.call(sendto(h->address(), 7401, fence)),
                static_cast<int>(fence.size()));
      ASSERT_TRUE(agent->waitFor(fence, kArrival)) << h->name();
    }
    EXPECT_EQ(local.saw(text), r.toLocal) << "member on the sending host";
    EXPECT_EQ(remote.saw(text), r.toRemote) << "member on the link";
  }
}

namespace {

// A receiver of the test's own, not the library: it joins `group` on
// `iface`, reads the time-to-live of each datagram on `port` (IP_RECVTTL)
// and reports "ttl N TEXT"; "ready" once joined. Ends on any line from the
// test, or after 30 s.
int ttlReporter(netbed::Channel &ch, uint32_t group, uint32_t iface, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  ip_mreqn join{};
  join.imr_multiaddr.s_addr = group;
  join.imr_address.s_addr = iface;
  if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
    return 1;
  ch.send("ready");
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ch.fd(), POLLIN, 0}};
    if (::poll(fds, 2, 100) <= 0)
      continue;
    if (fds[1].revents != 0)
      break;
    char text[256];
    alignas(cmsghdr) char control[64];
    iovec iov{text, sizeof text};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n < 0)
      continue;
    int ttl = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
        std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
    ch.send("ttl " + std::to_string(ttl) + " " +
            std::string(text, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return 0;
}

} // namespace

// The time-to-live set on the sending endpoint is the one the datagram
// carries to a host on the link; without a setting it is the system's 1.
TEST_F(GroupScope, DatagramCarriesTheTimeToLiveSet) {
  const uint32_t group = parseAddress("239.255.18.8");
  constexpr int kPort = 7402;
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &a = host("A", lan, "198.18.0.1/24");
  netbed::Host &b = host("B", lan, "198.18.0.2/24");
  const uint32_t bAddr = b.address();
  netbed::Process reporter = b.spawn([&](netbed::Channel &ch) {
    return ttlReporter(ch, group, bAddr, kPort);
  });
  ASSERT_TRUE(reporter.expect("ready", kArrival));
  Agent sender(a);
  ASSERT_GE(sender.call("socket 0"), 0);
  ASSERT_EQ(sender.call(cmd("ifout", a.address())), 0);

  for (int ttl : {-1, 7, 255, 1}) {
    const std::string text = "hop-" + std::to_string(ttl);
    if (ttl >= 0) {
      ASSERT_EQ(sender.call("ttl " + std::to_string(ttl)), 0);
    }
    ASSERT_EQ(sender.call(sendto(group, kPort, text)),
              static_cast<int>(text.size()));
    auto line = reporter.receive(kArrival);
    ASSERT_TRUE(line) << text << " did not arrive";
    EXPECT_EQ(*line, "ttl " + std::to_string(ttl < 0 ? 1 : ttl) + " " + text);
  }
  reporter.send("quit");
  EXPECT_EQ(reporter.wait(5000ms), 0);
}
