// SPDX-License-Identifier: MIT
#include "addresses.h"

#include "args.h"

#include <algorithm>
#include <string>

namespace vesk::cli {

namespace {

// Never returns: parseIpv4 relies on that to dereference its result straight after the failed
// check.
[[noreturn]] void notAnAddress(std::string_view what, std::string_view text,
                               std::error_code reason) {
  throw UsageError(
      std::string(what) + " '" + std::string(text) +
      "' is not an IPv4 address such as 127.0.0.1: " + reason.message());
}

// "[::1]:7000", "::1", "fe80::1": told for what they are rather than as a
// malformed octet.
bool looksLikeIpv6(std::string_view text) {
  return text.starts_with('[') || std::count(text.begin(), text.end(), ':') > 1;
}

[[noreturn]] void ipv6Refused(std::string_view what, std::string_view text) {
  throw UsageError(std::string(what) + " '" + std::string(text) +
                   "': IPv6 addresses are not supported (IPv4 only, such as "
                   "127.0.0.1)");
}

} // namespace

Ipv4 parseIpv4(std::string_view text, std::string_view what) {
  if (looksLikeIpv6(text))
    ipv6Refused(what, text);
  auto ip = Ipv4::parse(text);
  if (!ip)
    notAnAddress(what, text, ip.error());
  return *ip;
}

Address parseDestination(std::string_view text) {
  if (looksLikeIpv6(text))
    ipv6Refused("address", text);
  // The IPv6 check has already refused text with more than one colon, so at most one is left to
  // find.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    throw UsageError("destination '" + std::string(text) +
                     "' has no port (want ADDRESS:PORT, e.g. 127.0.0.1:7000)");
  // The address alone first, so that its reason is told as the address's.
  (void)parseIpv4(text.substr(0, colon), "address");
  // The address part has parsed by now, so a failure of the whole text is reported against the
  // port.
  auto whole = Address::parse(text);
  std::string port(text.substr(colon + 1));
  if (!whole && whole.error() == address_errc::port_out_of_range)
    throw UsageError("port " + port + " is outside 1..65535");
  if (!whole)
    throw UsageError("port '" + port + "' is not a port number 1..65535: " +
                     whole.error().message());
  // A port of 0 that parses successfully is refused here, with the same range as in the messages
  // above.
  if (whole->port() == 0)
    throw UsageError("port 0 is outside 1..65535");
  return *whole;
}

GroupChoice parseGroupChoice(const ParsedArgs &parsed) {
  GroupChoice choice;
  if (auto g = parsed.value("group")) {
    choice.group = parseIpv4(*g, "--group");
    if (!choice.group->is_multicast())
      throw UsageError("--group " + *g +
                       " is not a multicast address (224.0.0.0/4)");
  }
  // Takes the last --iface if it was repeated. Without one, choice.iface stays Ipv4::any().
  if (auto a = parsed.value("iface")) {
    if (!choice.group)
      throw UsageError("--iface needs --group");
    choice.iface = parseIpv4(*a, "--iface");
  }
  return choice;
}

// Reads the repeated values, so two --iface options give two entries in the order typed,
// duplicates included, where parseGroupChoice sees just the last. One bad address throws and no
// list is returned.
std::vector<Ipv4> parseGroupInterfaces(const ParsedArgs &parsed) {
  std::vector<Ipv4> ifaces;
  for (const std::string &a : parsed.values("iface"))
    ifaces.push_back(parseIpv4(a, "--iface"));
  return ifaces;
}

} // namespace vesk::cli
