// SPDX-License-Identifier: MIT
// The tool's words for what the network says: ICMP errors, TOS and ECN
// counts, the split of the sink's loss, and the search of vesk pmtu.
#include "args.h"
#include "path_report.h"
#include "pmtu_search.h"
#include "sink_stats.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <functional>

using namespace vesk::cli;

namespace {

std::uint32_t addr(const char *dotted) { return inet_addr(dotted); }

NetworkReport icmp(int error, int type, int code, const char *from,
                   std::uint32_t mtu = 0) {
  NetworkReport r;
  r.error = error;
  r.icmpType = static_cast<std::uint8_t>(type);
  r.icmpCode = static_cast<std::uint8_t>(code);
  r.reporter = addr(from);
  r.mtu = mtu;
  r.fromIcmp = true;
  return r;
}

} // namespace

TEST(CliNetworkReport, SaysWhoAndWhy) {
  struct Case {
    NetworkReport report;
    const char *want;
  };
  NetworkReport local;
  local.error = EMSGSIZE;
  local.mtu = 1400;
  NetworkReport bare;
  bare.error = EHOSTUNREACH;
  for (const Case &c : {
           Case{icmp(ECONNREFUSED, 3, 3, "198.18.0.2"),
                "from 198.18.0.2: port unreachable"},
           Case{icmp(EMSGSIZE, 3, 4, "198.18.1.1", 1280),
                "from 198.18.1.1: fragmentation needed, MTU 1280"},
           Case{icmp(EMSGSIZE, 3, 4, "198.18.1.1"),
                "from 198.18.1.1: fragmentation needed (no MTU given)"},
           Case{icmp(EHOSTUNREACH, 11, 0, "198.18.1.1"),
                "from 198.18.1.1: time to live exceeded"},
           Case{icmp(EHOSTUNREACH, 3, 1, "198.18.1.1"),
                "from 198.18.1.1: host unreachable"},
           Case{icmp(EHOSTUNREACH, 3, 13, "198.18.1.1"),
                "from 198.18.1.1: communication administratively "
                "prohibited"},
           Case{icmp(EPROTO, 12, 0, "198.18.1.1"),
                "from 198.18.1.1: parameter problem"},
           // Codes and types beyond the tables: named by number.
           Case{icmp(EHOSTUNREACH, 3, 16, "198.18.1.1"),
                "from 198.18.1.1: ICMP type 3 code 16 (No route to host)"},
           Case{icmp(EPROTO, 40, 2, "198.18.1.1"),
                "from 198.18.1.1: ICMP type 40 code 2 (Protocol error)"},
           Case{local, "from this host: message too long for the path MTU "
                       "here, 1400"},
           Case{bare, "from this host: No route to host"},
       })
    EXPECT_EQ(reportText(c.report), c.want);
}

TEST(CliNetworkReport, KindsByTypeAndCodeNotByErrno) {
  EXPECT_TRUE(isPortUnreachable(icmp(ECONNREFUSED, 3, 3, "198.18.0.2")));
  // EHOSTUNREACH with code 3 cannot come from the system, but the code
  // decides.
  EXPECT_TRUE(isPortUnreachable(icmp(EHOSTUNREACH, 3, 3, "198.18.0.2")));
  EXPECT_FALSE(isPortUnreachable(icmp(ECONNREFUSED, 3, 10, "198.18.0.2")));
  EXPECT_TRUE(isFragmentationNeeded(icmp(EMSGSIZE, 3, 4, "198.18.1.1", 1280)));
  NetworkReport local;
  local.error = EMSGSIZE;
  EXPECT_FALSE(isFragmentationNeeded(local));
}

TEST(CliTos, ParsesDecimalAndHexWithinAByte) {
  EXPECT_EQ(parseTos("0", "--tos"), 0);
  EXPECT_EQ(parseTos("184", "--tos"), 184);
  EXPECT_EQ(parseTos("0xb8", "--tos"), 0xb8);
  EXPECT_EQ(parseTos("0XFF", "--tos"), 255);
  for (const char *bad :
       {"256", "-1", "0x100", "0x", "0xg1", "ef", "", "1.5", "0x-1", "0x 1"})
    EXPECT_THROW(parseTos(bad, "--tos"), UsageError) << bad;
}

