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

// The first 32 bytes of every stream datagram, in network byte order:
//   0  4  magic "VSTM" (0x5653544D)
//   4  1  format version (1)
//   5  1  flags: bit 0 set on the end datagrams of a run
//   6  2  reserved, sent as 0, ignored
//   8  8  run id, random per run
//  16  8  sequence number from 0; in an end datagram, the number of
//         datagrams the run sent
//  24  8  send time, nanoseconds of CLOCK_REALTIME
// The rest of a datagram is a fill pattern.
struct StreamHeader {
  std::uint64_t run = 0;
  std::uint64_t seq = 0; // the number sent, in an end datagram
  std::uint64_t sentNs = 0;
  bool end = false;
};

constexpr std::uint32_t kStreamMagic = 0x5653544D; // "VSTM"
constexpr std::uint8_t kStreamVersion = 1;
constexpr std::uint8_t kStreamFlagEnd = 0x01;
constexpr std::size_t kStreamHeaderBytes = 32;
constexpr std::size_t kStreamMinSize = kStreamHeaderBytes;
constexpr std::size_t kStreamMaxSize = 1472;
constexpr std::size_t kStreamDefaultSize = 64;

void writeStreamHeader(std::span<std::byte> datagram, const StreamHeader &h);

// Why a datagram is not a stream datagram, if it is not.
enum class HeaderVerdict { Ok, TooShort, WrongMagic, UnknownVersion };

struct ParsedHeader {
  HeaderVerdict verdict = HeaderVerdict::TooShort;
  StreamHeader header; // meaningful when verdict is Ok
};

ParsedHeader readStreamHeader(std::span<const std::byte> datagram);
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

// What one datagram did to a run.
enum class Taken { Counted, Implausible, RepeatedEnd };

// The accounting of one stream run as it arrives: datagrams received,
// bytes, loss by sequence numbers (against the sender's total once an end
// datagram told it), reordering, duplicates, and the interarrival jitter
// of RFC 3550 section 6.4.1. Datagrams whose sequence number or send time
// cannot belong to the run are counted apart and change nothing else.
class StreamRunStats {
public:
  // One data datagram with sequence number `seq`, sent at `sentNs`
  // (sender's clock) and arriving at `arrivalNs` (ours), `bytes` long.
  Taken arrive(std::uint64_t seq, std::uint64_t sentNs, std::uint64_t arrivalNs,
               std::size_t bytes);
  // An end datagram: the run sent `count` datagrams.
  Taken end(std::uint64_t count, std::uint64_t sentNs, std::uint64_t arrivalNs);

  long long received() const { return received_; } // duplicates included
  long long bytes() const { return bytes_; }
  // Against the sender's total when known, else the sequence numbers up
  // to the highest seen that have not arrived; never below 0.
  long long lost() const;
  // What lost() counts against: the sender's total, or the highest
  // sequence number seen plus one.
  long long expected() const;
  std::optional<long long> sent() const { return sent_; }
  // Every sequence number the sender says it sent has arrived.
  bool complete() const { return sent_ && distinct_ >= *sent_; }
  // Datagrams that arrived with a sequence number below the highest seen
  // (their first copy; a second copy counts as a duplicate only).
  long long outOfOrder() const { return outOfOrder_; }
  long long duplicates() const { return duplicates_; }
  long long implausible() const { return implausible_; }
  double jitterMs() const { return jitterNs_ / 1e6; }

  // How far below the highest sequence number a duplicate is still told
  // from a late first copy; older arrivals count as first copies.
  static constexpr std::uint64_t kWindow = 1u << 16;
  // A sequence number further than this from the highest seen is
  // implausible (at 1,000,000 datagrams/s, a second of the run).
  static constexpr std::uint64_t kPlausibleSpan = 1u << 20;
  // A transit time that differs from the run's previous one by more than
  // this is implausible: a forged or broken send time.
  static constexpr std::int64_t kPlausibleTransitStepNs = 10'000'000'000;

private:
  bool plausibleSeq(std::uint64_t seq) const;
  bool plausibleTransit(std::int64_t transit) const;
  bool seen(std::uint64_t seq) const;
  void markSeen(std::uint64_t seq);
  void advanceTo(std::uint64_t seq);
  void countSequence(std::uint64_t seq);

  long long received_ = 0;
  long long bytes_ = 0;
  long long distinct_ = 0;
  long long outOfOrder_ = 0;
  long long duplicates_ = 0;
  long long implausible_ = 0;
  std::optional<long long> sent_;
  bool any_ = false;
  std::uint64_t highest_ = 0;
  double jitterNs_ = 0;
  std::optional<std::int64_t> lastTransitNs_;
  std::vector<std::uint64_t> window_ = std::vector<std::uint64_t>(kWindow / 64);
};

} // namespace vesk::cli
