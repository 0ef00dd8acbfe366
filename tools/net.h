/* SPDX-License-Identifier: MIT */
// The tool's use of the library's C++ face: endpoints that report their
// failures as the tool does, receive loops that notice a stop request, and
// the stop request that SIGINT/SIGTERM raise.
#pragma once

#include "vesk.hpp"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::cli {

using Clock = std::chrono::steady_clock;

// Longest single wait inside a receive loop, so that a stop request or a
// deadline is noticed promptly even if the signal lands outside select: a
// server ends well within 100 ms of SIGINT/SIGTERM.
constexpr std::chrono::milliseconds kWaitSlice{50};

// Installs SIGINT/SIGTERM handlers (without SA_RESTART, so a blocked wait
// returns early) that only raise the stop flag.
void installStopHandlers();
bool stopRequested();

// Whether a receiver's endpoint refuses to share its port (as every endpoint
// of the library does unless asked) or shares it with the other sharing
// endpoints of the same user (veskSocketShared).
enum class PortUse { exclusive, shared };

// An endpoint on `port` of every local address (0: the system picks one).
// Throws NetworkError when it cannot be made (port in use, ...).
Endpoint openEndpoint(std::uint16_t port, PortUse use = PortUse::exclusive);

// The port an endpoint is bound to. Throws NetworkError.
std::uint16_t boundPort(const Endpoint &endpoint);

// Waits for one datagram until `deadline` or a stop request. The error is
// timed_out when the deadline passed or a stop was requested, otherwise the
// system's (connection_refused after an ICMP port unreachable, ...).
Result<Received> receiveUntil(Endpoint &endpoint, Clock::time_point deadline);
// A datagram that is already queued, without waiting.
Result<Received> receiveQueued(Endpoint &endpoint);
// As receiveUntil, into the caller's packets (each held here alone): the
// number filled, up to packets.size().
Result<std::size_t> receiveBatchUntil(Endpoint &endpoint,
                                      std::span<Packet> packets,
                                      Clock::time_point deadline);

// Turns coalescing on for a receiving command (on), or leaves the new
// endpoint as it is (its --no-coalesce). Where the system cannot coalesce, says
// so on standard error (naming `command`) and goes on reading one datagram at a
// time. True when the endpoint coalesces.
bool chooseCoalescing(Endpoint &endpoint, bool on, const char *command);

// Asks for a receive buffer of `bytes` (the system caps it at
// net.core.rmem_max), so that a receiver that falls behind for a moment
// at a high rate loses nothing. A refusal leaves the system's default.
void requestReceiveBuffer(Endpoint &endpoint, int bytes);

bool isTimeOut(std::error_code error);
bool isRefusal(std::error_code error);
// For a receive error other than a time-out or a refusal (which callers
// handle themselves): throws NetworkError naming it.
void throwUnlessTimeOutOrRefusal(std::error_code error);

// A descriptor inherited from the parent, moved out of the library's range.
struct MovedDescriptor {
  int from, to;
};
// The library's endpoints need descriptors below VESK_MAX_SD (20); a
// parent that leaves descriptors open (a shell's redirections, a build
// tool's, a test harness's) can fill that range. Moves every open
// descriptor from 3 up to VESK_MAX_SD - 1 to the lowest free one at or
// above VESK_MAX_SD, keeping its close-on-exec flag; call before the first
// endpoint is opened. Those that cannot move (no descriptor left) stay.
std::vector<MovedDescriptor> moveInheritedDescriptors();

// A group joined on an endpoint, left again when this is destroyed, on the
// interface it was joined on (the library leaves on the interface set at
// the time of the leave).
class GroupMembership {
public:
  // Joins `group` on the interface with address `iface` (any(): the system
  // chooses). Throws NetworkError with the reason when it cannot.
  GroupMembership(Endpoint &endpoint, Ipv4 group, Ipv4 iface);
  ~GroupMembership();
  GroupMembership(const GroupMembership &) = delete;
  GroupMembership &operator=(const GroupMembership &) = delete;

private:
  Endpoint &endpoint_;
  Ipv4 group_;
  Ipv4 iface_;
};

// A sender's --ttl and --no-loop for its group datagrams.
struct GroupSending {
  std::optional<int> ttl; // unset: the system's 1
  bool loop = true;       // false: members on this host do not get them
};

// Sets on the endpoint what `sending` asks for. Throws NetworkError.
void applyGroupSending(Endpoint &endpoint, const GroupSending &sending);

} // namespace vesk::cli
