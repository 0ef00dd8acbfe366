// SPDX-License-Identifier: MIT
// vesk listen: prints every datagram that arrives on a port or a group.
#include "commands.h"
#include "format.h"
#include "line_output.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk listen {PORT | --port P} [--group G [--iface A]]\n"
    "                   [--shared | --exclusive] [--hex] [--count N]\n"
    "                   [--timeout MS] [--no-coalesce]\n"
    "\n"
    "Prints each datagram that arrives on PORT of every local address\n"
    "(0.0.0.0): sender, the local address it was sent to (\"-> A:PORT\"),\n"
    "length, whether it was cut to 1472 bytes, and the payload as text\n"
    "(non-printable bytes escaped) or as hex. Stops on Ctrl-C, after N\n"
    "datagrams or after MS milliseconds, and prints the totals: datagrams,\n"
    "bytes by full datagram length, how many were cut.\n"
    "When nobody reads the output, it keeps counting; the lines that could\n"
    "not be written are counted in the totals.\n"
    "\n"
    "  PORT, --port P, -p P  UDP port to listen on, 0..65535 (0 picks one)\n"
    "  --group G, -g  join multicast group G (224.0.0.0..239.255.255.255)\n"
    "  --iface A      join on the interface with IPv4 address A\n"
    "                 (default: the system chooses); again for each further\n"
    "                 interface to join on\n"
    "  --shared       share PORT with other shared receivers of this user:\n"
    "                 each gets every group and broadcast datagram, unicast\n"
    "                 goes to one of them (by sender); the default with\n"
    "                 --group, so several listeners to a group can run\n"
    "  --exclusive    refuse to share PORT (the default without --group)\n"
    "  --hex, -x      payload as hex bytes\n"
    "  --count N, -n  stop after N datagrams (exit 1 if MS passes first)\n"
    "  --timeout MS   stop after MS milliseconds (or 2s, 1m, ...)\n"
    "  --no-coalesce  one datagram per read; by default the system may hand\n"
    "                 the port up to 64 of a sender in one read (each is\n"
    "                 still printed on its own)\n";

const std::vector<Option> kOptions = {
    {"group", 'g', true},    {"iface", 0, true},        {"hex", 'x', false},
    {"count", 'n', true},    {"timeout", 0, true},      {"shared", 0, false},
    {"exclusive", 0, false}, {"no-coalesce", 0, false}, {"port", 'p', true},
};

// Datagrams taken from the socket in one receive at most.
constexpr std::size_t kBatch = 64;

struct ListenOptions {
  uint16_t port = 0;
  std::optional<Ipv4> group;
  std::vector<Ipv4> ifaces; // empty: the system chooses
  PayloadStyle style = PayloadStyle::Text;
  long long count = 0;
  long long timeoutMs = 0;
  PortUse portUse = PortUse::exclusive;
  bool coalesce = true;
};

ListenOptions parseListenOptions(const ParsedArgs &parsed) {
  ListenOptions o;
  o.port = receiverPort(parsed, std::nullopt);
  o.group = parseGroupChoice(parsed).group;
  o.ifaces = parseGroupInterfaces(parsed);
  o.portUse = portUseOption(parsed, o.group.has_value());
  if (parsed.has("hex"))
    o.style = PayloadStyle::Hex;
  o.count = integerOption(parsed, "count", "--count", 0, 1, 1'000'000'000);
  o.timeoutMs =
      millisecondsOption(parsed, "timeout", "--timeout", 0, 1, 86'400'000);
  o.coalesce = !parsed.has("no-coalesce");
  return o;
}

} // namespace

int runListen(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  ListenOptions o = parseListenOptions(parsed);
  installStopHandlers();
  LineOutput output;
  Endpoint endpoint = openEndpoint(o.port, o.portUse);
  chooseCoalescing(endpoint, o.coalesce, "listen");
  std::uint16_t port = boundPort(endpoint);
  std::string where = "listening on 0.0.0.0:" + std::to_string(port);
  std::deque<GroupMembership> memberships; // each left where it was joined
  if (o.group) {
    where += ", group " + o.group->to_string();
    for (Ipv4 iface : o.ifaces.empty() ? std::vector{Ipv4::any()} : o.ifaces)
      memberships.emplace_back(endpoint, *o.group, iface);
    for (std::size_t i = 0; i < o.ifaces.size(); ++i)
      where += (i == 0 ? " on " : ", ") + o.ifaces[i].to_string();
  }
  output.keep(where);
  // Packets are allocated once and received into again and again.
  std::vector<Packet> packets;
  for (std::size_t i = 0; i < kBatch; ++i) {
    auto packet = Packet::allocate();
    if (!packet)
      throw NetworkError("cannot allocate packets: " +
                         packet.error().message());
    packets.push_back(std::move(*packet));
  }

  auto deadline = o.timeoutMs > 0
                      ? Clock::now() + std::chrono::milliseconds(o.timeoutMs)
                      : Clock::time_point::max();
  long long datagrams = 0, bytes = 0, truncated = 0;
  while (!stopRequested() && Clock::now() < deadline &&
         (o.count == 0 || datagrams < o.count)) {
    // Never more than --count asks for: what is taken is printed.
    std::size_t want = kBatch;
    if (o.count > 0)
      want = static_cast<std::size_t>(
          std::min<long long>(o.count - datagrams, kBatch));
    auto got =
        receiveBatchUntil(endpoint, std::span(packets).first(want), deadline);
    if (!got) {
      throwUnlessTimeOutOrRefusal(got.error());
      continue;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      const Packet &packet = packets[i];
      auto from = packet.sender();
      if (!from)
        continue; // every received packet has one
      ++datagrams;
      bytes += static_cast<long long>(packet.datagram_length().value_or(0));
      truncated += packet.truncated() ? 1 : 0;
      // The copy is given back before the next receive, which needs each
      // packet held alone.
      output.line(formatDatagram(Received{packet, *from}, port,
                                 ShowDestination::Yes, o.style));
    }
  }
  memberships.clear();
  output.keep("received " + counted(datagrams, "datagram", "datagrams") + ", " +
              std::to_string(bytes) + " bytes (full datagram lengths), " +
              std::to_string(truncated) + " truncated" +
              droppedNote(output.dropped()));
  output.finish(kTotalsBudget);
  if (o.count > 0 && datagrams < o.count && !stopRequested()) {
    std::fprintf(stderr,
                 "vesk listen: timed out after %lld of %lld datagrams\n",
                 datagrams, o.count);
    return kExitNetwork;
  }
  return kExitOk;
}

} // namespace vesk::cli