TEST(CliTos, CountsEcnAcrossDscpValues) {
  TosCounts c;
  for (int i = 0; i < 5; ++i)
    c.add(0x03); // CE
  c.add(0xbb);   // EF with CE
  c.add(0xb8);   // EF, not ECT
  c.add(0x02);   // ECT(0)
  c.add(0x01);   // ECT(1)
  c.add(-1);     // not known
  c.add(256);
  EXPECT_EQ(c.ecn(Ecn::Ce), 6);
  EXPECT_EQ(c.ecn(Ecn::Ect0), 1);
  EXPECT_EQ(c.ecn(Ecn::Ect1), 1);
  EXPECT_EQ(c.ecn(Ecn::NotEct), 1);
  EXPECT_EQ(c.unknown(), 2);
  EXPECT_EQ(c.total(), 11);
  EXPECT_EQ(c.text(), "tos 0x03 5, 0x01 1, 0x02 1, 0xb8 1, +1 more, unknown 2");
  EXPECT_EQ(c.ecnText(), "ECN CE 6, ECT(0) 1, ECT(1) 1, not-ECT 1");
  EXPECT_EQ(c.json(), "\"tos\":{\"0x01\":1,\"0x02\":1,\"0x03\":5,\"0xb8\":1,"
                      "\"0xbb\":1},\"ecn_ce\":6,\"ecn_ect0\":1,\"ecn_ect1\":1,"
                      "\"ecn_not_ect\":1");
}

TEST(CliTos, ShowsTheFourMostFrequentAndCountsTheRest) {
  TosCounts c;
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i <= t; ++i)
      c.add(t << 2);
  EXPECT_EQ(c.text(), "tos 0x1c 8, 0x18 7, 0x14 6, 0x10 5, +4 more");
  EXPECT_EQ(c.ecnText(), "ECN CE 0, ECT(0) 0, ECT(1) 0, not-ECT 36");
  EXPECT_EQ(TosCounts().text(), "tos unknown");
}

TEST(CliSinkLoss, SplitsWhatThisHostDroppedFromWhatWasLostBefore) {
  struct Case {
    long long lost, dropped, here, before;
  };
  for (Case c : {Case{0, 0, 0, 0}, Case{100, 0, 0, 100}, Case{100, 100, 100, 0},
                 Case{100, 30, 30, 70},
                 // Drops of other senders on the port are not this run's.
                 Case{10, 500, 10, 0}, Case{0, 7, 0, 0}}) {
    LossSplit s = splitLoss(c.lost, c.dropped);
    EXPECT_EQ(s.here, c.here) << c.lost << " " << c.dropped;
    EXPECT_EQ(s.before, c.before) << c.lost << " " << c.dropped;
  }
}

TEST(CliSinkLoss, SaysTheSinkFellBehindWhenItsBufferTookMostOfTheLoss) {
  RunReport r;
  r.lost = 1000;
  r.droppedHere = 1000;
  auto lines = formatPathReport(r, false);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "  loss: 1000 by this host's receive buffer (the sink "
                      "fell behind, not the path), 0 before it");
  r.droppedHere = 10;
  EXPECT_EQ(formatPathReport(r, false)[3],
            "  loss: 10 by this host's receive buffer, 990 before it");
  r.droppedHere.reset();
  EXPECT_EQ(formatPathReport(r, false)[3],
            "  loss: this host's receive buffer drops unknown");
}

