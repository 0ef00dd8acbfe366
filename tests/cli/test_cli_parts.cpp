// SPDX-License-Identifier: MIT
// Round-trip and stream statistics, option parsing and formats of the
// vesk tool.
#include "addresses.h"
#include "args.h"
#include "format.h"
#include "rtt_stats.h"
#include "stream_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace vesk::cli;

TEST(CliRttSummary, OddCountHasTheMiddleValueAsMedian) {
  RttSummary s = summarise({5.0, 1.0, 3.0});
  EXPECT_DOUBLE_EQ(s.min, 1.0);
  EXPECT_DOUBLE_EQ(s.median, 3.0);
  EXPECT_DOUBLE_EQ(s.avg, 3.0);
  EXPECT_DOUBLE_EQ(s.max, 5.0);
}

TEST(CliRttSummary, EvenCountAveragesTheTwoMiddleValues) {
  RttSummary s = summarise({4.0, 1.0, 2.0, 10.0});
  EXPECT_DOUBLE_EQ(s.median, 3.0);
  EXPECT_DOUBLE_EQ(s.avg, 4.25);
}

// Nearest rank: with 1..N shuffled, p99 is the ceil(0.99 N)-th value.
TEST(CliRttSummary, P99IsTheNearestRank) {
  struct Case {
    int n;
    double p99;
  };
  for (Case c : {Case{1, 1}, Case{50, 50}, Case{100, 99}, Case{101, 100},
                 Case{200, 198}, Case{1000, 990}}) {
    std::vector<double> v;
    for (int i = 1; i <= c.n; ++i)
      v.push_back(i);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    EXPECT_DOUBLE_EQ(summarise(v).p99, c.p99) << "n=" << c.n;
  }
}

TEST(CliRttSummary, EmptySampleIsAllZero) {
  RttSummary s = summarise({});
  EXPECT_EQ(s.min, 0);
  EXPECT_EQ(s.max, 0);
  EXPECT_EQ(s.p99, 0);
}

const std::vector<Option> kKnown = {
    {"count", 'c', true}, {"quiet", 'q', false}, {"port", 0, true}};

TEST(CliParseArgs, ValueFormsAndPositionals) {
  ParsedArgs a = parseArgs({"-c5", "x", "--port=7", "-q", "--", "-y"}, kKnown);
  EXPECT_EQ(a.value("count"), "5");
  EXPECT_EQ(a.value("port"), "7");
  EXPECT_TRUE(a.has("quiet"));
  EXPECT_EQ(a.positionals, (std::vector<std::string>{"x", "-y"}));
  EXPECT_FALSE(a.help);
  // A value is taken as is, even when it starts with '-'.
  EXPECT_EQ(parseArgs({"-c", "-5"}, kKnown).value("count"), "-5");
  EXPECT_EQ(parseArgs({"-"}, kKnown).positionals.at(0), "-");
  EXPECT_TRUE(parseArgs({"x", "--help"}, kKnown).help);
}

TEST(CliParseArgs, RejectsWhatItDoesNotKnow) {
  for (std::vector<std::string> bad : {std::vector<std::string>{"--counts"},
                                       {"-qx"},
                                       {"--port"},
                                       {"--quiet=1"},
                                       {"-c"}}) {
    EXPECT_THROW(parseArgs(bad, kKnown), UsageError) << bad.at(0);
  }
}

TEST(CliParseValues, DestinationsAndNumbers) {
  EXPECT_EQ(parseDestination("10.1.2.3:65535").to_string(), "10.1.2.3:65535");
  EXPECT_EQ(parseInteger("-3", "n", -5, 5), -3);
  EXPECT_THROW(parseInteger("9223372036854775808", "n", 0, 10), UsageError);
  EXPECT_THROW(parseInteger(" 1", "n", 0, 10), UsageError);
}

