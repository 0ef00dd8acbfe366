// SPDX-License-Identifier: MIT
// vesk listen: prints every datagram that arrives on a port or a group.
#include "commands.h"
#include "format.h"
#include "line_output.h"

#include <cstdio>
#include <optional>

namespace vesk::cli {

namespace {

// Receives datagrams on one port, optionally as a member of a multicast group, and prints each
// with its payload. parseListenOptions checks all arguments before runListen opens the endpoint,
// joins the group and announces itself. The loop then counts and prints until a stop request, the
// deadline or the wanted count, and the totals follow. The exit status depends on whether a
// requested count was reached.
constexpr const char *kHelp =
    "usage: vesk listen PORT [--group G [--iface A]] [--shared | --exclusive]\n"
    "                   [--hex] [--count N] [--timeout MS]\n"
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
    "  --group G, -g  join multicast group G (224.0.0.0..239.255.255.255)\n"
    "  --iface A      join on the interface with IPv4 address A\n"
    "                 (default: the system chooses)\n"
    "  --shared       share PORT with other shared receivers of this user:\n"
    "                 each gets every group and broadcast datagram, unicast\n"
    "                 goes to one of them (by sender); the default with\n"
    "                 --group, so several listeners to a group can run\n"
    "  --exclusive    refuse to share PORT (the default without --group)\n"
    "  --hex, -x      payload as hex bytes\n"
    "  --count N, -n  stop after N datagrams (exit 1 if MS passes first)\n"
    "  --timeout MS   stop after MS milliseconds\n";

const std::vector<Option> kOptions = {
    {"group", 'g', true},    {"iface", 0, true},   {"hex", 'x', false},
    {"count", 'n', true},    {"timeout", 0, true}, {"shared", 0, false},
    {"exclusive", 0, false},
};

// Settings after checking. Zero in count or timeoutMs means no limit, and an empty group means no
// multicast join.
struct ListenOptions {
  uint16_t port = 0;
  std::optional<Ipv4> group;
  Ipv4 iface = Ipv4::any();
  PayloadStyle style = PayloadStyle::Text;
  long long count = 0;
  long long timeoutMs = 0;
  PortUse portUse = PortUse::exclusive;
};

ListenOptions parseListenOptions(const ParsedArgs &parsed) {
  expectPositionals(parsed, 1, "PORT");
  ListenOptions o;
  o.port = parsePort(parsed.positionals[0], "port");
  GroupChoice choice = parseGroupChoice(parsed);
  o.group = choice.group;
  o.iface = choice.iface;
  // Must follow the group choice, because having a group changes the default from exclusive to
  // shared.
  o.portUse = portUseOption(parsed, o.group.has_value());
  if (parsed.has("hex"))
    o.style = PayloadStyle::Hex;
  o.count = integerOption(parsed, "count", "--count", 0, 1, 1'000'000'000);
  o.timeoutMs = integerOption(parsed, "timeout", "--timeout", 0, 1, 86'400'000);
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
  std::uint16_t port = boundPort(endpoint);
  std::string where = "listening on 0.0.0.0:" + std::to_string(port);
  // Declared after the endpoint, so if an exception unwinds this function the membership is
  // destroyed first, while the endpoint still exists.
  std::optional<GroupMembership> membership;
  if (o.group) {
    membership.emplace(endpoint, *o.group, o.iface);
    where += ", group " + o.group->to_string();
    if (o.iface != Ipv4::any())
      where += " on " + o.iface.to_string();
  }
  // Written after the open and the join, so the line appears only once both have gone through.
  output.keep(where);

  // The clock starts once the endpoint is ready, so setup does not use up the time.
  // time_point::max() stands for "no deadline" and lets the loop compare without a special case.
  auto deadline = o.timeoutMs > 0
                      ? Clock::now() + std::chrono::milliseconds(o.timeoutMs)
                      : Clock::time_point::max();
  long long datagrams = 0, bytes = 0, truncated = 0;
  while (!stopRequested() && Clock::now() < deadline &&
         (o.count == 0 || datagrams < o.count)) {
    auto got = receiveUntil(endpoint, deadline);
    if (!got) {
      throwUnlessTimeOutOrRefusal(got.error());
      // Goes back to the loop condition, which decides whether the deadline has passed; a refusal
      // just leads to another receive.
      continue;
    }
    ++datagrams;
    // Adds the full length even when the payload was cut: a 2000-byte datagram held as 1472 bytes
    // adds 2000 and raises truncated by one. A length that is not known adds 0.
    bytes += static_cast<long long>(got->packet.datagram_length().value_or(0));
    truncated += got->packet.truncated() ? 1 : 0;
    output.line(formatDatagram(*got, port, ShowDestination::Yes, o.style));
  }
  // Ends the membership before the totals are written instead of at the end of the function.
  membership.reset();
  output.keep("received " + counted(datagrams, "datagram", "datagrams") + ", " +
              std::to_string(bytes) + " bytes (full datagram lengths), " +
              std::to_string(truncated) + " truncated" +
              droppedNote(output.dropped()));
  output.finish(kTotalsBudget);
  // Without a stop request, a shortfall here means the deadline passed first: --count 10 with 7
  // arrivals returns kExitNetwork. A stop by signal counts as success, and so does a time-out when
  // no count was asked for.
  if (o.count > 0 && datagrams < o.count && !stopRequested()) {
    std::fprintf(stderr,
                 "vesk listen: timed out after %lld of %lld datagrams\n",
                 datagrams, o.count);
    return kExitNetwork;
  }
  return kExitOk;
}

} // namespace vesk::cli
