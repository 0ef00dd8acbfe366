// SPDX-License-Identifier: MIT
// Replies leave from the address the request reached: a server with a
// secondary address beside its primary one, on two subnets, with two default
// routes of different metrics. A client whose endpoint is connected to the
// address it contacted throws away a reply from any other address, so every
// reply that arrives there proves its source.
#include "agent.h"
#include "bed_fixture.h"

using namespace std::chrono_literals;
using netbed::Agent;
using netbed::dotted;
using netbed::parseAddress;

namespace {

constexpr int kServerPort = 7501;
constexpr auto kReply = 2000ms; // generous; a round trip takes microseconds

// Subnet one, 198.18.6.0/24: server S at .1 and, as a /32, .100; client C1.
// Subnet two, 198.18.7.0/24: S at .1; client C2. Client F on subnet two's
// segment has an address of its own subnet, 198.18.9.0/24, so S reaches it
// only through its default routes (the lower metric's is on subnet two).
class ReplySource : public BedTest {
protected:
  void SetUp() override {
    BedTest::SetUp();
    if (IsSkipped())
      return;
    netbed::Segment &one = bed->addSegment("one");
    netbed::Segment &two = bed->addSegment("two");
    s = &bed->addHost("S");
    bed->link(*s, one, "198.18.6.1/24");
    bed->link(*s, two, "198.18.7.1/24");
    bed->ip(*s, {"addr", "add", "198.18.6.100/32", "dev", "eth0"});
    bed->ip(*s, {"route", "add", "default", "dev", "eth1", "metric", "100"});
    bed->ip(*s, {"route", "add", "default", "dev", "eth0", "metric", "200"});
    c1 = &host("C1", one, "198.18.6.2/24");
    bed->ip(*c1, {"route", "add", "198.18.7.0/24", "via", "198.18.6.1"});
    c2 = &host("C2", two, "198.18.7.2/24");
    bed->ip(*c2, {"route", "add", "198.18.6.0/24", "via", "198.18.7.1"});
    f = &host("F", two, "198.18.9.2/24");
    for (const char *net : {"198.18.6.0/24", "198.18.7.0/24"})
      bed->ip(*f, {"route", "add", net, "dev", "eth0"});
  }

  netbed::Host *s = nullptr, *c1 = nullptr, *c2 = nullptr, *f = nullptr;
};

const char *const kServerAddresses[] = {"198.18.6.1", "198.18.6.100",
                                        "198.18.7.1"};

} // namespace

TEST_F(ReplySource, EveryClientGetsEveryReplyFromTheAddressItContacted) {
  Agent server(*s);
  ASSERT_GE(server.call("socket " + std::to_string(kServerPort)), 0);
  ASSERT_EQ(server.call("echo 1"), 0);

  for (netbed::Host *client : {c1, c2, f}) {
    Agent a(*client);
    ASSERT_GE(a.call("socket 0"), 0);
    // Unconnected first: the reply arrives whatever its source, which shows
    // where it came from.
    for (const char *to : kServerAddresses) {
      std::string text = "open-" + client->name() + "-" + to;
      ASSERT_EQ(a.call("sendto " + std::string(to) + " " +
                       std::to_string(kServerPort) + " " + text),
                static_cast<int>(text.size()));
      auto reply = a.waitFor(text, kReply);
      ASSERT_TRUE(reply) << client->name() << ": no reply to " << to;
      EXPECT_EQ(dotted(reply->from), to)
          << client->name() << ": the reply to " << to << " came from "
          << dotted(reply->from);
    }
    // Connected: only a reply from the contacted address gets through.
    for (const char *to : kServerAddresses) {
      std::string text = "conn-" + client->name() + "-" + to;
      ASSERT_EQ(a.call("connect " + std::string(to) + " " +
                       std::to_string(kServerPort)),
                0);
      ASSERT_EQ(a.call("send " + text), static_cast<int>(text.size()));
      auto reply = a.waitFor(text, kReply);
      ASSERT_TRUE(reply) << client->name() << " connected to " << to
                         << ": the reply did not arrive";
      EXPECT_EQ(dotted(reply->from), to);
      EXPECT_EQ(reply->port, kServerPort);
    }
  }
}

// Discovery: a request to a subnet's broadcast address is answered from the
// responder's own address on that subnet (never from the broadcast address,
// nor from its secondary or other-subnet address).
TEST_F(ReplySource, BroadcastDiscoveryIsAnsweredFromTheOwnAddressOnThatSubnet) {
  Agent server(*s);
  ASSERT_GE(server.call("socket " + std::to_string(kServerPort)), 0);
  ASSERT_EQ(server.call("echo 1"), 0);
  struct Case {
    netbed::Host *client;
    const char *broadcast, *expected;
  };
  for (Case c : {Case{c1, "198.18.6.255", "198.18.6.1"},
                 Case{c2, "198.18.7.255", "198.18.7.1"}}) {
    Agent a(*c.client);
    ASSERT_GE(a.call("socket 0"), 0);
    std::string text = "who-is-there-" + c.client->name();
    ASSERT_EQ(a.call("sendto " + std::string(c.broadcast) + " " +
                     std::to_string(kServerPort) + " " + text),
              static_cast<int>(text.size()));
    auto reply = a.waitFor(text, kReply, parseAddress(c.expected));
    ASSERT_TRUE(reply) << c.client->name() << ": no answer from " << c.expected;
    EXPECT_EQ(reply->port, kServerPort);
    EXPECT_EQ(a.received().size(), 1u)
        << "answered more than once or from elsewhere";
  }
}