// The library's parser decides, and its reason reaches the user: the
// message names the part that is wrong and ends with why.
TEST(CliParseValues, BadDestinationsSayWhy) {
  struct Case {
    const char *text;
    const char *names; // the message's start
    const char *why;   // the message's end
  };
  const Case cases[] = {
      {"10.1.2.3", "destination '10.1.2.3' has no port", ")"},
      {"127.0.0.01:7", "address '127.0.0.01'", ": a number has a leading zero"},
      {"10.1.2:80", "address '10.1.2'",
       ": an IPv4 address has exactly four octets"},
      {":80", "address ''", ": empty address"},
      {"300.1.2.3:80", "address '300.1.2.3'", ": an octet is larger than 255"},
      {"a.b.c.d:80", "address 'a.b.c.d'", ": an octet is not a decimal number"},
      {"10.1.2.3:", "port ''", ": the port is not a decimal number"},
      {"10.1.2.3:8x", "port '8x'", ": unexpected characters after the address"},
      {"10.1.2.3:08", "port '08'", ": a number has a leading zero"},
      {"10.1.2.3:0", "port 0", " is outside 1..65535"},
      {"10.1.2.3:65536", "port 65536", " is outside 1..65535"},
  };
  for (const Case &c : cases) {
    try {
      (void)parseDestination(c.text);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const UsageError &e) {
      std::string_view got = e.what();
      EXPECT_TRUE(got.starts_with(c.names) && got.ends_with(c.why))
          << c.text << ": " << got;
    }
  }
}

TEST(CliFormatPayload, TextEscapesWhatWouldBreakTheLine) {
  const unsigned char bytes[] = {'a', '\n', '\t', '\\', 0, 0x7f, 0xff, 'z'};
  EXPECT_EQ(formatPayload(bytes, sizeof bytes, PayloadStyle::Text),
            "a\\n\\t\\\\\\x00\\x7f\\xffz");
  EXPECT_EQ(formatPayload(bytes, 3, PayloadStyle::Hex), "61 0a 09");
  EXPECT_EQ(formatPayload(bytes, 0, PayloadStyle::Hex), "");
}

TEST(CliParseValues, BitRates) {
  struct Case {
    const char *text;
    double bits;
  };
  for (Case c : {Case{"50M", 50e6}, Case{"1.5G", 1.5e9}, Case{"800k", 800e3},
                 Case{"1000", 1000}, Case{"2.5m", 2.5e6}, Case{"100G", 100e9}})
    EXPECT_DOUBLE_EQ(parseBitrate(c.text, "--bitrate"), c.bits) << c.text;
  for (const char *bad :
       {"", "M", "5X", "-1M", "0", "0.5", "101G", "1e400", "nan", "5 M", "M5"})
    EXPECT_THROW(parseBitrate(bad, "--bitrate"), UsageError) << bad;
}

// The header's layout is what other programs read: big-endian run id,
// sequence number and send time, in that order.
TEST(CliStreamHeader, LayoutAndRoundTrip) {
  std::array<std::byte, 20> d{};
  writeStreamHeader(d, {0x01020304u, 0xA0B0C0D0u, 0x1122334455667788u});
  const unsigned char want[16] = {1,    2,    3,    4,    0xA0, 0xB0,
                                  0xC0, 0xD0, 0x11, 0x22, 0x33, 0x44,
                                  0x55, 0x66, 0x77, 0x88};
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(std::to_integer<unsigned>(d[i]), want[i]) << "byte " << i;
  fillStreamPattern(d);
  EXPECT_EQ(std::to_integer<unsigned>(d[0]), 1u); // header left alone
  EXPECT_EQ(std::to_integer<unsigned>(d[17]), 17u);
  auto h = readStreamHeader(d);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->run, 0x01020304u);
  EXPECT_EQ(h->seq, 0xA0B0C0D0u);
  EXPECT_EQ(h->sentNs, 0x1122334455667788u);
  EXPECT_FALSE(readStreamHeader(std::span(d).first(15)));
}

// Datagram i is due at i / rate from the start, whatever happened before.
TEST(CliPacing, AbsoluteSchedule) {
  using std::chrono::microseconds;
  PacingSchedule::Clock::time_point start{std::chrono::seconds(100)};
  PacingSchedule s(start, 1000.0, 10);
  struct Case {
    long long atUs; // from the start
    long long due;
  };
  for (Case c : {Case{-1, 0}, Case{0, 1}, Case{999, 1}, Case{1000, 2},
                 Case{4500, 5}, Case{9000, 10}, Case{1'000'000, 10}})
    EXPECT_EQ(s.dueBy(start + microseconds(c.atUs)), c.due) << c.atUs;
  EXPECT_EQ(s.dueAt(0), start);
  EXPECT_EQ(s.dueAt(10), start + std::chrono::milliseconds(10));
  // A fractional rate keeps its spacing too: 3 per second, 1/3 s apart.
  PacingSchedule third(start, 3.0, 100);
  EXPECT_EQ(third.dueBy(start + std::chrono::milliseconds(999)), 3);
  EXPECT_EQ(third.dueBy(start + std::chrono::milliseconds(1000)), 4);
}

