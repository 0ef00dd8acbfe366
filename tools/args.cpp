// SPDX-License-Identifier: MIT
#include "args.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vesk::cli {

bool ParsedArgs::has(std::string_view name) const {
  return options.find(name) != options.end();
}

// A flag that was given yields an empty string, not nullopt, because parseArgs stores an empty
// value for it; nullopt means the option was absent.
std::optional<std::string> ParsedArgs::value(std::string_view name) const {
  auto it = options.find(name);
  if (it == options.end())
    return std::nullopt;
  return it->second;
}

std::vector<std::string> ParsedArgs::values(std::string_view name) const {
  auto it = repeated.find(name);
  return it == repeated.end() ? std::vector<std::string>{} : it->second;
}

namespace {

// The result points into `known`, so that vector must outlive it and stay unmodified while the
// pointer is in use.
const Option *findLong(const std::vector<Option> &known,
                       std::string_view name) {
  for (const auto &option : known)
    if (option.longName == name)
      return &option;
  return nullptr;
}

// The test for 0 keeps options without a short name from matching a NUL character in the argument.
const Option *findShort(const std::vector<Option> &known, char c) {
  for (const auto &option : known)
    if (option.shortName != 0 && option.shortName == c)
      return &option;
  return nullptr;
}

std::string displayName(const Option &option, bool asShort) {
  if (asShort)
    return std::string("-") + option.shortName;
  return "--" + std::string(option.longName);
}

// A lone "-" is too short to count and becomes a positional. The size test also guarantees that
// arg[1] exists for the code that reads it later.
bool looksLikeOption(const std::string &arg) {
  return arg.size() > 1 && arg[0] == '-';
}

// An option word resolved: which option, how it was written, and a value
// given in the same word ("-c5", "--count=5").
struct OptionWord {
  const Option *option = nullptr;
  bool asShort = false;
  std::optional<std::string> inlineValue;
};

// Whatever follows the letter is the value as it stands: "-c5" gives "5" and "-c=5" gives "=5".
// Flags can't be bundled, so "-ab" is refused as unknown even when "-a" is a flag.
OptionWord resolveShort(const std::vector<Option> &known,
                        const std::string &arg) {
  OptionWord w{findShort(known, arg[1]), true, std::nullopt};
  if (w.option == nullptr)
    throw UsageError("unknown option '" + arg + "'");
  if (arg.size() > 2) {
    if (!w.option->takesValue)
      throw UsageError("unknown option '" + arg + "'");
    w.inlineValue = arg.substr(2);
  }
  return w;
}

OptionWord resolveLong(const std::vector<Option> &known,
                       const std::string &arg) {
  std::string_view body = std::string_view(arg).substr(2);
  auto eq = body.find('=');
  // Without '=', eq is npos and substr takes the whole body as the name. With "--count=5" the name
  // is "count"; the split is at the first '=', so later ones stay in the value.
  OptionWord w{findLong(known, body.substr(0, eq)), false, std::nullopt};
  if (w.option == nullptr)
    throw UsageError("unknown option '" + arg + "'");
  if (eq != std::string_view::npos) {
    if (!w.option->takesValue)
      throw UsageError("option " + displayName(*w.option, false) +
                       " takes no value");
    // "--count=" gives an empty value that is still present, so parseArgs doesn't go on to take
    // the next word.
    w.inlineValue = std::string(body.substr(eq + 1));
  }
  return w;
}

} // namespace

ParsedArgs parseArgs(const std::vector<std::string> &args,
                     const std::vector<Option> &known) {
  ParsedArgs out;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string &arg = args[i];
    // After "--", words that start with '-' land here too, as does a second "--".
    if (optionsEnded || !looksLikeOption(arg)) {
      out.positionals.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on after the help flag, so a bad option later in the line still throws.
      out.help = true;
    } else if (arg == "--verbose") {
      out.verbose = true;
    } else {
      OptionWord w =
          arg[1] == '-' ? resolveLong(known, arg) : resolveShort(known, arg);
      std::string value;
      // The inline value wins; otherwise the next word is consumed whatever it looks like, so
      // "--count -5" yields "-5". The ++i keeps the loop from reading that word again as an
      // argument.
      if (w.option->takesValue) {
        if (w.inlineValue)
          value = *w.inlineValue;
        else if (i + 1 < args.size())
          value = args[++i];
        else
          throw UsageError("option " + displayName(*w.option, w.asShort) +
                           " needs a value");
      }
      // Both spellings share the long name as key: "-c5 --count=7" leaves "7" in `options` and
      // "5", "7" in `repeated`.
      out.options[std::string(w.option->longName)] = value;
      out.repeated[std::string(w.option->longName)].push_back(value);
    }
  }
  return out;
}

long long parseInteger(std::string_view text, std::string_view what,
                       long long min, long long max) {
  long long value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars skips no leading spaces and accepts no '+', and trailing text as in "12x" leaves
  // ptr short of end. Too many digits are still consumed to the end, so an overflow passes this
  // test and gets the range message below.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end)
    throw UsageError(std::string(what) + " '" + std::string(text) +
                     "' is not a number");
  // The ec test can't be dropped: on overflow from_chars leaves value at 0, which may lie within
  // the limits.
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw UsageError(std::string(what) + " " + std::string(text) +
                     " is outside " + std::to_string(min) + ".." +
                     std::to_string(max));
  return value;
}

