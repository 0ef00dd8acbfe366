// SPDX-License-Identifier: MIT
// vesk echo: answers every datagram with its own payload.
#include "commands.h"
#include "format.h"
#include "line_output.h"

#include <algorithm>
#include <cstdio>

namespace vesk::cli {

namespace {

constexpr const char *kHelp =
    "usage: vesk echo [PORT | --port P] [--shared | --exclusive] [--quiet]\n"
    "                 [--count N] [--timeout MS]\n"
    "\n"
    "Echo server on every local address (0.0.0.0): sends every datagram\n"
    "back to its sender, from the address it was sent to, and prints one\n"
    "line per datagram (sender -> local address it reached, bytes).\n"
    "Stops on Ctrl-C (SIGINT/SIGTERM), after N datagrams or after MS\n"
    "milliseconds, and prints the totals: datagrams and bytes echoed (a\n"
    "datagram cut to 1472 bytes is echoed cut). When nobody reads the\n"
    "output, the server keeps answering; the lines that could not be\n"
    "written are counted in the totals.\n"
    "\n"
    "  PORT, --port P, -p P  UDP port to serve, 0..65535 (default 7000; 0\n"
    "                 picks one)\n"
    "  --shared       share the port with other shared servers of this user:\n"
    "                 each client (address and port) is answered by one of\n"
    "                 them, so several can split the work\n"
    "  --exclusive    refuse to share the port (the default)\n"
    "  --quiet, -q    no line per datagram\n"
    "  --count N      stop after N datagrams\n"
    "  --timeout MS   stop after MS milliseconds (or 2s, 1m, ...)\n";

const std::vector<Option> kOptions = {
    {"port", 'p', true},  {"quiet", 'q', false}, {"count", 0, true},
    {"timeout", 0, true}, {"shared", 0, false},  {"exclusive", 0, false},
};

// Tested before each receive, so a limit already reached stops the loop without taking another
// datagram. A null done flag means no owner can stop it that way, and a maxDatagrams of 0 means no
// count limit.
bool keepServing(const EchoLimits &limits, const EchoTotals &totals) {
  if (stopRequested() || Clock::now() >= limits.deadline)
    return false;
  if (limits.done != nullptr && limits.done->load())
    return false;
  return limits.maxDatagrams == 0 || totals.datagrams < limits.maxDatagrams;
}

} // namespace

EchoTotals serveEcho(Endpoint &endpoint, const EchoLimits &limits) {
  EchoTotals totals;
  while (keepServing(limits, totals)) {
    // Short slices so that the owner's done flag is seen quickly.
    auto until = std::min(limits.deadline, Clock::now() + kWaitSlice);
    auto got = receiveUntil(endpoint, until);
    if (!got) {
      // A refusal can only follow a send of ours; an echo server sends
      // nothing but replies, so it is the late echo of one: keep serving.
      throwUnlessTimeOutOrRefusal(got.error());
      continue;
    }
    const Packet &packet = got->packet;
    std::size_t held = packet.contents().size();
    // A received packet within the payload area: nothing to refuse.
    (void)packet.reply(held);
    ++totals.datagrams;
    totals.bytes += static_cast<long long>(held);
    if (limits.output != nullptr)
      limits.output->line(
          formatArrival(*got, limits.port, ShowDestination::Yes));
  }
  return totals;
}

int runEcho(const Args &args) {
  ParsedArgs parsed = parseArgs(args, kOptions);
  if (parsed.help) {
    std::fputs(kHelp, stdout);
    return kExitOk;
  }
  uint16_t port = receiverPort(parsed, 7000);
  LineOutput output;
  EchoLimits limits;
  if (!parsed.has("quiet"))
    limits.output = &output;
  limits.maxDatagrams =
      integerOption(parsed, "count", "--count", 0, 1, 1'000'000'000);
  long long timeoutMs =
      millisecondsOption(parsed, "timeout", "--timeout", 0, 1, 86'400'000);
  if (timeoutMs > 0)
    limits.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

  const PortUse use = portUseOption(parsed, false);

  installStopHandlers();
  Endpoint endpoint = openEndpoint(port, use);
  limits.port = boundPort(endpoint);
  output.keep("echo server on 0.0.0.0:" + std::to_string(limits.port));
  EchoTotals totals = serveEcho(endpoint, limits);
  output.keep("echoed " + counted(totals.datagrams, "datagram", "datagrams") +
              ", " + std::to_string(totals.bytes) + " bytes sent back" +
              droppedNote(output.dropped()));
  output.finish(kTotalsBudget);
  return kExitOk;
}

} // namespace vesk::cli
