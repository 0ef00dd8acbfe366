// SPDX-License-Identifier: MIT
// Round-trip statistics and option parsing of the vesk tool.
#include "addresses.h"
#include "args.h"
#include "format.h"
#include "rtt_stats.h"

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
  EXPECT_TRUE(isMulticast(parseIpv4("224.0.0.1", "a")));
  EXPECT_TRUE(isMulticast(parseIpv4("239.255.255.255", "a")));
  EXPECT_FALSE(isMulticast(parseIpv4("240.0.0.1", "a")));
  EXPECT_FALSE(isMulticast(parseIpv4("223.255.255.255", "a")));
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
