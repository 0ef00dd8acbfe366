// SPDX-License-Identifier: MIT
// `vesk stream` and `vesk sink` between hosts of the bed, over links whose
// loss, delay and jitter the test sets: what the sink reports must match
// what the path was made to do.
#include "bed_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using netbed::Millis;

namespace {

const std::string kTool = VESK_TOOL;

// What a program printed, line by line, and how it ended.
struct Ran {
  int status = -1;
  std::vector<std::string> lines;
  std::string text() const {
    std::string all;
    for (const auto &l : lines)
      all += l + "\n";
    return all;
  }
};

// Runs `argv` in `host` in the background (killed after `limit`); collect()
// gives its output once it ended.
netbed::Process start(netbed::Host &host, std::vector<std::string> argv,
                      Millis limit) {
  return host.spawn([argv, limit](netbed::Channel &ch) {
    netbed::CommandResult r = netbed::runCommand(argv, {}, limit);
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      ch.send("out " + line);
    ch.send("status " + std::to_string(r.status));
    return 0;
  });
}

Ran collect(netbed::Process &p, Millis timeout) {
  Ran ran;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(
        deadline - std::chrono::steady_clock::now());
    auto line = p.receive(std::max(left, Millis(0)));
    if (!line)
      return ran; // status stays -1: it did not end in time
    if (line->rfind("out ", 0) == 0) {
      ran.lines.push_back(line->substr(4));
    } else if (line->rfind("status ", 0) == 0) {
      ran.status = std::stoi(line->substr(7));
      return ran;
    }
  }
}

Ran run(netbed::Host &host, std::vector<std::string> argv, Millis limit) {
  netbed::Process p = start(host, std::move(argv), limit);
  return collect(p, limit + 5s);
}

