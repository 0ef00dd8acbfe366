// SPDX-License-Identifier: MIT
// Round-trip and stream statistics, option parsing and formats of the
// vesk tool.
#include "addresses.h"
#include "args.h"
#include "format.h"
#include "net.h"
#include "netns.h"
#include "rtt_stats.h"
#include "sink_stats.h"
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

// IPv6 forms are named as such, not as a malformed octet.
TEST(CliParseValues, Ipv6IsNotSupported) {
  for (const char *text : {"[::1]:7000", "[::1]", "::1", "fe80::1:7000"}) {
    try {
      (void)parseDestination(text);
      ADD_FAILURE() << text << " was accepted";
    } catch (const UsageError &e) {
      EXPECT_NE(
          std::string_view(e.what()).find("IPv6 addresses are not supported"),
          std::string_view::npos)
          << text << ": " << e.what();
    }
  }
  EXPECT_THROW(
      {
        try {
          (void)parseIpv4("::1", "--iface");
        } catch (const UsageError &e) {
          EXPECT_STREQ(e.what(), "--iface '::1': IPv6 addresses are not "
                                 "supported (IPv4 only, such as 127.0.0.1)");
          throw;
        }
      },
      UsageError);
}

// A unit or none: a bare number is the option's documented unit, and the
// limits are checked in it, whatever unit the value was given in.
TEST(CliParseValues, DurationsTakeAUnit) {
  using Unit = DurationUnit;
  struct Case {
    const char *text;
    Unit unit;
    double seconds;
  };
  const Case good[] = {
      {"500", Unit::Milliseconds, 0.5},  {"500ms", Unit::Milliseconds, 0.5},
      {"2s", Unit::Milliseconds, 2},     {"1m", Unit::Milliseconds, 60},
      {"1.5s", Unit::Milliseconds, 1.5}, {"0.25", Unit::Seconds, 0.25},
      {"2", Unit::Seconds, 2},           {"250ms", Unit::Seconds, 0.25},
      {"1.5m", Unit::Seconds, 90},       {"1e3ms", Unit::Seconds, 1},
      {"86400s", Unit::Seconds, 86400},  {"1440m", Unit::Seconds, 86400},
  };
  for (const Case &c : good)
    EXPECT_DOUBLE_EQ(
        parseDuration(c.text, "--d", c.unit, 0.001, 86'400'000).count(),
        c.seconds)
        << c.text;
  // Within 1..86400 s: 86400s is the limit exactly, 86401s and 1441m not.
  EXPECT_NO_THROW(parseDuration("86400s", "--d", Unit::Seconds, 1, 86'400));
  for (const char *bad : {"86401s", "1441m", "999ms", "0s", "-1s"})
    EXPECT_THROW(parseDuration(bad, "--d", Unit::Seconds, 1, 86'400),
                 UsageError)
        << bad;
  for (const char *bad : {"", "s", "ms", "5h", "5 s", "5sec", "five", "nan",
                          "1e400s", "s5", "5mss"})
    EXPECT_THROW(parseDuration(bad, "--d", Unit::Milliseconds, 0, 1e9),
                 UsageError)
        << bad;
  try {
    (void)parseDuration("2m", "--idle", Unit::Milliseconds, 1, 86'400);
    ADD_FAILURE() << "2m accepted";
  } catch (const UsageError &e) {
    EXPECT_STREQ(e.what(), "--idle 2m is outside 1..86400 ms");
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

// The header's layout is what other programs read: magic, version, flags,
// reserved bytes, then big-endian run id, sequence number and send time.
TEST(CliStreamHeader, LayoutAndRoundTrip) {
  std::array<std::byte, 36> d{};
  writeStreamHeader(
      d, {0x0102030405060708u, 0xA0B0C0D0E0F00010u, 0x1122334455667788u, true});
  const unsigned char want[32] = {
      'V',  'S',  'T',  'M',  1,    1,    0,    0,    1,    2,    3,
      4,    5,    6,    7,    8,    0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0,
      0x00, 0x10, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  for (std::size_t i = 0; i < 32; ++i)
    EXPECT_EQ(std::to_integer<unsigned>(d[i]), want[i]) << "byte " << i;
  fillStreamPattern(d);
  EXPECT_EQ(std::to_integer<unsigned>(d[0]), 'V'); // header left alone
  EXPECT_EQ(std::to_integer<unsigned>(d[33]), 33u);
  ParsedHeader p = readStreamHeader(d);
  ASSERT_EQ(p.verdict, HeaderVerdict::Ok);
  EXPECT_EQ(p.header.run, 0x0102030405060708u);
  EXPECT_EQ(p.header.seq, 0xA0B0C0D0E0F00010u);
  EXPECT_EQ(p.header.sentNs, 0x1122334455667788u);
  EXPECT_TRUE(p.header.end);
  writeStreamHeader(d, {1, 2, 3, false});
  EXPECT_EQ(std::to_integer<unsigned>(d[5]), 0u);
  EXPECT_FALSE(readStreamHeader(d).header.end);
}

// Every way a datagram can fail to be a stream datagram, by its reason.
TEST(CliStreamHeader, VerdictOfEachDefect) {
  std::array<std::byte, 32> good{};
  writeStreamHeader(good, {7, 8, 9, false});
  struct Case {
    const char *name;
    std::size_t size;
    std::size_t poke; // a byte changed, or 32 for none
    unsigned value;
    HeaderVerdict want;
  };
  const Case cases[] = {
      {"whole", 32, 32, 0, HeaderVerdict::Ok},
      {"one byte short", 31, 32, 0, HeaderVerdict::TooShort},
      {"empty", 0, 32, 0, HeaderVerdict::TooShort},
      {"magic's first byte", 32, 0, 'v', HeaderVerdict::WrongMagic},
      {"magic's last byte", 32, 3, 0, HeaderVerdict::WrongMagic},
      {"version 0", 32, 4, 0, HeaderVerdict::UnknownVersion},
      {"version 2", 32, 4, 2, HeaderVerdict::UnknownVersion},
      // Unknown flags and the reserved bytes are for later versions.
      {"other flags", 32, 5, 0xFE, HeaderVerdict::Ok},
      {"reserved", 32, 7, 0xFF, HeaderVerdict::Ok},
  };
  for (const Case &c : cases) {
    auto d = good;
    if (c.poke < d.size())
      d[c.poke] = static_cast<std::byte>(c.value);
    EXPECT_EQ(readStreamHeader(std::span(d).first(c.size)).verdict, c.want)
        << c.name;
  }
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
  constexpr std::uint64_t W = StreamRunStats::kWindow;
  struct Case {
    const char *name;
    std::vector<std::uint64_t> arrivals;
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
    for (std::uint64_t seq : c.arrivals)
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
      s.arrive(static_cast<std::uint64_t>(i), c.sentMs[i] * ms,
               c.arrivedMs[i] * ms, 64);
    EXPECT_NEAR(s.jitterMs(), c.jitterMs, 1e-9) << c.name;
  }
}

// What a run leaves out: each case is a run of good datagrams 0..9 (sent
// 1 ms apart on a clock of today, 5 ms transit) and then one more, which
// must or must not count.
TEST(CliStreamStats, ImplausibleValuesAreLeftOut) {
  constexpr std::uint64_t ms = 1'000'000, s = 1000 * ms;
  constexpr std::uint64_t today = 1'700'000'000 * s;
  constexpr std::uint64_t span = StreamRunStats::kPlausibleSpan;
  struct Case {
    const char *name;
    std::uint64_t seq, sentNs, transitNs;
    bool counted;
  };
  const Case cases[] = {
      {"next one", 10, today + 10 * ms, 5 * ms, true},
      {"the furthest plausible jump", 9 + span, today + 10 * ms, 5 * ms, true},
      {"one beyond it", 10 + span, today + 10 * ms, 5 * ms, false},
      {"the largest sequence number", UINT64_MAX, today + 10 * ms, 5 * ms,
       false},
      {"2^62", std::uint64_t{1} << 62, today + 10 * ms, 5 * ms, false},
      {"send time 0", 10, 0, today + 15 * ms, false},
      {"send time 2^64 - 1", 10, UINT64_MAX, today + 15 * ms + 1, false},
      {"transit 10 s longer", 10, today + 10 * ms, 5 * ms + 10 * s, true},
      {"transit just over 10 s longer", 10, today + 10 * ms,
       5 * ms + 10 * s + 1, false},
      // A send time ahead of the arrival: transit below 0 (modulo 2^64).
      {"transit 10 s shorter", 10, today + 20 * s, 5 * ms - 10 * s, true},
      {"transit just over 10 s shorter", 10, today + 20 * s,
       5 * ms - 10 * s - 1, false},
  };
  for (const Case &c : cases) {
    StreamRunStats st;
    for (std::uint64_t i = 0; i < 10; ++i)
      st.arrive(i, today + i * ms, today + i * ms + 5 * ms, 64);
    Taken t = st.arrive(c.seq, c.sentNs, c.sentNs + c.transitNs, 64);
    EXPECT_EQ(t == Taken::Counted, c.counted) << c.name;
    EXPECT_EQ(st.received(), c.counted ? 11 : 10) << c.name;
    EXPECT_EQ(st.implausible(), c.counted ? 0 : 1) << c.name;
    if (!c.counted) {
      EXPECT_EQ(st.lost(), 0) << c.name;
      EXPECT_EQ(st.jitterMs(), 0.0) << c.name;
    }
  }
}

// The sender's total from the end datagrams: tail loss counts, a total
// that contradicts what arrived does not.
TEST(CliStreamStats, EndDatagramsGiveTheSendersTotal) {
  StreamRunStats st;
  for (std::uint64_t i = 0; i < 10; ++i)
    st.arrive(i, 0, 0, 64);
  EXPECT_FALSE(st.sent());
  EXPECT_EQ(st.lost(), 0); // the missing tail is not seen yet
  EXPECT_EQ(st.end(5, 0, 0), Taken::Implausible); // fewer than arrived
  EXPECT_EQ(st.end(12 + StreamRunStats::kPlausibleSpan, 0, 0),
            Taken::Implausible);
  EXPECT_EQ(st.end(25, UINT64_MAX, 1'700'000'000'000'000'000),
            Taken::Implausible); // send time
  EXPECT_EQ(st.end(25, 0, 0), Taken::Counted);
  EXPECT_EQ(st.sent(), 25);
  EXPECT_EQ(st.lost(), 15);
  EXPECT_EQ(st.expected(), 25);
  EXPECT_FALSE(st.complete());
  EXPECT_EQ(st.end(25, 0, 0), Taken::RepeatedEnd);
  EXPECT_EQ(st.end(26, 0, 0), Taken::Implausible);
  EXPECT_EQ(st.arrive(25, 0, 0, 64), Taken::Implausible); // beyond the total
  for (std::uint64_t i = 10; i < 25; ++i)
    st.arrive(i, 0, 0, 64);
  EXPECT_TRUE(st.complete());
  EXPECT_EQ(st.lost(), 0);
  EXPECT_EQ(st.implausible(), 5);
  // A run of which only the end arrived lost everything.
  StreamRunStats whole;
  EXPECT_EQ(whole.end(40, 0, 0), Taken::Counted);
  EXPECT_EQ(whole.lost(), 40);
  EXPECT_EQ(whole.received(), 0);
}

namespace {

// A run table fed by hand: datagram times are milliseconds from a start.
class RunTableTest : public ::testing::Test {
protected:
  void make(std::size_t maxRuns) {
    table = std::make_unique<RunTable>(
        RunTable::Limits{maxRuns, std::chrono::seconds(2),
                         std::chrono::seconds(1)},
        [this](const RunReport &r) { reports.push_back(r); });
  }
  void send(std::uint64_t run, std::uint64_t seq, long long atMs,
            bool end = false, std::uint16_t port = 5000) {
    std::array<std::byte, 64> d{};
    writeStreamHeader(d, {run, seq, static_cast<std::uint64_t>(atMs), end});
    table->take({d,
                 {0x7F000001, port},
                 static_cast<std::uint64_t>(atMs) + 5,
                 at(atMs)});
  }
  void sendRun(std::uint64_t run, int count, long long fromMs) {
    for (int i = 0; i < count; ++i)
      send(run, static_cast<std::uint64_t>(i), fromMs + i);
  }
  static SinkClock::time_point at(long long ms) {
    return SinkClock::time_point{} + std::chrono::hours(1) +
           std::chrono::milliseconds(ms);
  }
  std::vector<std::uint64_t> summarised() const {
    std::vector<std::uint64_t> runs;
    for (const auto &r : reports)
      if (r.event == RunReport::Event::Summary)
        runs.push_back(r.run);
    return runs;
  }
  std::unique_ptr<RunTable> table;
  std::vector<RunReport> reports;
};

} // namespace

TEST_F(RunTableTest, FullTableRefusesWhenEveryRunHasSettled) {
  make(2);
  sendRun(1, 8, 0);
  sendRun(2, 8, 0);
  send(3, 0, 20);
  send(3, 1, 21);
  EXPECT_EQ(table->counters().refused, 2);
  EXPECT_EQ(table->counters().runsDisplaced, 0);
  EXPECT_EQ(table->runs(), 2u);
  sendRun(1, 9, 30); // the settled runs go on being counted
  table->finish();
  ASSERT_EQ(summarised().size(), 2u);
  EXPECT_EQ(reports[0].run, 1u);
  EXPECT_EQ(reports[0].received, 8 + 9);
  EXPECT_EQ(reports[0].duplicates, 8);
}

// The newcomer takes the place of the run with the fewest datagrams, the
// one seen least recently among equals; one of a single datagram leaves
// no summary, one of more does.
TEST_F(RunTableTest, NewRunDisplacesTheLeastRunUnderEightDatagrams) {
  make(3);
  sendRun(1, 7, 0);  // 7 datagrams: not settled yet
  sendRun(2, 2, 10); // 2
  send(3, 0, 20);    // 1, seen last
  send(4, 0, 30);    // displaces run 3 (fewest)
  EXPECT_EQ(table->counters().runsDisplaced, 1);
  EXPECT_TRUE(summarised().empty()); // run 3 had one datagram
  send(5, 0, 40); // runs 2 (2 datagrams) and 4 (1): run 4 goes
  send(6, 0, 50); // runs 2 (2) and 5 (1): run 5 goes
  EXPECT_TRUE(summarised().empty());
  send(2, 2, 55); // run 2: 3 datagrams, seen at 55
  send(7, 0, 60); // 6 goes
  send(8, 0, 61); // 7 goes
  send(8, 1, 62);
  send(8, 2, 63); // run 8: 3 datagrams, seen after run 2
  send(9, 0, 70); // ties at 3: run 2, seen least recently, goes
  ASSERT_EQ(summarised(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(reports.back().received, 3);
  EXPECT_EQ(table->counters().runsDisplaced, 6);
  sendRun(1, 1, 80); // run 1 reaches 8: settled
  send(10, 0, 90);   // displaces 9 (1 datagram)
  send(11, 0, 91);   // displaces 10
  send(11, 1, 92);
  send(12, 0, 93); // 8 (3) and 11 (2): 11 goes, summarised
  EXPECT_EQ(summarised(), (std::vector<std::uint64_t>{2, 11}));
  EXPECT_EQ(table->counters().refused, 0);
}

TEST_F(RunTableTest, RunWithItsEndIsSummarisedAtOnceAndNotStartedAgain) {
  make(4);
  sendRun(1, 100, 0);
  send(1, 100, 200, true);
  ASSERT_EQ(summarised(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(reports.back().sent, 100);
  EXPECT_EQ(reports.back().lost, 0);
  EXPECT_EQ(table->runs(), 0u);
  send(1, 100, 210, true); // repeats of the end
  send(1, 100, 220, true);
  send(1, 50, 221); // a straggler
  EXPECT_EQ(table->runs(), 0u);
  EXPECT_EQ(table->counters().afterSummary, 1);
  EXPECT_EQ(summarised().size(), 1u);
}

TEST_F(RunTableTest, EndWithDatagramsMissingWaitsForLateOnesThenCountsTail) {
  make(4);
  sendRun(1, 10, 0);
  sendRun(2, 10, 0);
  send(1, 12, 20, true); // 2 missing
  send(2, 12, 20, true);
  EXPECT_TRUE(summarised().empty());
  send(2, 10, 30);
  send(2, 11, 31); // run 2 now complete: at once
  ASSERT_EQ(summarised(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(reports.back().lost, 0);
  EXPECT_EQ(reports.back().outOfOrder, 0);
  table->expire(at(20 + 999));
  EXPECT_EQ(summarised().size(), 1u);
  table->expire(at(20 + 1000)); // the linger is over
  ASSERT_EQ(summarised(), (std::vector<std::uint64_t>{2, 1}));
  EXPECT_EQ(reports.back().lost, 2);
  EXPECT_EQ(reports.back().sent, 12);
}

TEST_F(RunTableTest, IdleRunIsSummarisedWithTotalUnknown) {
  make(4);
  sendRun(1, 10, 0);
  sendRun(2, 10, 1000);
  table->expire(at(9 + 1999));
  EXPECT_TRUE(summarised().empty());
  table->expire(at(9 + 2000));
  ASSERT_EQ(summarised(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(reports.back().sent);
  EXPECT_EQ(table->runs(), 1u);
}

TEST_F(RunTableTest, HeaderDefectsAndImplausibleValuesAreCountedApart) {
  make(1);
  std::array<std::byte, 64> d{};
  writeStreamHeader(d, {9, 0, 0, false});
  table->take({std::span(d).first(31), {1, 1}, 0, at(0)});
  d[0] = std::byte{0};
  table->take({d, {1, 1}, 0, at(0)});
  writeStreamHeader(d, {9, 0, 0, false});
  d[4] = std::byte{2};
  table->take({d, {1, 1}, 0, at(0)});
  EXPECT_EQ(table->runs(), 0u);
  EXPECT_FALSE(table->anyCounted());
  send(1, std::uint64_t{1} << 62, 0); // cannot even start a run
  EXPECT_EQ(table->runs(), 0u);
  sendRun(1, 3, 0);
  send(1, UINT64_MAX, 5);
  const SinkCounters &c = table->counters();
  EXPECT_EQ(c.tooShort, 1);
  EXPECT_EQ(c.wrongMagic, 1);
  EXPECT_EQ(c.unknownVersion, 1);
  EXPECT_EQ(c.implausible, 2);
  table->finish();
  EXPECT_EQ(reports.back().implausible, 1);
  EXPECT_EQ(reports.back().received, 3);
}

// Interval lines: a run of one datagram stays quiet; a rate needs 10 ms of
// arrivals.
TEST_F(RunTableTest, IntervalLinesAndRates) {
  make(4);
  send(1, 0, 0);
  sendRun(2, 5, 0); // 5 datagrams over 4 ms
  table->reportIntervals(at(5));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].run, 2u);
  EXPECT_FALSE(reports[0].rate);
  sendRun(3, 21, 100); // 21 datagrams 1 ms apart: 20 gaps in 20 ms
  table->finish();
  ASSERT_EQ(reports.size(), 4u);
  for (const RunReport &r : reports)
    if (r.run == 3) {
      ASSERT_TRUE(r.rate);
      EXPECT_DOUBLE_EQ(*r.rate, 1000.0);
      EXPECT_DOUBLE_EQ(*r.mbits, 1000.0 * 64 * 8 / 1e6);
    } else {
      EXPECT_FALSE(r.rate) << r.run;
    }
}

TEST(CliSinkReport, TextAndJson) {
  RunReport r;
  r.event = RunReport::Event::Summary;
  r.run = 0x00000000deadbeef;
  r.from = {0x7F000001, 4000};
  r.received = 990;
  r.bytes = 63360;
  r.lost = 10;
  r.expected = 1000;
  r.implausible = 2;
  r.jitterMs = 0.25;
  EXPECT_EQ(formatReport(r, false),
            "summary  run 00000000deadbeef from 127.0.0.1:4000: received 990, "
            "bytes 63360, rate - datagrams/s (- Mbit/s payload), lost 10 "
            "(1.0%; sender's total unknown), out of order 0, duplicates 0, "
            "implausible 2, jitter 0.250 ms, in 0 reads");
  EXPECT_EQ(formatReport(r, true),
            "{\"event\":\"summary\",\"run\":\"00000000deadbeef\",\"from\":"
            "\"127.0.0.1:4000\",\"received\":990,\"bytes\":63360,\"rate\":null,"
            "\"mbits\":null,\"lost\":10,\"sent\":null,\"out_of_order\":0,"
            "\"duplicates\":0,\"implausible\":2,\"jitter_ms\":0.250,"
            "\"reads\":0,\"coalesced\":false}");
  r.reads = 16;
  r.coalesced = true;
  EXPECT_NE(formatReport(r, false).find(", jitter 0.250 ms, in 16 reads, "
                                        "coalesced"),
            std::string::npos);
  EXPECT_NE(formatReport(r, true).find("\"reads\":16,\"coalesced\":true}"),
            std::string::npos);
  r.sent = 1000;
  r.rate = 999.96;
  r.mbits = 0.512;
  r.event = RunReport::Event::Interval;
  EXPECT_EQ(formatReport(r, false),
            "interval 00000000deadbeef: rate 1000/s, 0.51 Mbit/s, lost 10 "
            "(1.0%), jitter 0.250 ms");
  r.sent.reset();
  EXPECT_NE(formatReport(r, false).find(", lost 10 (1.0%), "),
            std::string::npos);
}

// An interval line fits a terminal of 100 columns also for a run near the
// tool's limits: a million datagrams/s, 10 Gbit/s, losses in the hundreds
// of thousands, a jitter of a tenth of a second; the rest is in --json.
TEST(CliSinkReport, IntervalLineUnderHundredColumns) {
  RunReport r;
  r.event = RunReport::Event::Interval;
  r.run = 0xffffffffffffffff;
  r.from = {0xFFFFFFFF, 65535};
  r.received = 4'000'000'000;
  r.bytes = 5'888'000'000'000;
  r.lost = 999'999;
  r.expected = 1'000'000;
  r.sent = 4'294'967'296;
  r.outOfOrder = r.duplicates = r.implausible = 999'999;
  r.jitterMs = 123.456;
  r.rate = 999'999.9;
  r.mbits = 9'999.99;
  std::string line = formatReport(r, false);
  EXPECT_LT(line.size(), 100u) << line;
  r.sent.reset();
  line = formatReport(r, false);
  EXPECT_LT(line.size(), 100u) << line;
}

TEST(CliFormat, GroupedThousands) {
  struct Case {
    long long n;
    const char *want;
  };
  for (Case c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"},
                 Case{235116, "235,116"}, Case{10000000, "10,000,000"},
                 Case{-1234, "-1,234"}})
    EXPECT_EQ(groupedThousands(c.n), c.want) << c.n;
}

// One group joined on two interfaces: each membership is left on the
// interface it was joined on, though the library leaves on the interface
// set at the time, so afterwards the group can be joined again on both.
TEST(CliGroupMembership, EachIsLeftOnTheInterfaceItWasJoinedOn) {
  VT_IN_NETNS([]() -> std::string {
    if (std::string why = vt::netns::addBroadcastInterface(); !why.empty())
      vt::netns::skip(why);
    const vesk::Ipv4 group(239, 255, 18, 9), vt0(198, 18, 0, 1);
    const vesk::Ipv4 lo = vesk::Ipv4::loopback();
    auto ep = vesk::Endpoint::open(0);
    NS_CHECK(ep, "endpoint");
    {
      GroupMembership onLo(*ep, group, lo);
      GroupMembership onVt0(*ep, group, vt0);
    }
    for (vesk::Ipv4 iface : {lo, vt0}) {
      vesk::set_group_interface(iface);
      std::error_code joined = ep->join(group);
      NS_CHECK(!joined,
               "join again on " + iface.to_string() + ": " + joined.message());
    }
    return "";
  });
}

// A repeatable option keeps every value in order; the last counts where
// one is read.
TEST(CliParseArgs, RepeatedOptionKeepsEveryValue) {
  const std::vector<Option> known = {{"iface", 0, true}, {"hex", 'x', false}};
  ParsedArgs p =
      parseArgs({"--iface", "127.0.0.1", "-x", "--iface=198.18.0.1"}, known);
  EXPECT_EQ(p.values("iface"),
            (std::vector<std::string>{"127.0.0.1", "198.18.0.1"}));
  EXPECT_EQ(p.value("iface"), "198.18.0.1");
  EXPECT_TRUE(p.values("hex").size() == 1 && p.values("port").empty());
}
