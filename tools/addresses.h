/* SPDX-License-Identifier: MIT */
// Addresses on the command line. The parsing itself is the library's
// (vesk::Ipv4::parse, vesk::Address::parse); this turns its reasons into
// the tool's one-line usage errors.
#pragma once

#include "vesk.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vesk::cli {

// A dotted IPv4 address such as 127.0.0.1. `what` names the argument in
// the message ("address", "--iface"). Throws UsageError with the reason.
Ipv4 parseIpv4(std::string_view text, std::string_view what);

// "ADDRESS:PORT" with a port of 1..65535 (nothing listens on port 0).
Address parseDestination(std::string_view text);

struct ParsedArgs;

// A receiver's group to join: --group G (a multicast address) and
// --iface A (the interface to join on, only with --group).
struct GroupChoice {
  std::optional<Ipv4> group;
  Ipv4 iface = Ipv4::any();
};
GroupChoice parseGroupChoice(const ParsedArgs &parsed);
// Every --iface given, in order, for a receiver that joins its group on each
// (empty: the system chooses one). Checked as parseGroupChoice checks them.
std::vector<Ipv4> parseGroupInterfaces(const ParsedArgs &parsed);

} // namespace vesk::cli
