// SPDX-License-Identifier: MIT
// What the network says about datagrams across a router: the ICMP errors
// it sends (fragmentation needed with its MTU, time exceeded), the peer's
// port unreachable, TOS bytes that cross as set, and the tool on them:
// vesk pmtu, vesk ping and vesk sink.
#include "routed_bed.h"

#include "vesk.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using netbed::dotted;
using netbed::Millis;
using netbed::parseAddress;

namespace {

const std::string kTool = VESK_TOOL;
constexpr int kEchoPort = 7000;
constexpr int kClosedPort = 7999;

// Polls the endpoint's error queue (which never makes a receive wake) for
// up to `limit`: the first error as one line, "none" when none came.
std::string awaitError(int sd, Millis limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    VeskError e{};
    int got = veskRecvError(sd, &e);
    if (got < 0)
      return "failed " + std::to_string(got);
    if (got == 1)
      return "error " + std::to_string(e.error) + " type " +
             std::to_string(e.icmp_type) + " code " +
             std::to_string(e.icmp_code) + " from " + dotted(e.reporter) +
             " mtu " + std::to_string(e.mtu) + " to " + dotted(e.dest_addr) +
             ":" + std::to_string(e.dest_port);
    std::this_thread::sleep_for(5ms);
  }
  return "none";
}

std::string expectedError(int error, int type, int code, const char *from,
                          int mtu, const char *to, int port) {
  return "error " + std::to_string(error) + " type " + std::to_string(type) +
         " code " + std::to_string(code) + " from " + from + " mtu " +
         std::to_string(mtu) + " to " + to + ":" + std::to_string(port);
}

// Runs `body(sd)` in `host` on an endpoint connected to `to`:`port` that
// queues its errors; the lines it returns come back in order.
template <typename Body>
std::vector<std::string> onEndpoint(netbed::Host &host, const char *to,
                                    int port, Body body) {
  netbed::Process p = host.spawn([=](netbed::Channel &ch) {
    int sd = veskSocket(0);
    if (sd < 0 || veskConnect(sd, parseAddress(to), port) != 0 ||
        veskSetRecvInfo(sd, VESK_INFO_ERRORS) != 0) {
      ch.send("setup failed");
      return 1;
    }
    for (const std::string &line : body(sd))
      ch.send(line);
    ch.send("done");
    veskClose(sd);
    return 0;
  });
  std::vector<std::string> lines;
  while (auto line = p.receive(10s)) {
    if (*line == "done")
      break;
    lines.push_back(*line);
  }
  EXPECT_EQ(p.wait(5s), 0);
  return lines;
}

bool awaitListening(netbed::Host &host, int port) {
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04X ", port);
  for (int i = 0; i < 500; ++i) {
    if (host.exec({"cat", "/proc/net/udp"}).output.find(portHex) !=
        std::string::npos)
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A tool command left running in a host (an echo server, a sink); its
// output once it ended.
netbed::Process startTool(netbed::Host &host, std::vector<std::string> args,
                          Millis limit) {
  args.insert(args.begin(), kTool);
  return host.spawn([args, limit](netbed::Channel &ch) {
    netbed::CommandResult r = netbed::runCommand(args, {}, limit);
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
      ch.send("out " + line);
    ch.send("status " + std::to_string(r.status));
    return 0;
  });
}

std::string collect(netbed::Process &p, Millis limit, int *status) {
  std::string out;
  while (auto line = p.receive(limit)) {
    if (line->rfind("out ", 0) == 0)
      out += line->substr(4) + "\n";
    else if (line->rfind("status ", 0) == 0) {
      *status = std::stoi(line->substr(7));
      break;
    }
  }
  return out;
}

netbed::CommandResult tool(netbed::Host &host, std::vector<std::string> args,
                           Millis limit = 30s) {
  args.insert(args.begin(), kTool);
  return host.exec(args, {}, limit);
}

bool hasLine(const std::string &text, const std::string &regex) {
  std::istringstream in(text);
  std::regex re(regex);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, re))
      return true;
  return false;
}

using RoutedPath = RoutedBedTest;

} // namespace

