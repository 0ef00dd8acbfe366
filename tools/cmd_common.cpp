// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <cmath>

namespace vesk::cli {

// Option checks that the commands share, run on what parseArgs returned. Each either yields a
// usable setting or throws UsageError. The fallback is returned without a range check, so a caller
// can pass 0 with a minimum of 1 to tell "not given" from any value a user can type.
long long integerOption(const ParsedArgs &parsed, std::string_view name,
                        std::string_view display, long long fallback,
                        long long min, long long max) {
  auto text = parsed.value(name);
  if (!text)
    return fallback;
  return parseInteger(*text, display, min, max);
}

std::optional<std::chrono::duration<double>>
durationOption(const ParsedArgs &parsed, std::string_view name,
               std::string_view display, DurationUnit unit, double min,
               double max) {
  auto text = parsed.value(name);
  if (!text)
    return std::nullopt;
  return parseDuration(*text, display, unit, min, max);
}

long long millisecondsOption(const ParsedArgs &parsed, std::string_view name,
                             std::string_view display, long long fallback,
                             long long min, long long max) {
  auto d = durationOption(parsed, name, display, DurationUnit::Milliseconds,
                          static_cast<double>(min), static_cast<double>(max));
  if (!d)
    return fallback;
  return std::clamp(
      std::llround(std::chrono::duration<double, std::milli>(*d).count()), min,
      max);
}

std::uint16_t receiverPort(const ParsedArgs &parsed,
                           std::optional<std::uint16_t> fallback) {
  auto option = parsed.value("port");
  if (option && !parsed.positionals.empty())
    throw UsageError("give the port once: as PORT or as --port");
  if (parsed.positionals.size() > 1)
    throw UsageError("unexpected argument '" + parsed.positionals[1] + "'");
  if (option)
    return parsePort(*option, "--port");
  if (!parsed.positionals.empty())
    return parsePort(parsed.positionals[0], "port");
  if (!fallback)
    throw UsageError("missing PORT");
  return *fallback;
}

PortUse portUseOption(const ParsedArgs &parsed, bool joinsGroup) {
  const bool shared = parsed.has("shared"), exclusive = parsed.has("exclusive");
  if (shared && exclusive)
    throw UsageError("--shared and --exclusive exclude each other");
  // Joining a group makes sharing the default, and --exclusive overrides it; without a group,
  // sharing needs --shared.
  if (shared || (joinsGroup && !exclusive))
    return PortUse::shared;
  return PortUse::exclusive;
}

GroupSending groupSendingOption(const ParsedArgs &parsed, const Address &dest) {
  GroupSending sending;
  if (auto t = parsed.value("ttl"))
    sending.ttl = static_cast<int>(parseInteger(*t, "--ttl", 0, 255));
  sending.loop = !parsed.has("no-loop");
  if ((sending.ttl || !sending.loop) && !dest.ip().is_multicast())
    throw UsageError(std::string(sending.ttl ? "--ttl" : "--no-loop") +
                     " is for multicast destinations (224.0.0.0/4), not " +
                     dest.ip().to_string());
  return sending;
}

void expectPositionals(const ParsedArgs &parsed, std::size_t wanted,
                       std::string_view missingWhat) {
  if (parsed.positionals.size() < wanted)
    throw UsageError("missing " + std::string(missingWhat));
  if (parsed.positionals.size() > wanted)
    throw UsageError("unexpected argument '" + parsed.positionals[wanted] +
                     "'");
}

} // namespace vesk::cli
