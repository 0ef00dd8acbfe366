// SPDX-License-Identifier: MIT
// Network faults on the multi-host test bed: a client host and a server
// host on one segment. A link that goes down mid-exchange must make sends
// fail with an error result and receives time out (never block), and the
// exchange must resume when the link is back. On a link that loses 20% of
// the datagrams each way, a client that resends on time-out must complete
// every request, and neither side may leak a packet.
#include "interpose.h"
#include "netbed.h"
#include "vesk.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using netbed::Millis;

constexpr int kPort = 7300;
// Far above any scheduling delay; a receive exceeding it did block.
constexpr long kWaitMarginMs = 750;

// "key=value key=value" lines between the roles and the test.
std::map<std::string, long> parse(const std::string &line) {
  std::map<std::string, long> kv;
  std::istringstream in(line);
  std::string word;
  while (in >> word)
    if (auto eq = word.find('='); eq != std::string::npos)
      kv[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
  return kv;
}

long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                               since)
      .count();
}

// What a role leaves behind when it ends: its library packets still live.
long livePackets() {
  return vt::available(vt::Call::malloc) ? vt::libraryLiveBlocks() : 0;
}

// Checks the end of a client role's report (Client::leftovers).
void expectClientLeftNothing(std::map<std::string, long> &report) {
  EXPECT_EQ(report["fds_same"], 1) << "client descriptors changed";
  EXPECT_EQ(report["live"], 0) << "client leaked packets";
}

// Request payload: sequence number and its complement.
struct Request {
  uint32_t seq;
  uint32_t check;
  char pad[24];
};

// One request until its reply comes, resending after each time-out.
class Client {
public:
  explicit Client(uint32_t server) : sd_(veskSocket(0)) {
    if (sd_ >= 0)
      connected_ = veskConnect(sd_, server, kPort) == 0;
    fdsAtStart_ = vt::openDescriptorCount();
  }
  ~Client() {
    if (sd_ >= 0)
      veskClose(sd_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return sd_ >= 0 && connected_; }
  int sd() const { return sd_; }
  long retries() const { return retries_; }
  long sendErrors() const { return sendErrors_; }
  // The end of the role's last report: whether the process holds the
  // descriptors it held once the client was set up, and its live packets.
  std::string leftovers() const {
    return " fds_same=" +
           std::to_string(vt::openDescriptorCount() == fdsAtStart_) +
           " live=" + std::to_string(livePackets());
  }

  bool request(int timeoutMs, int maxRetries) {
    Request q{seq_, ~seq_, {}};
    for (int attempt = 0; attempt <= maxRetries; ++attempt) {
      if (attempt > 0)
        ++retries_;
      if (veskSend(sd_, &q, sizeof q) != static_cast<int>(sizeof q))
        ++sendErrors_;
      if (awaitReply(q, timeoutMs)) {
        ++seq_;
        return true;
      }
    }
    return false;
  }

private:
  // Takes replies until the one for `q` (older ones come from resends).
  bool awaitReply(const Request &q, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < until) {
      VeskPkt p = veskRecv(sd_, timeoutMs);
      if (p == nullptr)
        return false;
      Request r{};
      bool whole = veskPktLen(p) == static_cast<int>(sizeof r);
      std::memcpy(&r, veskBufPtr(p), sizeof r);
      veskFreePacket(p);
      if (whole && r.seq == q.seq && r.check == q.check)
        return true;
    }
    return false;
  }

  int sd_;
  bool connected_ = false;
  uint32_t seq_ = 0;
  long retries_ = 0;
  long sendErrors_ = 0;
  int fdsAtStart_ = -1;
};

// Runs a set-up command until it succeeds, at most `attempts` times with a
// growing pause between them: on a machine busy with other tests a program
// may fail to start or be killed by its time-out once and work the next
// time. The last result is returned, with its output, for the report.
template <typename Run>
netbed::CommandResult retrySetUp(Run run, int attempts = 5) {
  netbed::CommandResult r;
  for (int i = 1; i <= attempts; ++i) {
    r = run();
    if (r.ok())
      break;
    if (i < attempts)
      std::this_thread::sleep_for(Millis(200 * i));
  }
  return r;
}

