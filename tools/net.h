/* SPDX-License-Identifier: MIT */
// Thin RAII layer over the library's C interface, plus the stop request
// that SIGINT/SIGTERM raise.
#pragma once

#include "vesk.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::cli {

using Clock = std::chrono::steady_clock;

// Longest single wait inside a receive loop, so that a stop request or a
// deadline is noticed promptly even if the signal lands outside select: a
// server ends well within 100 ms of SIGINT/SIGTERM.
constexpr int kWaitSliceMs = 50;

// Installs SIGINT/SIGTERM handlers (without SA_RESTART, so a blocked wait
// returns early) that only raise the stop flag.
void installStopHandlers();
bool stopRequested();

// Text for a negated errno result from the library.
std::string describeError(int negatedErrno);

struct PacketDeleter {
  void operator()(void *p) const noexcept { veskFreePacket(p); }
};
using PacketPtr = std::unique_ptr<void, PacketDeleter>;

struct Datagram {
  PacketPtr packet;
  uint32_t addr = 0; // sender, network byte order
  uint16_t port = 0; // sender, host byte order

  explicit operator bool() const { return packet != nullptr; }
  const unsigned char *bytes() const {
    return static_cast<const unsigned char *>(veskBufPtr(packet.get()));
  }
  // Full datagram length; may exceed what the packet holds.
  int length() const { return veskPktLen(packet.get()); }
  int storedLength() const {
    int len = length();
    return len > VESK_PAYLOAD_MAX ? VESK_PAYLOAD_MAX : len;
  }
  bool truncated() const { return length() > VESK_PAYLOAD_MAX; }
};

// One library endpoint, closed on destruction. Throws NetworkError when the
// endpoint cannot be made (port in use, no permission, ...).
class Endpoint {
public:
  explicit Endpoint(uint16_t port);
  ~Endpoint();
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;

  int sd() const { return sd_; }
  // The port the endpoint is bound to (the system's choice for port 0).
  uint16_t localPort() const;

  // Waits until a datagram arrives, the deadline passes or a stop is
  // requested; an empty Datagram means none came.
  Datagram receiveUntil(Clock::time_point deadline) const;
  // Takes a datagram that is already queued, without waiting.
  Datagram receiveQueued() const;

private:
  int sd_;
};

} // namespace vesk::cli