// A coalescing sink's buffer drops a coalesced read whole and counts it
// once: 10 drops may be 10 to 640 datagrams, so the split is a range, and a
// loss that 64 datagrams per drop explain is the sink's.
TEST(CliSinkLoss, CoalescedDropsGiveARange) {
  struct Case {
    long long lost, dropped, least, most;
  };
  for (Case c : {Case{640, 10, 10, 640}, Case{1000, 10, 10, 640},
                 Case{100, 10, 10, 100}, Case{5, 10, 5, 5}}) {
    LossSplit s = splitLoss(c.lost, c.dropped, kMostPerCoalescedDrop);
    EXPECT_EQ(s.here, c.least) << c.lost << " " << c.dropped;
    EXPECT_EQ(s.hereMost, c.most) << c.lost << " " << c.dropped;
    EXPECT_EQ(s.before, c.lost - c.least) << c.lost << " " << c.dropped;
  }
  RunReport r;
  r.coalesced = true;
  r.lost = 558336;
  r.droppedHere = 8724; // 558336 / 64, as a stopped coalescing sink saw it
  auto lines = formatPathReport(r, false);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "  loss: 8724 to 558336 by this host's receive buffer, "
                      "0 to 549612 before it: the sink fell behind");
  EXPECT_EQ(lines[4], "  (8724 coalesced reads dropped whole, up to 64 "
                      "datagrams each)");
  for (const auto &line : lines)
    EXPECT_LT(line.size(), 100u) << line;
  auto json = formatPathReport(r, true);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_NE(json[0].find("\"drops_coalesced\":true,\"dropped_here\":8724,"
                         "\"lost_before\":0}"),
            std::string::npos)
      << json[0];
  r.coalesced = false; // the same count of a plain sink is datagrams
  EXPECT_EQ(formatPathReport(r, false)[3],
            "  loss: 8724 by this host's receive buffer, 549612 before it");
}

TEST(CliSinkPath, TextLinesStayUnderAHundredColumnsAndJsonIsOneObject) {
  RunReport r;
  r.run = 0x0123456789abcdef;
  r.from = {0xC6120102, 40000};
  r.lost = 123456789;
  r.droppedHere = 123456789;
  r.kernelTimes = true;
  r.sinkClockJitterMs = 12345.678;
  r.transitMinMs = 100000.5;
  r.transitAvgMs = 100001.5;
  r.jitterMs = 0.5;
  for (int t = 0; t < 256; ++t)
    for (int i = 0; i < (t < 4 ? 10 : 1); ++i)
      r.tos.add(t);
  for (const auto &line : formatPathReport(r, false))
    EXPECT_LT(line.size(), 100u) << line;
  auto json = formatPathReport(r, true);
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0].rfind("{\"event\":\"path\",\"run\":\"0123456789abcdef\","
                          "\"from\":\"198.18.1.2:40000\",\"clock\":\"kernel\","
                          "\"jitter_ms\":0.500,\"sink_clock_jitter_ms\":"
                          "12345.678,",
                          0),
            0u)
      << json[0];
  EXPECT_NE(json[0].find("\"dropped_here\":123456789,\"lost_before\":0}"),
            std::string::npos)
      << json[0];
}