// A don't-fragment datagram too big for the far link: the router's
// fragmentation needed comes back with its address and the link's MTU, the
// system learns the path MTU, and a send above it is refused here while
// one that fits goes out.
TEST_F(RoutedPath, RecvErrorNamesTheRouterAndItsMtu) {
  auto lines = onEndpoint(*a, kFarB, kEchoPort, [](int sd) {
    std::vector<std::string> out;
    std::vector<char> buf(1400, 'x');
    out.push_back("df " + std::to_string(veskSetDontFragment(sd, 1)));
    out.push_back("sent " + std::to_string(veskSend(sd, buf.data(), 1400)));
    out.push_back(awaitError(sd, 3000ms));
    out.push_back("pmtu " + std::to_string(veskPathMtu(sd)));
    out.push_back("again " + std::to_string(veskSend(sd, buf.data(), 1400)));
    out.push_back("fits " + std::to_string(veskSend(sd, buf.data(), 1252)));
    return out;
  });
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "df 0");
  EXPECT_EQ(lines[1], "sent 1400");
  EXPECT_EQ(lines[2], expectedError(EMSGSIZE, 3, 4, kRouterNear, kFarMtu, kFarB,
                                    kEchoPort));
  EXPECT_EQ(lines[3], "pmtu 1280");
  EXPECT_EQ(lines[4], "again " + std::to_string(-EMSGSIZE));
  EXPECT_EQ(lines[5], "fits 1252");
}

