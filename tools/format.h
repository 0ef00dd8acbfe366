/* SPDX-License-Identifier: MIT */
// How the tool shows datagrams and numbers.
#pragma once

#include "net.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::cli {

enum class PayloadStyle { Text, Hex };

// Text keeps printable ASCII and escapes the rest (\n, \t, \xNN) so that
// one datagram stays on one line; Hex prints space-separated byte pairs.
std::string formatPayload(const unsigned char *bytes, std::size_t len,
                          PayloadStyle style);

enum class ShowDestination { No, Yes };

// "SENDER[ -> DESTINATION]  LEN bytes[ (truncated to 1472)]", DESTINATION
// being the local address and port the datagram was sent to (left out when
// the library cannot tell).
std::string formatArrival(const Received &d, std::uint16_t localPort,
                          ShowDestination show);
// formatArrival, then "  PAYLOAD"
std::string formatDatagram(const Received &d, std::uint16_t localPort,
                           ShowDestination show, PayloadStyle style);

// "1 datagram", "2 datagrams".
std::string counted(long long n, std::string_view singular,
                    std::string_view plural);

// Digits grouped by thousands: "10,000,000".
std::string groupedThousands(long long n);

// Milliseconds with three decimals, e.g. "0.042".
std::string formatMs(double ms);

} // namespace vesk::cli