uint16_t parsePort(std::string_view text, std::string_view what) {
  // The limits make the narrowing cast lossless. Port 0 is accepted here, unlike in
  // parseDestination.
  return static_cast<uint16_t>(parseInteger(text, what, 0, 65535));
}

namespace {

// Whole limits in full (10000000, not 1e+07), others as short as they go.
std::string formatLimit(double value) {
  // Ample room: below 1e15 "%.0f" writes at most 15 digits and a sign, and "%g" keeps to six
  // significant digits. So 0.5 prints as "0.5".
  char buf[32];
  std::snprintf(buf, sizeof buf,
                value == std::floor(value) && std::fabs(value) < 1e15 ? "%.0f"
                                                                      : "%g",
                value);
  return buf;
}

} // namespace

double parseDecimal(std::string_view text, std::string_view what, double min,
                    double max) {
  double value = 0;
  const char *end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan". The isfinite test refuses them; a NaN would otherwise
  // slip through both limit comparisons, which are false for it.
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end ||
      !std::isfinite(value))
    throw UsageError(std::string(what) + " '" + std::string(text) +
                     "' is not a number");
  if (ec == std::errc::result_out_of_range || value < min || value > max)
    throw UsageError(std::string(what) + " " + std::string(text) +
                     " is outside " + formatLimit(min) + ".." +
                     formatLimit(max));
  return value;
}

double parseBitrate(std::string_view text, std::string_view what) {
  double scale = 1;
  std::string_view number = text;
  if (!text.empty()) {
    switch (text.back()) {
    case 'k':
    case 'K':
      scale = 1e3;
      break;
    case 'm':
    case 'M':
      scale = 1e6;
      break;
    case 'g':
    case 'G':
      scale = 1e9;
      break;
    default:
      break;
    }
    // Each suffix sets a scale other than 1, so this tells whether a letter has to come off:
    // "1.5G" becomes "1.5" with scale 1e9. A bare "k" leaves nothing and is refused below.
    if (scale != 1)
      number.remove_suffix(1);
  }
  double value = 0;
  const char *end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value);
  // Any conversion error ends here, including a number too large for a double, which parseDecimal
  // reports as out of range instead.
  if (number.empty() || ec != std::errc{} || ptr != end ||
      !std::isfinite(value))
    throw UsageError(std::string(what) + " '" + std::string(text) +
                     "' is not a bit rate such as 800k, 50M or 1.5G");
  double bits = value * scale;
  // The limits apply after scaling, so "200G" is refused as 2e11 although 200 alone would pass.
  if (bits < 1 || bits > 100e9)
    throw UsageError(std::string(what) + " " + std::string(text) +
                     " is outside 1..100G bits/s");
  return bits;
}

} // namespace vesk::cli

namespace vesk::cli {

namespace {

struct UnitSuffix {
  std::string_view suffix;
  double milliseconds;
};

// "ms" before "m" and "s": the longest suffix that fits is the unit.
constexpr UnitSuffix kDurationUnits[] = {{"ms", 1}, {"s", 1000}, {"m", 60'000}};

// Whole milliseconds per unit, so that 2s is exactly 2000 ms.
double millisecondsPer(DurationUnit unit) {
  // Used both to scale a bare number and to convert back for the limit check, so the two agree.
  return unit == DurationUnit::Milliseconds ? 1 : 1000;
}

const char *unitName(DurationUnit unit) {
  return unit == DurationUnit::Milliseconds ? "ms" : "s";
}

} // namespace

std::chrono::duration<double> parseDuration(std::string_view text,
                                            std::string_view what,
                                            DurationUnit unit, double min,
                                            double max) {
  std::string_view number = text;
  double scale = millisecondsPer(unit);
  // The suffix must leave at least one character, so a bare "s" stays whole and fails as a number.
  // The break matters: "500ms" also ends in "s", and going on would overwrite the scale with 1000.
  for (const auto &u : kDurationUnits)
    if (text.size() > u.suffix.size() && text.ends_with(u.suffix)) {
      number.remove_suffix(u.suffix.size());
      scale = u.milliseconds;
      break;
    }
  double value = 0;
  const char *end = number.data() + number.size();
  auto [ptr, ec] = std::from_chars(number.data(), end, value);
  if (number.empty() || ec == std::errc::invalid_argument || ptr != end ||
      !std::isfinite(value))
    throw UsageError(std::string(what) + " '" + std::string(text) +
                     "' is not a number or a duration such as 500ms, 2s, 1m");
  // The limits are in the documented unit: compare there.
  double inUnit = value * scale / millisecondsPer(unit);
  // With limits in seconds, "1.5m" is 1.5 * 60000 / 1000 = 90 and is compared as 90.
  if (ec == std::errc::result_out_of_range || inUnit < min || inUnit > max)
    throw UsageError(std::string(what) + " " + std::string(text) +
                     " is outside " + formatLimit(min) + ".." +
                     formatLimit(max) + " " + unitName(unit));
  // value * scale is in milliseconds and the result counts seconds, whatever `unit` is: "500ms"
  // returns 0.5.
  return std::chrono::duration<double>(value * scale / 1000);
}

} // namespace vesk::cli