// Time to live 1: the router cannot forward it and says so.
TEST_F(RoutedPath, TtlOfOneEndsAtTheRouterWithTimeExceeded) {
  auto lines = onEndpoint(*a, kFarB, kEchoPort, [](int sd) {
    int ttl = 1;
    std::vector<std::string> out;
    out.push_back("ttl " + std::to_string(::setsockopt(sd, IPPROTO_IP, IP_TTL,
                                                       &ttl, sizeof ttl)));
    out.push_back("sent " + std::to_string(veskSend(sd, "ttl one", 7)));
    out.push_back(awaitError(sd, 3000ms));
    return out;
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ttl 0");
  EXPECT_EQ(lines[1], "sent 7");
  EXPECT_EQ(lines[2], expectedError(EHOSTUNREACH, 11, 0, kRouterNear, 0, kFarB,
                                    kEchoPort));
}

// Nobody holds the port: the peer itself answers, across the router.
TEST_F(RoutedPath, ClosedPortIsReportedByThePeer) {
  auto lines = onEndpoint(*a, kFarB, kClosedPort, [](int sd) {
    std::vector<std::string> out;
    out.push_back("sent " + std::to_string(veskSend(sd, "anyone?", 7)));
    out.push_back(awaitError(sd, 3000ms));
    out.push_back(awaitError(sd, 100ms)); // one datagram, one error
    return out;
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            expectedError(ECONNREFUSED, 3, 3, kFarB, 0, kFarB, kClosedPort));
  EXPECT_EQ(lines[2], "none");
}

// The TOS byte, DSCP and ECN bits alike, crosses the router as it was set.
TEST_F(RoutedPath, TosArrivesAsSet) {
  const int kValues[] = {0x00, 0x01, 0x02, 0x03, 0xb8, 0x28, 0xfc};
  netbed::Process rx = b->spawn([&](netbed::Channel &ch) {
    int sd = veskSocket(7100);
    if (sd < 0 || veskSetRecvInfo(sd, VESK_INFO_TOS) != 0)
      return 1;
    ch.send("ready");
    for (std::size_t i = 0; i < std::size(kValues); ++i) {
      VeskPkt p = veskRecv(sd, 3000);
      if (p == nullptr)
        break;
      std::string text(static_cast<const char *>(veskBufPtr(p)),
                       static_cast<std::size_t>(veskPktLen(p)));
      ch.send(text + " arrived " + std::to_string(veskPktTos(p)));
      veskFreePacket(p);
    }
    return 0;
  });
  ASSERT_TRUE(rx.expect("ready", 5s));
  auto sent = onEndpoint(*a, kFarB, 7100, [&](int sd) {
    std::vector<std::string> out;
    for (int tos : kValues) {
      std::string text = "tos " + std::to_string(tos);
      // Two statements: the operands of + are not sequenced, and a send
      // made before its TOS arrives with the previous one.
      int set = veskSetTos(sd, tos);
      int result = veskSend(sd, text.data(), static_cast<int>(text.size()));
      out.push_back(std::to_string(set) + " " + std::to_string(result));
      std::this_thread::sleep_for(5ms); // in order, one at a time
    }
    return out;
  });
  for (int tos : kValues) {
    auto line = rx.receive(3s);
    ASSERT_TRUE(line) << "tos " << tos << " did not arrive";
    EXPECT_EQ(*line,
              "tos " + std::to_string(tos) + " arrived " + std::to_string(tos));
  }
  for (const auto &s : sent)
    EXPECT_EQ(s.substr(0, 2), "0 ") << s;
  EXPECT_EQ(rx.wait(5s), 0);
}

// vesk pmtu against vesk echo behind the narrow link: the probe of 1472
// bytes draws the router's report, the next of 1252 crosses.
TEST_F(RoutedPath, PmtuFindsThePayloadThatCrossesAndTheRouterThatLimits) {
  netbed::Process echo = startTool(
      *b, {"echo", "--port", "7000", "--quiet", "--timeout", "20000"}, 25s);
  ASSERT_TRUE(awaitListening(*b, kEchoPort));
  auto r = tool(*a, {"pmtu", std::string(kFarB) + ":7000", "-W", "500"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(hasLine(r.output, "^  8 bytes: echoed in ")) << r.output;
  EXPECT_TRUE(hasLine(r.output, "^  1472 bytes: from 198\\.18\\.1\\.1: "
                                "fragmentation needed, MTU 1280$"))
      << r.output;
  EXPECT_TRUE(hasLine(r.output, "^  1252 bytes: echoed in ")) << r.output;
  EXPECT_TRUE(hasLine(r.output, "^largest payload that crosses: 1252 bytes "
                                "\\(path MTU 1280\\)$"))
      << r.output;
  EXPECT_TRUE(
      hasLine(r.output, "^limit: at 198\\.18\\.1\\.1, which said MTU 1280$"))
      << r.output;
  // Again: the system now holds the router's MTU and refuses the large
  // probe itself.
  auto again = tool(*a, {"pmtu", std::string(kFarB) + ":7000", "-W", "500"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(hasLine(again.output, "^  1472 bytes: from this host: message "
                                    "too long for the path MTU here, 1280$"))
      << again.output;
  EXPECT_TRUE(hasLine(again.output, "^largest payload that crosses: 1252 "
                                    "bytes \\(path MTU 1280\\)$"))
      << again.output;
  EXPECT_TRUE(hasLine(again.output, "^limit: at this host, whose path MTU to "
                                    "198\\.18\\.0\\.2:7000 is 1280 "))
      << again.output;
  echo.kill();
}

// A router that drops what is too big without a word (here: a filter on
// the forwarded datagrams of more than 1000 bytes): pmtu halves its way
// down to the 972 bytes of payload that pass and says the limit went
// unreported.
TEST_F(RoutedPath, PmtuFindsASilentLimitByHalving) {
  netbed::CommandResult nft = router->exec(
      {"nft", "-f", "-"}, "table ip hole {\n chain forward {\n"
                          "  type filter hook forward priority 0;\n"
                          "  ip length > 1000 drop\n }\n}\n");
  ASSERT_TRUE(nft.ok()) << nft.output;
  netbed::Process echo = startTool(
      *b, {"echo", "--port", "7000", "--quiet", "--timeout", "40000"}, 45s);
  ASSERT_TRUE(awaitListening(*b, kEchoPort));
  auto res = tool(
      *a, {"pmtu", std::string(kFarB) + ":7000", "-W", "300", "--tries", "2"});
  EXPECT_EQ(res.status, 0) << res.output;
  EXPECT_TRUE(hasLine(res.output, "^  1252 bytes: no answer \\(2 tries of "
                                  "300 ms\\)$"))
      << res.output;
  EXPECT_TRUE(hasLine(res.output, "^  972 bytes: echoed in ")) << res.output;
  EXPECT_TRUE(hasLine(res.output, "^  973 bytes: no answer ")) << res.output;
  EXPECT_TRUE(hasLine(res.output, "^largest payload that crosses: 972 bytes "
                                  "\\(path MTU 1000\\)$"))
      << res.output;
  EXPECT_TRUE(hasLine(res.output, "^limit: unreported: 973 bytes vanished "))
      << res.output;
  echo.kill();
}

// vesk ping and vesk pmtu to a port nobody holds: the peer's refusal, with
// its address.
TEST_F(RoutedPath, PingAndPmtuToAClosedPortNameThePeer) {
  std::string to = std::string(kFarB) + ":" + std::to_string(kClosedPort);
  auto ping = tool(*a, {"ping", to, "-c", "3", "-i", "0", "-W", "500"});
  EXPECT_EQ(ping.status, 1) << ping.output;
  std::istringstream in(ping.output);
  int refusals = 0;
  for (std::string line; std::getline(in, line);)
    refusals += line == "From 198.18.0.2: port unreachable";
  EXPECT_EQ(refusals, 3) << ping.output;
  EXPECT_TRUE(hasLine(ping.output, "^3 sent, 0 received, 3 refused, 0 lost"))
      << ping.output;

  auto pmtu = tool(*a, {"pmtu", to, "-W", "500"});
  EXPECT_EQ(pmtu.status, 1) << pmtu.output;
  EXPECT_TRUE(hasLine(pmtu.output,
                      "^  8 bytes: from 198\\.18\\.0\\.2: port unreachable$"))
      << pmtu.output;
  EXPECT_TRUE(hasLine(pmtu.output, "nothing listens on 198\\.18\\.0\\.2:7999"))
      << pmtu.output;
}

// vesk stream --tos to vesk sink across the router: the sink counts every
// datagram with the TOS byte it was sent with, here ECN CE.
TEST_F(RoutedPath, SinkCountsTheTosAndEcnOfAStream) {
  netbed::Process sink = startTool(
      *b, {"sink", "7200", "--once", "--json", "--idle", "1000", "--timeout", "20"}, 25s);
  ASSERT_TRUE(awaitListening(*b, 7200));
  auto stream = tool(*a, {"stream", std::string(kFarB) + ":7200", "--tos",
                          "0x03", "--count", "300", "--rate", "3000"});
  EXPECT_EQ(stream.status, 0) << stream.output;
  int status = -1;
  std::string out = collect(sink, 25s, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(hasLine(out, "\"event\":\"path\".*\"clock\":\"kernel\"")) << out;
  EXPECT_TRUE(hasLine(out, "\"tos\":\\{\"0x03\":300\\},\"ecn_ce\":300,"
                           "\"ecn_ect0\":0,\"ecn_ect1\":0,\"ecn_not_ect\":0"))
      << out;
  EXPECT_TRUE(hasLine(out, "\"dropped_here\":0,\"lost_before\":0")) << out;
}

// The limit in this host's own interface: the send is refused here, with
// the path MTU the system holds, and the probe that fits it crosses.
TEST_F(RoutedPath, PmtuFindsALimitAtThisHost) {
  bed->ip(*a, {"link", "set", "eth0", "mtu", "1200"});
  netbed::Process echo = startTool(
      *b, {"echo", "--port", "7000", "--quiet", "--timeout", "20000"}, 25s);
  ASSERT_TRUE(awaitListening(*b, kEchoPort));
  auto res = tool(*a, {"pmtu", std::string(kFarB) + ":7000", "-W", "500"});
  EXPECT_EQ(res.status, 0) << res.output;
  EXPECT_TRUE(hasLine(res.output, "^  1472 bytes: from this host: message too "
                                  "long for the path MTU here, 1200$"))
      << res.output;
  EXPECT_TRUE(hasLine(res.output, "^largest payload that crosses: 1172 bytes "
                                  "\\(path MTU 1200\\)$"))
      << res.output;
  EXPECT_TRUE(hasLine(res.output, "^limit: at this host, whose path MTU to "
                                  "198\\.18\\.0\\.2:7000 is 1200 \\(its "
                                  "interface's, or a router's earlier "
                                  "report\\)$"))
      << res.output;
  echo.kill();
}

// ICMP errors other than a refusal settle a round of vesk ping as an error,
// with the router's address and the cause: a router that rejects the
// datagrams, and one whose next link is too small for the first (the
// system then knows the path MTU and fragments the later ones here).
TEST_F(RoutedPath, PingShowsTheRoutersErrorsWithTheirCause) {
  netbed::Process echo = startTool(
      *b, {"echo", "--port", "7000", "--quiet", "--timeout", "20000"}, 25s);
  ASSERT_TRUE(awaitListening(*b, kEchoPort));
  std::string to = std::string(kFarB) + ":7000";

  auto big =
      tool(*a, {"ping", to, "-c", "3", "-i", "0", "-W", "500", "-s", "1400"});
  EXPECT_EQ(big.status, 0) << big.output;
  EXPECT_TRUE(hasLine(big.output, "^From 198\\.18\\.1\\.1: fragmentation "
                                  "needed, MTU 1280$"))
      << big.output;
  EXPECT_TRUE(hasLine(big.output, "^3 sent, 2 received, 1 error, 0 lost "))
      << big.output;

  netbed::CommandResult nft = router->exec(
      {"nft", "-f", "-"}, "table ip wall {\n chain forward {\n"
                          "  type filter hook forward priority 0;\n"
                          "  udp dport 7000 reject with icmp type "
                          "host-prohibited\n }\n}\n");
  ASSERT_TRUE(nft.ok()) << nft.output;
  auto walled = tool(*a, {"ping", to, "-c", "2", "-i", "0", "-W", "500"});
  EXPECT_EQ(walled.status, 1) << walled.output;
  std::istringstream in(walled.output);
  int prohibited = 0;
  for (std::string line; std::getline(in, line);)
    prohibited += line == "From 198.18.1.1: host administratively prohibited";
  EXPECT_EQ(prohibited, 2) << walled.output;
  EXPECT_TRUE(hasLine(walled.output, "^2 sent, 0 received, 2 errors, 0 lost "))
      << walled.output;
  echo.kill();
}