// Waits until something in `host` listens on UDP `port` and, for a group,
// until the host has joined it (its /proc/net files, read from inside).
bool awaitListening(netbed::Host &host, int port, uint32_t group = 0) {
  char portHex[8], groupHex[12];
  std::snprintf(portHex, sizeof portHex, ":%04X ", port);
  std::snprintf(groupHex, sizeof groupHex, "%08X", group); // as the kernel
  for (int i = 0; i < 500; ++i) {
    bool bound = host.exec({"cat", "/proc/net/udp"}).output.find(portHex) !=
                 std::string::npos;
    bool joined = group == 0 ||
                  host.exec({"cat", "/proc/net/igmp"}).output.find(groupHex) !=
                      std::string::npos;
    if (bound && joined)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The sink's summary: one JSON object with event "summary".
struct Summary {
  std::string run, from;
  double received = -1, bytes = -1, rate = -1, lost = -1, outOfOrder = -1,
         duplicates = -1, jitterMs = -1;
  double sent = -1;                     // -1: the sender's total unknown (null)
  std::vector<double> intervalJitterMs; // of the run's interval lines
};

std::string stringField(const std::string &json, const std::string &name) {
  std::smatch m;
  std::regex re("\"" + name + "\"\\s*:\\s*\"([^\"]*)\"");
  return std::regex_search(json, m, re) ? m[1].str() : std::string();
}

double numberField(const std::string &json, const std::string &name) {
  std::smatch m;
  std::regex re("\"" + name + "\"\\s*:\\s*(-?[0-9.eE+-]+)");
  return std::regex_search(json, m, re) ? std::stod(m[1].str()) : -1;
}

std::vector<Summary> summaries(const Ran &sink) {
  std::vector<Summary> found;
  std::vector<double> intervals;
  for (const auto &line : sink.lines) {
    if (stringField(line, "event") == "interval")
      intervals.push_back(numberField(line, "jitter_ms"));
    if (stringField(line, "event") != "summary")
      continue;
    Summary s;
    s.run = stringField(line, "run");
    s.from = stringField(line, "from");
    s.received = numberField(line, "received");
    s.bytes = numberField(line, "bytes");
    s.rate = numberField(line, "rate");
    s.lost = numberField(line, "lost");
    s.sent = numberField(line, "sent");
    s.outOfOrder = numberField(line, "out_of_order");
    s.duplicates = numberField(line, "duplicates");
    s.jitterMs = numberField(line, "jitter_ms");
    s.intervalJitterMs = intervals;
    found.push_back(s);
  }
  return found;
}

// The stream's report: "sent N datagrams of S bytes to A:P in T s:
// R datagrams/s, M Mbit/s". Standard error is interleaved with it, and
// may follow it (a busy machine that held the stream back makes it say
// what rate it reached).
struct Sent {
  long datagrams = -1;
  int size = -1;
  double seconds = -1, rate = -1, mbits = -1;
};

Sent parseSent(const Ran &stream) {
  for (const auto &line : stream.lines) {
    Sent s;
    char to[64];
    if (std::sscanf(line.c_str(),
                    "sent %ld datagrams of %d bytes to %63s in %lf s: %lf "
                    "datagrams/s, %lf Mbit/s",
                    &s.datagrams, &s.size, to, &s.seconds, &s.rate,
                    &s.mbits) == 6)
      return s;
  }
  return Sent{};
}

// Datagrams the kernel of `host` dropped so far at a full UDP receive
// buffer (Udp RcvbufErrors of its /proc/net/snmp, read from inside); -1
// when unreadable.
long long receiveBufferDrops(netbed::Host &host) {
  std::istringstream in(host.exec({"cat", "/proc/net/snmp"}).output);
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Udp: ", 0) != 0)
      continue;
    std::istringstream fields(line.substr(5));
    std::vector<std::string> row;
    for (std::string f; fields >> f;)
      row.push_back(f);
    if (names.empty()) {
      names = row; // the heading line comes first
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i)
      if (names[i] == "RcvbufErrors")
        return std::stoll(row[i]);
  }
  return -1;
}

// The interarrival jitter's estimator as RFC 3550 (6.4.1) has it, over
// datagrams sent every `spacingMs` whose one-way delays are drawn
// uniformly from [low, high) ms and cut to whole milliseconds (how the
// bed's delayed links draw them), taken in order of arrival. For each of
// `trials` simulated runs of `count`: the estimator's final value, and the
// mean of its values at every `every`-th arrival after the first `every`
// (what a sink's interval lines show).
struct SimulatedJitter {
  std::vector<double> finals, sampledMeans; // sorted
};

SimulatedJitter simulateJitter(int count, double spacingMs, double low,
                               double high, int trials, int every) {
  std::mt19937_64 rng(20261224);
  std::uniform_real_distribution<double> draw(low, high);
  SimulatedJitter sim;
  std::vector<std::pair<double, double>> packets(count); // arrival, send
  for (int t = 0; t < trials; ++t) {
    for (int i = 0; i < count; ++i) {
      double sent = i * spacingMs;
      packets[i] = {sent + std::floor(draw(rng)), sent};
    }
    std::stable_sort(packets.begin(), packets.end());
    double j = 0, sampled = 0;
    int samples = 0;
    for (int i = 1; i < count; ++i) {
      double d = (packets[i].first - packets[i - 1].first) -
                 (packets[i].second - packets[i - 1].second);
      j += (std::fabs(d) - j) / 16;
      if (i >= every && i % every == 0) {
        sampled += j;
        ++samples;
      }
    }
    sim.finals.push_back(j);
    sim.sampledMeans.push_back(samples ? sampled / samples : j);
  }
  std::sort(sim.finals.begin(), sim.finals.end());
  std::sort(sim.sampledMeans.begin(), sim.sampledMeans.end());
  return sim;
}

double meanOf(const std::vector<double> &v, std::size_t from = 0) {
  double sum = 0;
  for (std::size_t i = from; i < v.size(); ++i)
    sum += v[i];
  return v.size() > from ? sum / static_cast<double>(v.size() - from) : -1;
}

// Sender A and receiver B on one segment; the sink listens on B.
class Stream : public BedTest {
protected:
  static constexpr int kPort = 7601;

  void SetUp() override {
    BedTest::SetUp();
    if (IsSkipped())
      return;
    for (const char *command : {"stream", "sink"}) {
      netbed::CommandResult help =
          netbed::runCommand({kTool, command, "--help"}, {}, 5s);
      if (!help.ok())
        GTEST_SKIP() << "this vesk has no " << command
                     << " command: " << help.output;
    }
  }

  void buildPair() {
    netbed::Segment &lan = bed->addSegment("lan");
    a = &host("A", lan, "198.18.10.1/24");
    b = &host("B", lan, "198.18.10.2/24");
  }

  // The stream's batches leave segmented (UDP_SEGMENT), and a veth hands
  // the unsegmented packet on: a filter in B would drop or keep a whole
  // batch as one packet. With segmentation done in software on A's side,
  // before its veth, the filter sees each datagram.
  ::testing::AssertionResult segmentInSoftwareOnA() {
    netbed::CommandResult off =
        a->exec({"ethtool", "-K", "eth0", "tx-udp-segmentation", "off"});
    if (off.ok())
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << off.output;
  }

  // A stream of `streamArgs` from A to B's sink; the sink's summary.
  std::pair<Sent, Summary>
  streamToSink(std::vector<std::string> streamArgs, const std::string &what,
               std::vector<std::string> sinkArgs = {}) {
    std::vector<std::string> sinkArgv = {
        kTool,    "sink", std::to_string(kPort), "--once", "--json",
        "--idle", "1500"};
    sinkArgv.insert(sinkArgv.end(), sinkArgs.begin(), sinkArgs.end());
    netbed::Process sink = start(*b, sinkArgv, 60s);
    EXPECT_TRUE(awaitListening(*b, kPort)) << "the sink did not start";
    std::vector<std::string> argv = {kTool, "stream",
                                     "198.18.10.2:" + std::to_string(kPort)};
    argv.insert(argv.end(), streamArgs.begin(), streamArgs.end());
    Ran stream = run(*a, argv, 60s);
    Ran sunk = collect(sink, 65s);
    EXPECT_EQ(stream.status, 0) << stream.text();
    EXPECT_EQ(sunk.status, 0) << sunk.text();
    Sent sent = parseSent(stream);
    EXPECT_GT(sent.datagrams, 0) << stream.text();
    auto all = summaries(sunk);
    EXPECT_EQ(all.size(), 1u) << "one run, one summary:\n" << sunk.text();
    Summary s = all.empty() ? Summary{} : all.front();
    std::printf("%s: sent %ld at %.1f/s; sink received %.0f, lost %.0f "
                "(%.2f %%), out of order %.0f, duplicates %.0f, jitter "
                "%.3f ms\n",
                what.c_str(), sent.datagrams, sent.rate, s.received, s.lost,
                sent.datagrams > 0 ? 100.0 * s.lost / sent.datagrams : 0.0,
                s.outOfOrder, s.duplicates, s.jitterMs);
    return {sent, s};
  }

  netbed::Host *a = nullptr, *b = nullptr;
};

} // namespace

