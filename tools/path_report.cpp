// SPDX-License-Identifier: MIT
#include "path_report.h"

#include "args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vesk::cli {

namespace {

// Destination unreachable, by code (RFC 792, RFC 1812 section 5.2.7.1).
constexpr const char *kUnreachable[] = {
    "network unreachable",
    "host unreachable",
    "protocol unreachable",
    "port unreachable",
    "fragmentation needed",
    "source route failed",
    "destination network unknown",
    "destination host unknown",
    "source host isolated",
    "network administratively prohibited",
    "host administratively prohibited",
    "network unreachable for TOS",
    "host unreachable for TOS",
    "communication administratively prohibited",
    "host precedence violation",
    "precedence cutoff in effect",
};

// The fallback for types and codes without words of their own. snprintf cuts a long errno text to
// fit the buffer.
std::string unknownMessage(const NetworkReport &r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "ICMP type %u code %u (%s)",
                static_cast<unsigned>(r.icmpType),
                static_cast<unsigned>(r.icmpCode), std::strerror(r.error));
  return buf;
}

// Cases that break, rather than return, end at unknownMessage, so an unlisted code still yields
// its numbers.
std::string icmpCause(const NetworkReport &r) {
  switch (r.icmpType) {
  case kIcmpDestUnreachable:
    // Tested before the table, which has an entry for this code too, because only here can the MTU
    // be added.
    if (r.icmpCode == kIcmpFragmentationNeeded)
      return r.mtu > 0 ? "fragmentation needed, MTU " + std::to_string(r.mtu)
                       : "fragmentation needed (no MTU given)";
    // The table is indexed by code and holds 0 to 15, so its order must not change; code 16 and
    // above fall through to the numeric text.
    if (r.icmpCode < std::size(kUnreachable))
      return kUnreachable[r.icmpCode];
    break;
  case kIcmpTimeExceeded:
    if (r.icmpCode == 0)
      return "time to live exceeded";
    if (r.icmpCode == 1)
      return "fragment reassembly time exceeded";
    break;
  case kIcmpParameterProblem:
    return "parameter problem";
  default:
    break;
  }
  return unknownMessage(r);
}

// 184 gives "0xb8". The mask keeps the result at two digits.
std::string hex2(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFF);
  return buf;
}

// The TOS values that came, most frequent first (ties: the lower value).
std::vector<int> byFrequency(const std::array<long long, 256> &counts) {
  std::vector<int> seen;
  for (int t = 0; t < 256; ++t)
    if (counts[static_cast<std::size_t>(t)] > 0)
      seen.push_back(t);
  // `seen` was filled in ascending order and the sort is stable, so equal counts keep the lower
  // value first.
  std::stable_sort(seen.begin(), seen.end(), [&](int a, int b) {
    return counts[static_cast<std::size_t>(a)] >
           counts[static_cast<std::size_t>(b)];
  });
  return seen;
}

} // namespace

// An ICMP message is described by its type and code, this host's own refusal by errno. EMSGSIZE
// gets its own wording only when the MTU is known.
std::string reportCause(const NetworkReport &r) {
  if (r.fromIcmp)
    return icmpCause(r);
  if (r.error == EMSGSIZE && r.mtu > 0)
    return "message too long for the path MTU here, " + std::to_string(r.mtu);
  return std::strerror(r.error);
}

std::string reporterText(const NetworkReport &r) {
  if (r.reporter == 0)
    return "this host";
  const auto *b = reinterpret_cast<const unsigned char *>(&r.reporter);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string reportText(const NetworkReport &r) {
  return "from " + reporterText(r) + ": " + reportCause(r);
}

// A refusal can show up in two ways: as an ICMP message with type and code, or as a bare
// ECONNREFUSED without one.
bool isPortUnreachable(const NetworkReport &r) {
  return r.fromIcmp ? r.icmpType == kIcmpDestUnreachable &&
                          r.icmpCode == kIcmpPortUnreachable
                    : r.error == ECONNREFUSED;
}

// Only for a router's or peer's ICMP message: an EMSGSIZE raised by this host gives false even
// when it carries an MTU.
bool isFragmentationNeeded(const NetworkReport &r) {
  return r.fromIcmp && r.icmpType == kIcmpDestUnreachable &&
         r.icmpCode == kIcmpFragmentationNeeded;
}

int parseTos(std::string_view text, std::string_view what) {
  // "0x" alone is too short for this branch and goes to parseInteger with the decimal values.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string_view digits = text.substr(2);
    int value = 0;
    const char *end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value, 16);
    // from_chars accepts a minus sign, so without this check "0x-5" would give -5 and pass the
    // upper limit.
    bool digitFirst =
        !digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0]));
    // "0xb8" gives 184. "0x100" is refused as 256, and "0x1g" because parsing stops before the
    // end.
    if (!digitFirst || ec != std::errc{} || ptr != end || value > 255)
      throw UsageError(std::string(what) + " '" + std::string(text) +
                       "' is not a TOS byte, 0..255 or 0x00..0xff");
    return value;
  }
  return static_cast<int>(parseInteger(text, what, 0, 255));
}