bool lineWaiting(netbed::Channel &ch) {
  if (ch.hasBufferedLine())
    return true;
  pollfd pfd{ch.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

// The server host: answers every datagram with its own bytes until told to
// stop, then reports what it served and what it still holds.
int echoServerRole(netbed::Channel &ch) {
  int sd = veskSocket(kPort);
  if (sd < 0) {
    ch.send("failed socket=" + std::to_string(sd));
    return 1;
  }
  ch.send("ready");
  long served = 0;
  auto start = Clock::now();
  while (elapsedMs(start) < 120000) {
    if (VeskPkt p = veskRecv(sd, 20)) {
      int n = veskPktLen(p);
      if (n >= 0 && n <= VESK_PAYLOAD_MAX)
        veskReturnPacket(p, n);
      veskFreePacket(p);
      ++served;
    }
    if (lineWaiting(ch)) {
      auto line = ch.receive(Millis(0));
      if (!line || *line == "stop")
        break;
    }
  }
  veskClose(sd);
  ch.send("served=" + std::to_string(served) +
          " live=" + std::to_string(livePackets()));
  return 0;
}

class NetworkFaults : public testing::Test {
protected:
  void SetUp() override {
    if (std::string why = netbed::unavailableReason(); !why.empty())
      GTEST_SKIP() << "multi-host test bed: " << why;
    bed.emplace();
    netbed::Segment &lan = bed->addSegment("lan");
    client = &bed->addHost("client");
    server = &bed->addHost("server");
    clientLink = &bed->link(*client, lan, "198.18.42.1/24");
    serverLink = &bed->link(*server, lan, "198.18.42.2/24");
  }
  void TearDown() override {
    if (!bed)
      return;
    std::vector<std::string> left = bed->teardown();
    EXPECT_TRUE(left.empty()) << "the bed left " << left.size() << " behind";
  }

  // Runs `exchange(channel, client)` on the client host with a Client
  // connected to the server host; a client that cannot be set up reports
  // "failed client" instead.
  template <typename Exchange> netbed::Process spawnClient(Exchange exchange) {
    const uint32_t serverAddr = server->address();
    return client->spawn([serverAddr, exchange](netbed::Channel &ch) {
      Client c(serverAddr);
      if (!c.ok()) {
        ch.send("failed client: veskSocket(0) gave " + std::to_string(c.sd()));
        return 1;
      }
      return exchange(ch, c);
    });
  }

  netbed::Process startServer() {
    netbed::Process p = server->spawn(echoServerRole);
    EXPECT_TRUE(p.expect("ready", Millis(5000)));
    return p;
  }

  // Stops the server and checks that it holds no packet.
  void stopServer(netbed::Process &p) {
    p.send("stop");
    auto line = p.receive(Millis(5000));
    ASSERT_TRUE(line.has_value());
    auto kv = parse(*line);
    std::printf("server: %s\n", line->c_str());
    EXPECT_GT(kv["served"], 0);
    EXPECT_EQ(kv["live"], 0) << "server leaked packets";
    EXPECT_EQ(p.wait(Millis(5000)), std::optional<int>(0));
  }

  std::optional<netbed::Bed> bed;
  netbed::Host *client = nullptr;
  netbed::Host *server = nullptr;
  const netbed::Interface *clientLink = nullptr;
  const netbed::Interface *serverLink = nullptr;
};

TEST_F(NetworkFaults, LinkDownMidExchangeFailsSendsTimesOutAndResumes) {
  constexpr int kBefore = 50, kAfter = 50, kDownSends = 10, kDownWaitMs = 200;
  netbed::Process srv = startServer();
  netbed::Process cli = spawnClient([&](netbed::Channel &ch, Client &c) {
    int done = 0;
    while (done < kBefore && c.request(200, 10))
      ++done;
    ch.send("before done=" + std::to_string(done));
    if (ch.receive(Millis(10000)) != "down")
      return 2;

    // The link is down: every send fails, every receive times out.
    long failedSends = 0, firstError = 0, packets = 0, worstOverMs = 0;
    for (int i = 0; i < kDownSends; ++i) {
      Request q{0xFFFFu, ~0xFFFFu, {}};
      int r = veskSend(c.sd(), &q, sizeof q);
      if (r < 0) {
        ++failedSends;
        if (firstError == 0)
          firstError = r;
      }
      auto t0 = Clock::now();
      if (VeskPkt p = veskRecv(c.sd(), kDownWaitMs)) {
        ++packets;
        veskFreePacket(p);
      }
      worstOverMs = std::max(worstOverMs, elapsedMs(t0) - kDownWaitMs);
    }
    ch.send("down failed=" + std::to_string(failedSends) + " error=" +
            std::to_string(firstError) + " packets=" + std::to_string(packets) +
            " over_ms=" + std::to_string(worstOverMs));
    if (ch.receive(Millis(10000)) != "up")
      return 3;

    // Back up: the exchange resumes (the first requests may need resends
    // while the neighbours are learnt again).
    int resumed = 0;
    while (resumed < kAfter && c.request(200, 25))
      ++resumed;
    ch.send("after resumed=" + std::to_string(resumed) +
            " retries=" + std::to_string(c.retries()) + c.leftovers());
    return 0;
  });

  auto before = cli.receive(Millis(30000));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(parse(*before)["done"], kBefore) << *before;

  bed->setLinkUp(*clientLink, false);
  cli.send("down");
  auto down = cli.receive(Millis(kDownSends * (kDownWaitMs + 2000)));
  ASSERT_TRUE(down.has_value()) << "client blocked while the link was down";
  std::printf("link down: %s\n", down->c_str());
  auto d = parse(*down);
  EXPECT_EQ(d["failed"], kDownSends) << "sends on a downed link must fail";
  EXPECT_LT(d["error"], 0);
  EXPECT_EQ(d["packets"], 0);
  EXPECT_LT(d["over_ms"], kWaitMarginMs)
      << "a receive waited past its time-out";

  bed->setLinkUp(*clientLink, true);
  cli.send("up");
  auto after = cli.receive(Millis(60000));
  ASSERT_TRUE(after.has_value());
  std::printf("link up again: %s\n", after->c_str());
  auto a = parse(*after);
  EXPECT_EQ(a["resumed"], kAfter);
  expectClientLeftNothing(a);
  EXPECT_EQ(cli.wait(Millis(5000)), std::optional<int>(0));
  stopServer(srv);
}

TEST_F(NetworkFaults, TwentyPercentLossRetryingClientCompletesEveryRequest) {
  // Only a program that is not there skips the test; one that is there and
  // fails to run (a fork refused, a time-out on a loaded machine) is tried
  // again, and then reported with its output.
  netbed::CommandResult nft = retrySetUp([] {
    return netbed::runCommand({"nft", "--version"});
  });
  if (nft.output == "nft: not found")
    GTEST_SKIP() << "nft (nftables) is not installed";
  ASSERT_TRUE(nft.ok()) << "nft --version (status " << nft.status
                        << "): " << nft.output;
  constexpr int kRequests = 200, kTimeoutMs = 40, kMaxRetries = 40;
  // Each host drops a fifth of the UDP datagrams arriving over the link:
  // requests on the way in to the server, replies on the way back.
  const std::string rules = "table inet vesk_loss {\n"
                            "  chain input {\n"
                            "    type filter hook input priority 0;\n"
                            "    iifname \"eth0\" meta l4proto udp "
                            "numgen random mod 100 < 20 counter drop\n"
                            "  }\n"
                            "}\n";
  // A rule set is one transaction: a failed attempt leaves nothing behind.
  for (netbed::Host *h : {client, server}) {
    netbed::CommandResult r = retrySetUp([&] {
      return h->exec({"nft", "-f", "-"}, rules);
    });
    ASSERT_TRUE(r.ok()) << "nft in " << h->name() << " (status " << r.status
                        << "): " << r.output;
  }

  netbed::Process srv = startServer();
  netbed::Process cli = spawnClient([&](netbed::Channel &ch, Client &c) {
    auto t0 = Clock::now();
    int completed = 0;
    for (int i = 0; i < kRequests; ++i)
      if (c.request(kTimeoutMs, kMaxRetries))
        ++completed;
    ch.send("completed=" + std::to_string(completed) +
            " retries=" + std::to_string(c.retries()) +
            " send_errors=" + std::to_string(c.sendErrors()) +
            " ms=" + std::to_string(elapsedMs(t0)) + c.leftovers());
    return 0;
  });

  auto result = cli.receive(Millis(120000));
  ASSERT_TRUE(result.has_value());
  std::printf("20%% loss each way: %s\n", result->c_str());
  auto r = parse(*result);
  EXPECT_EQ(r["completed"], kRequests);
  // A round trip is lost with odds 0.36, so a request needs about half a
  // resend on average; (almost) none means the loss was not applied.
  EXPECT_GT(r["retries"], kRequests / 10);
  EXPECT_EQ(r["send_errors"], 0);
  expectClientLeftNothing(r);
  EXPECT_EQ(cli.wait(Millis(5000)), std::optional<int>(0));
  stopServer(srv);

  netbed::CommandResult counted =
      server->exec({"nft", "list", "table", "inet", "vesk_loss"});
  std::printf("server drops: %s\n", counted.output.c_str());
}

} // namespace
