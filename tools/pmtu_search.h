/* SPDX-License-Identifier: MIT */
// The search of vesk pmtu: which payload size to probe next with a
// don't-fragment datagram, given what became of the probes so far. It
// knows nothing of sockets; the command feeds it each probe's outcome.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::cli {

// IPv4 and UDP headers: a payload of n bytes is a datagram of n + 28.
constexpr int kUdpIpv4Overhead = 28;

// Where the largest payload that crosses is bounded.
struct PmtuLimit {
  enum class Kind {
    None,     // nothing refused: the largest size tried crossed
    Router,   // a router said "fragmentation needed" with its MTU
    ThisHost, // this host refused the send (its path MTU to the peer)
    Silent,   // larger probes vanished without a word
  };
  Kind kind = Kind::None;
  std::uint32_t reporter = 0; // Router: its address, network byte order
  int mtu = 0;                // Router, ThisHost: the MTU given
  int size = 0;               // Silent: the smallest payload that vanished
};

class PmtuSearch {
public:
  // Payloads from `smallest` (the first probe, which checks that the echo
  // answers at all) to `largest`.
  PmtuSearch(int smallest, int largest);

  // The payload size to probe next; nothing once the search is over.
  std::optional<int> next() const;

  // The probe of `size` bytes came back.
  void echoed(int size);
  // A router said the `size`-byte probe needs fragmenting and that its
  // next hop takes `mtu` bytes (0: it did not say).
  void routerLimit(int size, std::uint32_t reporter, int mtu);
  // This host refused to send `size` bytes: its path MTU is `mtu` (0: not
  // known).
  void hostLimit(int size, int mtu);
  // Neither echo nor error came back for `size` bytes.
  void silent(int size);

  // The largest payload that came back; nothing when none did.
  std::optional<int> largestEchoed() const;
  // Whether the first (smallest) probe went unanswered: no echo there.
  bool unreachable() const { return unreachable_; }
  const PmtuLimit &limit() const { return limit_; }

private:
  void lowerCeiling(int ceiling, bool tryAtOnce);

  int smallest_;
  int floor_ = 0;   // largest payload known to cross; 0: none yet
  int ceiling_;     // largest payload not known to fail
  bool tryCeiling_; // probe the ceiling next instead of halving
  bool started_ = false;
  bool unreachable_ = false;
  PmtuLimit limit_;
};

} // namespace vesk::cli