// Checking the range here keeps the array index valid, so callers may pass the -1 of a packet
// without a TOS byte.
void TosCounts::add(int tos) {
  if (tos < 0 || tos > 255) {
    ++unknown_;
    return;
  }
  ++byTos_[static_cast<std::size_t>(tos)];
}

// Adds up the 64 TOS values that share these low two bits: 0xb8 is 184, whose low bits are 0, so
// it counts as NotEct. Unknown datagrams belong to no class, so the four classes sum to total()
// less unknown().
long long TosCounts::ecn(Ecn e) const {
  long long n = 0;
  for (int t = 0; t < 256; ++t)
    if (ecnOf(t) == e)
      n += byTos_[static_cast<std::size_t>(t)];
  return n;
}

// Mirrors add(): a value out of range asks for the unknown count.
long long TosCounts::withTos(int tos) const {
  return tos < 0 || tos > 255 ? unknown_
                              : byTos_[static_cast<std::size_t>(tos)];
}

long long TosCounts::total() const {
  long long n = unknown_;
  for (long long c : byTos_)
    n += c;
  return n;
}

// With no known value the text is "tos unknown", without a number, even if unknown datagrams were
// counted.
std::string TosCounts::text() const {
  constexpr std::size_t kShown = 4;
  std::vector<int> seen = byFrequency(byTos_);
  if (seen.empty())
    return "tos unknown";
  std::string out = "tos";
  for (std::size_t i = 0; i < seen.size() && i < kShown; ++i)
    out += (i == 0 ? " " : ", ") + hex2(seen[i]) + " " +
           std::to_string(byTos_[static_cast<std::size_t>(seen[i])]);
  // Counts the TOS values left out, not their datagrams: six different values show four and ", +2
  // more".
  if (seen.size() > kShown)
    out += ", +" + std::to_string(seen.size() - kShown) + " more";
  if (unknown_ > 0)
    out += ", unknown " + std::to_string(unknown_);
  return out;
}

std::string TosCounts::ecnText() const {
  return "ECN CE " + std::to_string(ecn(Ecn::Ce)) + ", ECT(0) " +
         std::to_string(ecn(Ecn::Ect0)) + ", ECT(1) " +
         std::to_string(ecn(Ecn::Ect1)) + ", not-ECT " +
         std::to_string(ecn(Ecn::NotEct));
}

// Lists every value that came, in ascending order rather than by frequency as text() does. With
// none, the object is empty: "tos":{}. The unknown count is not part of the output.
std::string TosCounts::json() const {
  std::string out = "\"tos\":{";
  bool first = true;
  for (int t = 0; t < 256; ++t) {
    long long n = byTos_[static_cast<std::size_t>(t)];
    if (n == 0)
      continue;
    // The comma goes before each entry but the first, so none trails. Keys are quoted because JSON
    // has no hexadecimal numbers and allows only strings as keys.
    out += (first ? "\"" : ",\"") + hex2(t) + "\":" + std::to_string(n);
    first = false;
  }
  out += "},\"ecn_ce\":" + std::to_string(ecn(Ecn::Ce)) +
         ",\"ecn_ect0\":" + std::to_string(ecn(Ecn::Ect0)) +
         ",\"ecn_ect1\":" + std::to_string(ecn(Ecn::Ect1)) +
         ",\"ecn_not_ect\":" + std::to_string(ecn(Ecn::NotEct));
  return out;
}

} // namespace vesk::cli