TEST_F(Stream, CleanLinkLosesReordersAndDuplicatesNothing) {
  buildPair();
  auto [sent, s] = streamToSink(
      {"--rate", "2000", "--count", "4000", "--size", "200"}, "clean link");
  EXPECT_EQ(sent.datagrams, 4000);
  EXPECT_EQ(s.received, 4000);
  EXPECT_EQ(s.bytes, 4000.0 * 200);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.outOfOrder, 0);
  EXPECT_EQ(s.duplicates, 0);
  EXPECT_GE(s.jitterMs, 0);
  EXPECT_LT(s.jitterMs, 1.0);
  EXPECT_EQ(s.from.rfind("198.18.10.1:", 0), 0u) << s.from;
  EXPECT_EQ(s.run.size(), 16u) << s.run;
  EXPECT_EQ(s.sent, 4000);
}

TEST_F(Stream, TwentyPercentLossOnArrivalIsCountedAsLost) {
  if (netbed::runCommand({"nft", "--version"}).status != 0)
    GTEST_SKIP() << "nft (nftables) is not installed";
  if (netbed::runCommand({"ethtool", "--version"}).status != 0)
    GTEST_SKIP() << "ethtool is not installed";
  buildPair();
  // Independent draws per datagram, as the bound below assumes.
  ASSERT_TRUE(segmentInSoftwareOnA());
  netbed::CommandResult r =
      b->exec({"nft", "-f", "-"}, "table inet vesk_loss {\n"
                                  "  chain input {\n"
                                  "    type filter hook input priority 0;\n"
                                  "    iifname \"eth0\" meta l4proto udp "
                                  "numgen random mod 100 < 20 counter drop\n"
                                  "  }\n"
                                  "}\n");
  ASSERT_TRUE(r.ok()) << r.output;
  auto [sent, s] =
      streamToSink({"--rate", "5000", "--count", "5000"}, "20 % loss");
  ASSERT_EQ(sent.datagrams, 5000);
  // Binomial: the standard deviation of 5000 draws at 20 % is 0.57 %, so
  // 3 % either way is over 5 of them.
  EXPECT_NEAR(s.lost / sent.datagrams, 0.20, 0.03);
  // Lost counts against the sender's total, from the end datagrams; one of
  // the three gets through but for a chance of 0.2^3.
  EXPECT_EQ(s.sent, sent.datagrams);
  EXPECT_EQ(s.received + s.lost, sent.datagrams);
  EXPECT_EQ(s.duplicates, 0);
}

