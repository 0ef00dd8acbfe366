/* SPDX-License-Identifier: MIT */
// What vesk stream sends and what vesk sink makes of it: the datagram
// header, the pacing schedule and the accounting of one stream run.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vesk::cli {

// The first 16 bytes of every stream datagram, in network byte order: the
// run's identifier (random per run), the sequence number (from 0), the
// send time in nanoseconds of CLOCK_REALTIME. The rest is a fill pattern.
struct StreamHeader {
  std::uint32_t run = 0;
  std::uint32_t seq = 0;
  std::uint64_t sentNs = 0;
};

constexpr std::size_t kStreamHeaderBytes = 16;
constexpr std::size_t kStreamMinSize = kStreamHeaderBytes;
constexpr std::size_t kStreamMaxSize = 1472;
constexpr std::size_t kStreamDefaultSize = 64;

void writeStreamHeader(std::span<std::byte> datagram, const StreamHeader &h);
// Nothing for a datagram too short to hold a header.
std::optional<StreamHeader>
readStreamHeader(std::span<const std::byte> datagram);
// The pattern after the header: byte i holds i modulo 256.
void fillStreamPattern(std::span<std::byte> datagram);

// Nanoseconds of CLOCK_REALTIME, the clock of the send times.
std::uint64_t realtimeNs();

// An absolute schedule: datagram i (from 0) is due `i / rate` seconds after
// the start, so the run keeps its rate however late one send was.
class PacingSchedule {
public:
  using Clock = std::chrono::steady_clock;
  PacingSchedule(Clock::time_point start, double perSecond, long long total);

  // How many datagrams are due by `now` (at most the total).
  long long dueBy(Clock::time_point now) const;
  // When datagram `index` is due; index == total is when the run ends.
  Clock::time_point dueAt(long long index) const;
  long long total() const { return total_; }

private:
  Clock::time_point start_;
  double perSecond_;
  long long total_;
};

// The accounting of one stream run as it arrives: datagrams received,
// bytes, loss by sequence numbers, reordering, duplicates, and the
// interarrival jitter of RFC 3550 section 6.4.1.
class StreamRunStats {
public:
  // One datagram with sequence number `seq`, sent at `sentNs` (sender's
  // clock) and arriving at `arrivalNs` (ours), `bytes` long.
  void arrive(std::uint32_t seq, std::uint64_t sentNs, std::uint64_t arrivalNs,
              std::size_t bytes);

  long long received() const { return received_; } // duplicates included
  long long bytes() const { return bytes_; }
  // The sequence numbers up to the highest seen that have not arrived.
  long long lost() const;
  // Datagrams the run sent up to the highest sequence number seen.
  long long expected() const { return any_ ? highest_ + 1LL : 0; }
  // Datagrams that arrived with a sequence number below the highest seen
  // (their first copy; a second copy counts as a duplicate only).
  long long outOfOrder() const { return outOfOrder_; }
  long long duplicates() const { return duplicates_; }
  double jitterMs() const { return jitterNs_ / 1e6; }

  // How far below the highest sequence number a duplicate is still told
  // from a late first copy; older arrivals count as first copies.
  static constexpr std::uint32_t kWindow = 1u << 16;

private:
  bool seen(std::uint32_t seq) const;
  void markSeen(std::uint32_t seq);
  void advanceTo(std::uint32_t seq);

  long long received_ = 0;
  long long bytes_ = 0;
  long long distinct_ = 0;
  long long outOfOrder_ = 0;
  long long duplicates_ = 0;
  bool any_ = false;
  std::uint32_t highest_ = 0;
  double jitterNs_ = 0;
  std::int64_t lastTransitNs_ = 0;
  std::vector<std::uint64_t> window_ = std::vector<std::uint64_t>(kWindow / 64);
};

} // namespace vesk::cli
