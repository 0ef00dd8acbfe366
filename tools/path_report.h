/* SPDX-License-Identifier: MIT */
// What the network says about the tool's datagrams, in words: the ICMP
// errors that come back (who sent them and why), the TOS byte and its ECN
// bits, and the TOS option of the commands. Plain values only; reading
// them from an endpoint is path_info.h's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::cli {

// One error the system queued for an endpoint.
struct NetworkReport {
  int error = 0;              // errno: ECONNREFUSED, EMSGSIZE, ...
  std::uint32_t reporter = 0; // network byte order; 0: this host itself
  std::uint8_t icmpType = 0;
  std::uint8_t icmpCode = 0;
  std::uint32_t mtu = 0; // for "fragmentation needed"; 0 when not given
  bool fromIcmp = false; // an ICMP message, not this host's own refusal
};

// ICMP types the tool tells apart.
constexpr std::uint8_t kIcmpDestUnreachable = 3;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmpParameterProblem = 12;
// Codes of destination unreachable.
constexpr std::uint8_t kIcmpPortUnreachable = 3;
constexpr std::uint8_t kIcmpFragmentationNeeded = 4;

// "port unreachable", "fragmentation needed, MTU 1280", "time to live
// exceeded", ..., or for an unknown message its type, code and errno text.
std::string reportCause(const NetworkReport &r);
// The reporter's dotted address, or "this host".
std::string reporterText(const NetworkReport &r);
// "from 198.18.1.1: fragmentation needed, MTU 1280".
std::string reportText(const NetworkReport &r);

bool isPortUnreachable(const NetworkReport &r);
bool isFragmentationNeeded(const NetworkReport &r);

// A TOS byte for --tos: decimal 0..255 or hexadecimal 0x00..0xff. Throws
// UsageError naming `what`.
int parseTos(std::string_view text, std::string_view what);

// The ECN field: the low two bits of the TOS byte (RFC 3168).
enum class Ecn { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };
constexpr Ecn ecnOf(int tos) { return static_cast<Ecn>(tos & 3); }

// How many datagrams arrived with each TOS byte.
class TosCounts {
public:
  void add(int tos); // 0..255; anything else is counted as unknown
  long long ecn(Ecn e) const;
  long long withTos(int tos) const;
  long long unknown() const { return unknown_; }
  long long total() const;
  // "tos 0x00 500, 0xb8 3": the TOS values by how often they came, the
  // four most frequent (then "+N more"); "tos unknown" when the system
  // gave none.
  std::string text() const;
  // "ECN CE 2, ECT(0) 1, ECT(1) 0, not-ECT 500".
  std::string ecnText() const;
  // {"0x00":500,"0xb8":3} and the ECN fields, without braces around all:
  // "\"tos\":{...},\"ecn_ce\":2,\"ecn_ect0\":1,\"ecn_ect1\":0,\"ecn_not_ect\":500"
  std::string json() const;

private:
  std::array<long long, 256> byTos_{};
  long long unknown_ = 0;
};

} // namespace vesk::cli