// Sequence accounting: each case is the order in which sequence numbers
// arrive, and what the run must then report.
TEST(CliStreamStats, LossReorderingAndDuplicates) {
  constexpr std::uint32_t W = StreamRunStats::kWindow;
  struct Case {
    const char *name;
    std::vector<std::uint32_t> arrivals;
    long long received, lost, outOfOrder, duplicates;
  };
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4}, 5, 0, 0, 0},
      {"one lost", {0, 1, 3, 4}, 4, 1, 0, 0},
      {"lost at the end is not seen", {0, 1, 2}, 3, 0, 0, 0},
      {"swapped pair", {0, 2, 1, 3}, 4, 0, 1, 0},
      {"late arrivals fill the gap", {0, 3, 1, 2}, 4, 0, 2, 0},
      {"duplicate in order", {0, 1, 1, 2}, 4, 0, 0, 1},
      {"duplicate of a late one", {0, 2, 1, 1}, 4, 0, 1, 1},
      {"duplicate of the highest", {0, 1, 1, 1}, 4, 0, 0, 2},
      {"joined late: the missed start is lost", {5, 6}, 2, 5, 0, 0},
      {"lost never below zero", {0, 0, 0}, 3, 0, 0, 2},
      // The window moved on: slot 1 was cleared on the way to W + 50, so
      // W + 1 is a late first copy, not a duplicate of 1.
      {"slot reused after the window moved",
       {0, 1, 100, W + 50, W + 1},
       5,
       W + 51 - 5,
       1,
       0},
      {"jump past the whole window", {1, W + 2, W + 1}, 3, W + 3 - 3, 1, 0},
      {"too old to tell: counted as late",
       {0, W + 10, 5, 5},
       4,
       W + 11 - 4,
       2,
       0},
  };
  for (const Case &c : cases) {
    StreamRunStats s;
    for (std::uint32_t seq : c.arrivals)
      s.arrive(seq, 0, 1'000'000, 100);
    EXPECT_EQ(s.received(), c.received) << c.name;
    EXPECT_EQ(s.bytes(), 100 * c.received) << c.name;
    EXPECT_EQ(s.lost(), c.lost) << c.name;
    EXPECT_EQ(s.outOfOrder(), c.outOfOrder) << c.name;
    EXPECT_EQ(s.duplicates(), c.duplicates) << c.name;
  }
}

// Interarrival jitter, J += (|D| - J) / 16 with D the change of transit
// time between consecutive arrivals, against figures worked out by hand.
TEST(CliStreamStats, JitterOfRfc3550) {
  constexpr std::uint64_t ms = 1'000'000;
  struct Case {
    const char *name;
    std::vector<std::uint64_t> sentMs, arrivedMs;
    double jitterMs;
  };
  const Case cases[] = {
      {"steady transit", {0, 10, 20, 30}, {5, 15, 25, 35}, 0.0},
      // Transits 5, 7, 4, 8: D = 2, -3, 4.
      // J = 2/16 = 0.125; 0.125 + (3 - 0.125)/16 = 0.3046875;
      // 0.3046875 + (4 - 0.3046875)/16 = 0.53564453125.
      {"hand-computed", {0, 10, 20, 30}, {5, 17, 24, 38}, 0.53564453125},
      // The same arrivals with the receiver's clock 1000 s ahead, and in
      // arrival order rather than send order: only differences count.
      {"clock offset cancels",
       {0, 10, 20, 30},
       {1'000'005, 1'000'017, 1'000'024, 1'000'038},
       0.53564453125},
      {"one datagram", {0}, {3}, 0.0},
      // Arrival order 0, 2, 1 (sent 0, 20, 10 ms; transits 1, 1, 13):
      // D = 0 then 12: J = 12/16 = 0.75.
      {"reordered", {0, 20, 10}, {1, 21, 23}, 0.75},
  };
  for (const Case &c : cases) {
    StreamRunStats s;
    for (std::size_t i = 0; i < c.sentMs.size(); ++i)
      s.arrive(static_cast<std::uint32_t>(i), c.sentMs[i] * ms,
               c.arrivedMs[i] * ms, 64);
    EXPECT_NEAR(s.jitterMs(), c.jitterMs, 1e-9) << c.name;
  }
}