// Transit and the sink-clock jitter from arrivals the table is given; the
// kernel's times and the sink's own are kept apart.
TEST(CliSinkPath, RunTableKeepsKernelAndSinkClockJitterApart) {
  std::vector<RunReport> reports;
  RunTable table({}, [&](const RunReport &r) { reports.push_back(r); });
  table.noteDrops(40);
  std::vector<std::byte> d(64);
  auto at = SinkClock::now();
  for (std::uint64_t seq = 0; seq < 4; ++seq) {
    writeStreamHeader(d, {7, seq, 1'000'000 * seq, false});
    Arrival a{d, {0x7F000001, 9}, 1'000'000 * seq + 50'000, at};
    a.kernelTime = true;
    a.readNs = 1'000'000 * seq + 50'000 + (seq % 2 == 0 ? 0 : 2'000'000);
    a.tos = 0x02;
    table.take(a);
  }
  table.noteDrops(43);
  table.finish();
  ASSERT_EQ(reports.size(), 1u);
  const RunReport &r = reports[0];
  EXPECT_TRUE(r.kernelTimes);
  EXPECT_DOUBLE_EQ(r.jitterMs, 0);
  ASSERT_TRUE(r.sinkClockJitterMs);
  EXPECT_GT(*r.sinkClockJitterMs, 0.3);
  EXPECT_DOUBLE_EQ(*r.transitMinMs, 0.05);
  EXPECT_EQ(r.tos.ecn(Ecn::Ect0), 4);
  EXPECT_EQ(r.droppedHere, 3);
}

namespace {

// Plays a path against the search: payloads up to `crosses` come back;
// above it a router at `reporter` says `mtu` (0: nothing, the probe
// vanishes). Returns the sizes probed.
std::vector<int> play(PmtuSearch &s, int crosses, int mtu,
                      std::uint32_t reporter = 0x010112C6) {
  std::vector<int> probed;
  for (int n = 0; n < 64; ++n) {
    auto size = s.next();
    if (!size)
      break;
    probed.push_back(*size);
    if (*size <= crosses)
      s.echoed(*size);
    else if (mtu > 0)
      s.routerLimit(*size, reporter, mtu);
    else
      s.silent(*size);
  }
  return probed;
}

} // namespace

TEST(CliPmtuSearch, AReportedMtuIsProbedAtOnce) {
  PmtuSearch s(8, 1472);
  EXPECT_EQ(play(s, 1252, 1280), (std::vector<int>{8, 1472, 1252}));
  EXPECT_EQ(s.largestEchoed(), 1252);
  EXPECT_EQ(s.limit().kind, PmtuLimit::Kind::Router);
  EXPECT_EQ(s.limit().mtu, 1280);
  EXPECT_EQ(s.limit().reporter, 0x010112C6u);
}

TEST(CliPmtuSearch, ASilentLimitIsFoundExactlyByHalving) {
  for (int crosses : {8, 9, 100, 972, 1000, 1471}) {
    PmtuSearch s(8, 1472);
    auto probed = play(s, crosses, 0);
    EXPECT_EQ(s.largestEchoed(), crosses);
    EXPECT_EQ(s.limit().kind, PmtuLimit::Kind::Silent);
    EXPECT_EQ(s.limit().size, crosses + 1);
    EXPECT_LE(probed.size(), 14u) << crosses; // 8, 1472, then halving
  }
}

TEST(CliPmtuSearch, NothingRefusedMeansNoLimit) {
  PmtuSearch s(8, 1472);
  EXPECT_EQ(play(s, 1472, 0), (std::vector<int>{8, 1472}));
  EXPECT_EQ(s.limit().kind, PmtuLimit::Kind::None);
  PmtuSearch one(8, 8);
  EXPECT_EQ(play(one, 8, 0), (std::vector<int>{8}));
  EXPECT_EQ(one.largestEchoed(), 8);
}

TEST(CliPmtuSearch, TheFirstProbeUnansweredMeansNoEcho) {
  PmtuSearch s(8, 1472);
  EXPECT_EQ(play(s, 0, 0), (std::vector<int>{8}));
  EXPECT_TRUE(s.unreachable());
  EXPECT_FALSE(s.largestEchoed());
}

// Routers that lie or say too little: an MTU the probe would have fitted,
// none at all, one below the headers. The search still ends, each probe
// inside what is not yet known.
TEST(CliPmtuSearch, UselessMtusOnlyExcludeTheProbedSize) {
  for (int mtu : {1500, 1501, 65535, 1, 27}) {
    PmtuSearch s(8, 1472);
    std::vector<int> probed;
    for (int n = 0; n < 64; ++n) {
      auto size = s.next();
      if (!size)
        break;
      probed.push_back(*size);
      if (*size <= 600)
        s.echoed(*size);
      else
        s.routerLimit(*size, 1, mtu);
    }
    EXPECT_LT(probed.size(), 64u) << mtu;
    EXPECT_EQ(s.largestEchoed(), 600) << mtu;
  }
}

TEST(CliPmtuSearch, ThisHostsRefusalBoundsTheSearch) {
  PmtuSearch s(8, 1472);
  ASSERT_EQ(s.next(), 8);
  s.echoed(8);
  ASSERT_EQ(s.next(), 1472);
  s.hostLimit(1472, 1400);
  ASSERT_EQ(s.next(), 1372);
  s.echoed(1372);
  EXPECT_FALSE(s.next());
  EXPECT_EQ(s.limit().kind, PmtuLimit::Kind::ThisHost);
  EXPECT_EQ(s.limit().mtu, 1400);
}
