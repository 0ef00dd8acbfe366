/* SPDX-License-Identifier: MIT */
// Command-line parsing for the vesk tool: options and their numbers.
// Addresses are parsed by the library (addresses.h).
//
// Every parse failure throws UsageError with one line that names the
// offending argument; main turns it into exit status 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::cli {

// Bad usage: the message is printed as is after "vesk CMD: ".
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A network operation failed: exit status 1.
struct NetworkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Option {
  std::string_view longName; // without the leading "--"
  char shortName;            // 0 when there is none
  bool takesValue;
};

struct ParsedArgs {
  std::map<std::string, std::string, std::less<>> options; // by long name
  std::vector<std::string> positionals;
  bool help = false;
  bool verbose = false; // every command's (main acts on it)
  // Every value of each option in the order given (`options` keeps the
  // last), for the options that may be given more than once.
  std::map<std::string, std::vector<std::string>, std::less<>> repeated;

  bool has(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
};

// Accepts "--name value", "--name=value", "-x value", "-xvalue", "--" to end
// options, and "--help"/"-h" and "--verbose" everywhere. Anything else that
// starts with '-' (other than a lone "-") is an unknown option.
ParsedArgs parseArgs(const std::vector<std::string> &args,
                     const std::vector<Option> &known);

// 0..65535. `what` names the argument in the message ("port", "--port").
uint16_t parsePort(std::string_view text, std::string_view what);

// A decimal integer within [min, max]; `what` names it in the message.
long long parseInteger(std::string_view text, std::string_view what,
                       long long min, long long max);

// A decimal number such as 2, 0.5 or 1e3 within [min, max].
double parseDecimal(std::string_view text, std::string_view what, double min,
                    double max);

// Bits per second: a number with an optional suffix k (10^3), M (10^6) or
// G (10^9), e.g. 800k, 50M, 1.5G; from 1 bit/s to 100G.
double parseBitrate(std::string_view text, std::string_view what);

} // namespace vesk::cli

namespace vesk::cli {

// The unit a duration option is documented in; a bare number is read in it.
enum class DurationUnit { Milliseconds, Seconds };

// A duration: a number with an optional unit ms, s or m (500ms, 2s, 1.5m),
// a bare number being `unit`; within [min, max] counted in `unit`. The
// message names `what` and the limits with their unit.
std::chrono::duration<double> parseDuration(std::string_view text,
                                            std::string_view what,
                                            DurationUnit unit, double min,
                                            double max);

} // namespace vesk::cli
