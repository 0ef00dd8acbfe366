/* SPDX-License-Identifier: MIT */
// The vesk subcommands. Each takes the arguments after its name, returns the
// exit status, and throws UsageError (status 2) or NetworkError (status 1).
#pragma once

#include "addresses.h"
#include "args.h"
#include "net.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace vesk::cli {

constexpr int kExitOk = 0;
constexpr int kExitNetwork = 1;
constexpr int kExitUsage = 2;

using Args = std::vector<std::string>;

int runEcho(const Args &args);
int runSend(const Args &args);
int runListen(const Args &args);
int runPing(const Args &args);
int runDemo(const Args &args);
int runStream(const Args &args);
int runSink(const Args &args);
int runPmtu(const Args &args);

// Shared by echo and demo ----------------------------------------------------

class LineOutput;

// How long the totals at the end may wait for a stalled output, so that a
// stop request ends the process promptly.
constexpr std::chrono::milliseconds kTotalsBudget{40};

struct EchoLimits {
  LineOutput *output = nullptr; // nullptr: no line per datagram
  std::uint16_t port = 0;       // the endpoint's, for the lines
  long long maxDatagrams = 0;   // 0: no limit
  Clock::time_point deadline = Clock::time_point::max();
  const std::atomic<bool> *done = nullptr; // raised by the owner to stop
};

struct EchoTotals {
  long long datagrams = 0;
  long long bytes = 0;
};

EchoTotals serveEcho(Endpoint &endpoint, const EchoLimits &limits);

// Shared by ping and demo ----------------------------------------------------

struct PingOptions {
  Address dest;
  long long count = 5;
  int intervalMs = 1000;
  int size = 56;
  int timeoutMs = 1000;
  bool quiet = false;
  GroupSending group; // --ttl, --no-loop
};

struct PingResult {
  long long sent = 0;
  long long received = 0;
  long long refused = 0; // rounds answered by an ICMP port unreachable
  long long errors = 0;  // rounds answered by another ICMP error
  long long duplicated = 0;
  long long outOfOrder = 0;
  std::vector<double> rttMs;
  double elapsedMs = 0;
};

PingResult pingSession(const PingOptions &options);
void printPingSummary(const PingOptions &options, const PingResult &result);

// Reads a positive value of option `name` from `parsed`, or gives `fallback`.
long long integerOption(const ParsedArgs &parsed, std::string_view name,
                        std::string_view display, long long fallback,
                        long long min, long long max);

// A duration option (parseDuration): nothing when not given.
std::optional<std::chrono::duration<double>>
durationOption(const ParsedArgs &parsed, std::string_view name,
               std::string_view display, DurationUnit unit, double min,
               double max);
// A duration option documented in milliseconds, rounded to whole ones;
// `fallback` when not given.
long long millisecondsOption(const ParsedArgs &parsed, std::string_view name,
                             std::string_view display, long long fallback,
                             long long min, long long max);

// The port of a receiver: PORT as the positional argument, or --port/-p
// (one of them, once); `fallback` when neither is given (nullopt: one must
// be). Throws UsageError.
std::uint16_t receiverPort(const ParsedArgs &parsed,
                           std::optional<std::uint16_t> fallback);

// A receiver's --shared / --exclusive: without either, a receiver that
// joins a group shares its port (other listeners to the group on this host
// then get every datagram too) and any other does not.
PortUse portUseOption(const ParsedArgs &parsed, bool joinsGroup);

// A sender's --ttl N (0..255) and --no-loop; a usage error when given for a
// destination that is not a multicast group, where they change nothing.
GroupSending groupSendingOption(const ParsedArgs &parsed, const Address &dest);

// Throws UsageError unless exactly `wanted` positionals were given.
void expectPositionals(const ParsedArgs &parsed, std::size_t wanted,
                       std::string_view missingWhat);

} // namespace vesk::cli