// nftables in B drops, by the header's fields in the UDP payload (flags at
// byte 5, the low half of the sequence number at bytes 20..23), the last
// 100 datagrams of a run of 5000, or its end datagrams.
TEST_F(Stream, TailLossCountsAgainstTheSendersTotal) {
  if (netbed::runCommand({"nft", "--version"}).status != 0)
    GTEST_SKIP() << "nft (nftables) is not installed";
  if (netbed::runCommand({"ethtool", "--version"}).status != 0)
    GTEST_SKIP() << "ethtool is not installed";
  struct Case {
    const char *name;
    const char *match; // what the rule drops
    double received, lost, sent;
  };
  const Case cases[] = {
      {"last 100 datagrams dropped", "@th,104,8 0 @th,224,32 >= 4900", 4900,
       100, 5000},
      {"end datagrams dropped", "@th,104,8 & 1 == 1", 5000, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    buildPair();
    // The rule reads the header of each datagram.
    ASSERT_TRUE(segmentInSoftwareOnA());
    std::string rules = "table inet vesk_tail {\n"
                        "  chain input {\n"
                        "    type filter hook input priority 0;\n"
                        "    iifname \"eth0\" udp dport " +
                        std::to_string(kPort) + " " + c.match +
                        " counter drop\n"
                        "  }\n"
                        "}\n";
    netbed::CommandResult r = b->exec({"nft", "-f", "-"}, rules);
    ASSERT_TRUE(r.ok()) << r.output;
    auto [sent, s] =
        streamToSink({"--rate", "5000", "--count", "5000"}, c.name);
    EXPECT_EQ(sent.datagrams, 5000);
    EXPECT_EQ(s.received, c.received);
    EXPECT_EQ(s.lost, c.lost);
    EXPECT_EQ(s.sent, c.sent);
    auto left = bed->teardown();
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST_F(Stream, TwentyMillisecondsEachWayShowInPingAndLoseNothing) {
  if (std::string why = netbed::delayUnavailableReason(); !why.empty())
    GTEST_SKIP() << "delayed links: " << why;
  buildPair();
  bed->addDelay(b->interfaces()[0], {20ms});
  bed->fillNeighbours();

  constexpr int kEchoPort = 7602;
  netbed::Process echo = start(
      *b, {kTool, "echo", "--port", std::to_string(kEchoPort), "--quiet"}, 60s);
  ASSERT_TRUE(awaitListening(*b, kEchoPort));
  Ran ping = run(*a,
                 {kTool, "ping", "198.18.10.2:" + std::to_string(kEchoPort),
                  "-c", "20", "-i", "50", "-q"},
                 30s);
  EXPECT_EQ(ping.status, 0) << ping.text();
  double mn = 0, avg = 0, median = 0, p99 = 0, mx = 0;
  bool parsed = false;
  for (const auto &line : ping.lines)
    parsed = parsed ||
             std::sscanf(line.c_str(),
                         "rtt min/avg/median/p99/max = %lf/%lf/%lf/%lf/%lf ms",
                         &mn, &avg, &median, &p99, &mx) == 5;
  ASSERT_TRUE(parsed) << ping.text();
  std::printf("20 ms each way: ping rtt min/avg/median/p99/max = "
              "%.3f/%.3f/%.3f/%.3f/%.3f ms\n",
              mn, avg, median, p99, mx);
  EXPECT_NEAR(median, 40.0, 5.0);
  echo.kill();

  auto [sent, s] =
      streamToSink({"--rate", "2000", "--count", "4000"}, "20 ms each way");
  EXPECT_EQ(sent.datagrams, 4000);
  EXPECT_EQ(s.lost, 0);
  EXPECT_EQ(s.received, 4000);
  EXPECT_EQ(s.outOfOrder, 0);
}

// 20 ms +- 10 ms: each datagram's delay is drawn uniformly from [10, 30) ms
// on its own (the link may reorder). Datagrams further apart than the 20 ms
// spread arrive in order, and consecutive delays are independent: E|D| for
// two uniform draws on [a, b) is (b - a) / 3 = 6.67 ms, which the
// estimator's value wanders around (its final value alone by about
// 0.85 ms). Closer together they overtake each other and the sink counts
// them out of order; taken in order of arrival, neighbours were sent a
// delay difference apart, so the estimator stays near the same level, and
// at the end of the run, where arrivals thin out, it falls (to about 5 ms).
// Expected ranges come from 2000 simulated runs of the same estimator over
// the same distribution and spacing, lowest to highest value: for the
// summary's final jitter, widened by 0.5 ms below for the link's own
// sub-millisecond scatter, and for the mean over the sink's interval lines
// (every 0.1 s), which varies much less, widened by 0.3 ms below. Above
// they are widened more (2 ms and 1 ms): a busy machine delays a datagram
// now and then by some milliseconds, which only adds to the estimator.
TEST_F(Stream, JitterMatchesTheEstimatorOverTheConfiguredSpread) {
  if (std::string why = netbed::delayUnavailableReason(); !why.empty())
    GTEST_SKIP() << "delayed links: " << why;
  struct Case {
    const char *name;
    int rate, count;
    bool reorders;
  };
  const Case cases[] = {
      {"spacing 25 ms, above the spread", 40, 200, false},
      {"spacing 0.5 ms, below the spread", 2000, 4000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    buildPair();
    // The rule reads the header of each datagram.
    ASSERT_TRUE(segmentInSoftwareOnA());
    bed->addDelay(b->interfaces()[0], {20ms, 10ms, true});
    bed->fillNeighbours();
    auto [sent, s] = streamToSink(
        {"--rate", std::to_string(c.rate), "--count", std::to_string(c.count)},
        std::string("20 +- 10 ms, ") + c.name, {"--interval", "0.1"});
    SimulatedJitter sim =
        simulateJitter(c.count, 1000.0 / c.rate, 10, 30, 2000, c.rate / 10);
    double intervals = meanOf(s.intervalJitterMs);
    std::printf("  jitter: final %.3f ms, expected %.3f to %.3f (simulated "
                "mean %.3f; E|D| of independent draws %.3f); mean over %zu "
                "interval lines %.3f ms, expected %.3f to %.3f (simulated "
                "mean %.3f)\n",
                s.jitterMs, sim.finals.front(), sim.finals.back(),
                meanOf(sim.finals), 20.0 / 3, s.intervalJitterMs.size(),
                intervals, sim.sampledMeans.front(), sim.sampledMeans.back(),
                meanOf(sim.sampledMeans));
    EXPECT_EQ(s.received, c.count);
    EXPECT_EQ(s.lost, 0);
    EXPECT_GE(s.jitterMs, sim.finals.front() - 0.5);
    EXPECT_LE(s.jitterMs, sim.finals.back() + 2.0);
    EXPECT_GE(s.intervalJitterMs.size(), 10u);
    EXPECT_GE(intervals, sim.sampledMeans.front() - 0.3);
    EXPECT_LE(intervals, sim.sampledMeans.back() + 1.0);
    if (c.reorders)
      EXPECT_GT(s.outOfOrder, c.count / 10);
    else
      EXPECT_EQ(s.outOfOrder, 0);
    auto left = bed->teardown();
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST_F(Stream, PacedStreamSendsTheAskedRate) {
  buildPair();
  auto [sent, s] =
      streamToSink({"--rate", "5000", "--duration", "2"}, "pacing 5000/s, 2 s");
  EXPECT_NEAR(static_cast<double>(sent.datagrams), 10000, 100);
  EXPECT_NEAR(sent.rate, 5000, 100);
  EXPECT_NEAR(sent.seconds, 2.0, 0.05);
  EXPECT_EQ(s.received, static_cast<double>(sent.datagrams));
  std::printf("pacing: sent %ld in %.3f s, achieved %.1f datagrams/s\n",
              sent.datagrams, sent.seconds, sent.rate);
}

// One stream to a group with 20 member hosts, each running a sink bound to
// the group on its own interface: every sink gets the whole run. Twenty
// sinks on a busy machine with few cores may each wait longer than their
// receive buffer lasts; what the member's kernel dropped there (counted in
// its own namespace, where the sink's is the only UDP socket) is all a
// sink may miss.
TEST_F(Stream, MulticastStreamReachesEveryMemberComplete) {
  constexpr int kMembers = 20, kGroupPort = 7603, kCount = 2000;
  const std::string group = "239.255.18.4";
  netbed::Segment &lan = bed->addSegment("lan");
  netbed::Host &sender = host("S", lan, "198.18.11.1/24");
  std::vector<netbed::Host *> members;
  for (int i = 0; i < kMembers; ++i) {
    // Appended, as g++ 12 at -O3 warns (-Wrestrict) on "x" + to_string.
    std::string name = "M", address = "198.18.11.";
    name += std::to_string(i);
    address += std::to_string(10 + i);
    address += "/24";
    members.push_back(&host(name, lan, address));
  }
  std::vector<netbed::Process> sinks;
  for (netbed::Host *m : members)
    sinks.push_back(start(
        *m,
        {kTool, "sink", std::to_string(kGroupPort), "--once", "--group", group,
         "--iface", netbed::dotted(m->address()), "--json", "--idle", "2000"},
        60s));
  for (netbed::Host *m : members)
    ASSERT_TRUE(awaitListening(*m, kGroupPort, netbed::parseAddress(group)))
        << m->name() << "'s sink did not join";
  std::vector<long long> dropsBefore;
  for (netbed::Host *m : members)
    dropsBefore.push_back(receiveBufferDrops(*m));

  Ran stream =
      run(sender,
          {kTool, "stream", group + ":" + std::to_string(kGroupPort), "--iface",
           "198.18.11.1", "--rate", "2000", "--count", std::to_string(kCount)},
          60s);
  ASSERT_EQ(stream.status, 0) << stream.text();
  Sent sent = parseSent(stream);
  ASSERT_EQ(sent.datagrams, kCount) << stream.text();
  int complete = 0;
  double fewest = kCount;
  long long dropped = 0;
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    Ran sunk = collect(sinks[i], 65s);
    long long drops = receiveBufferDrops(*members[i]) - dropsBefore[i];
    ASSERT_GE(dropsBefore[i], 0) << "no Udp RcvbufErrors in /proc/net/snmp";
    auto all = summaries(sunk);
    ASSERT_EQ(all.size(), 1u) << members[i]->name() << ":\n" << sunk.text();
    const Summary &s = all.front();
    SCOPED_TRACE(members[i]->name() + " (its kernel dropped " +
                 std::to_string(drops) + " at the receive buffer)");
    EXPECT_LE(s.received, kCount);
    EXPECT_LE(kCount - s.received, static_cast<double>(drops));
    if (s.sent >= 0) { // the end datagrams came: lost is against the total
      EXPECT_EQ(s.sent, kCount);
      EXPECT_EQ(s.received + s.lost, kCount);
    }
    EXPECT_EQ(s.duplicates, 0);
    complete += s.received == kCount && s.lost == 0;
    fewest = std::min(fewest, s.received);
    dropped += drops;
  }
  std::printf("multicast to %d members: %d complete, fewest received %.0f of "
              "%d; dropped at full receive buffers: %lld\n",
              kMembers, complete, fewest, kCount, dropped);
}
