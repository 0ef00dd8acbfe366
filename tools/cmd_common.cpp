// SPDX-License-Identifier: MIT
#include "commands.h"

namespace vesk::cli {

long long integerOption(const ParsedArgs &parsed, std::string_view name,
                        std::string_view display, long long fallback,
                        long long min, long long max) {
  auto text = parsed.value(name);
  if (!text)
    return fallback;
  return parseInteger(*text, display, min, max);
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
