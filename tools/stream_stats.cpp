// SPDX-License-Identifier: MIT
#include "stream_stats.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vesk::cli {

namespace {

void putBigEndian(std::byte *at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    at[i] = static_cast<std::byte>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t getBigEndian(const std::byte *at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value = value << 8 | std::to_integer<std::uint64_t>(at[i]);
  return value;
}

} // namespace

void writeStreamHeader(std::span<std::byte> datagram, const StreamHeader &h) {
  std::byte *at = datagram.data();
  putBigEndian(at, kStreamMagic, 4);
  at[4] = std::byte{kStreamVersion};
  at[5] = h.end ? std::byte{kStreamFlagEnd} : std::byte{0};
  putBigEndian(at + 6, 0, 2);
  putBigEndian(at + 8, h.run, 8);
  putBigEndian(at + 16, h.seq, 8);
  putBigEndian(at + 24, h.sentNs, 8);
}

ParsedHeader readStreamHeader(std::span<const std::byte> datagram) {
  ParsedHeader parsed;
  if (datagram.size() < kStreamHeaderBytes)
    return parsed; // TooShort
  const std::byte *at = datagram.data();
  if (getBigEndian(at, 4) != kStreamMagic) {
    parsed.verdict = HeaderVerdict::WrongMagic;
    return parsed;
  }
  if (std::to_integer<std::uint8_t>(at[4]) != kStreamVersion) {
    parsed.verdict = HeaderVerdict::UnknownVersion;
    return parsed;
  }
  parsed.verdict = HeaderVerdict::Ok;
  // Flags other than the end bit and the reserved bytes are left for
  // later versions to use compatibly: a reader of version 1 ignores them.
  parsed.header.end =
      (std::to_integer<std::uint8_t>(at[5]) & kStreamFlagEnd) != 0;
  parsed.header.run = getBigEndian(at + 8, 8);
  parsed.header.seq = getBigEndian(at + 16, 8);
  parsed.header.sentNs = getBigEndian(at + 24, 8);
  return parsed;
}

void fillStreamPattern(std::span<std::byte> datagram) {
  for (std::size_t i = kStreamHeaderBytes; i < datagram.size(); ++i)
    datagram[i] = static_cast<std::byte>(i & 0xFF);
}

std::uint64_t realtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

PacingSchedule::PacingSchedule(Clock::time_point start, double perSecond,
                               long long total)
    : start_(start), perSecond_(perSecond), total_(total) {}

long long PacingSchedule::dueBy(Clock::time_point now) const {
  if (now < start_)
    return 0;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  // Datagram i is due at i / rate: those with i <= elapsed * rate are due.
  double due = std::floor(elapsed * perSecond_) + 1;
  return due >= static_cast<double>(total_) ? total_
                                            : static_cast<long long>(due);
}

PacingSchedule::Clock::time_point PacingSchedule::dueAt(long long index) const {
  auto offset =
      std::chrono::duration<double>(static_cast<double>(index) / perSecond_);
  return start_ + std::chrono::duration_cast<Clock::duration>(offset);
}

bool StreamRunStats::seen(std::uint64_t seq) const {
  std::uint64_t bit = seq % kWindow;
  return (window_[bit / 64] >> (bit % 64) & 1u) != 0;
}

void StreamRunStats::markSeen(std::uint64_t seq) {
  std::uint64_t bit = seq % kWindow;
  window_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Forgets what the window knew about the sequence numbers that `seq` now
// pushes out of it (those that share its slots).
void StreamRunStats::advanceTo(std::uint64_t seq) {
  if (seq - highest_ >= kWindow) {
    std::fill(window_.begin(), window_.end(), 0);
    return;
  }
  for (std::uint64_t s = highest_ + 1; s != seq + 1; ++s) {
    std::uint64_t bit = s % kWindow;
    window_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  }
}

// Sequence numbers from 2^62 on are refused whatever the run has seen, so
// that every count derived from them fits a long long.
bool StreamRunStats::plausibleSeq(std::uint64_t seq) const {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 62;
  if (seq >= kLimit)
    return false;
  if (!any_)
    return true; // the first one sets where the run stands
  std::uint64_t distance = seq > highest_ ? seq - highest_ : highest_ - seq;
  return distance <= kPlausibleSpan;
}

bool StreamRunStats::plausibleTransit(std::int64_t transit) const {
  if (!lastTransitNs_)
    return true;
  // |transit - last| <= step, in modular arithmetic so that no value of a
  // forged send time can overflow.
  auto step = static_cast<std::uint64_t>(kPlausibleTransitStepNs);
  std::uint64_t d = static_cast<std::uint64_t>(transit) -
                    static_cast<std::uint64_t>(*lastTransitNs_);
  return d + step <= 2 * step;
}

void StreamRunStats::countSequence(std::uint64_t seq) {
  if (!any_) {
    any_ = true;
    highest_ = seq;
    ++distinct_;
    markSeen(seq);
  } else if (seq > highest_) {
    advanceTo(seq);
    highest_ = seq;
    ++distinct_;
    markSeen(seq);
  } else if (highest_ - seq >= kWindow) {
    ++distinct_; // too old to tell a duplicate from a late first copy
    ++outOfOrder_;
  } else if (seen(seq)) {
    ++duplicates_;
  } else {
    ++distinct_;
    ++outOfOrder_;
    markSeen(seq);
  }
}

Taken StreamRunStats::arrive(std::uint64_t seq, std::uint64_t sentNs,
                             std::uint64_t arrivalNs, std::size_t bytes) {
  // Relative transit time; the offset between the two hosts' clocks
  // cancels in the difference D of consecutive arrivals.
  auto transit = static_cast<std::int64_t>(arrivalNs - sentNs);
  bool beyondEnd = sent_ && seq >= static_cast<std::uint64_t>(*sent_);
  if (beyondEnd || !plausibleSeq(seq) || !plausibleTransit(transit)) {
    ++implausible_;
    return Taken::Implausible;
  }
  ++received_;
  bytes_ += static_cast<long long>(bytes);
  if (lastTransitNs_) {
    double d = std::fabs(static_cast<double>(transit - *lastTransitNs_));
    jitterNs_ += (d - jitterNs_) / 16;
  }
  lastTransitNs_ = transit;
  countSequence(seq);
  return Taken::Counted;
}

Taken StreamRunStats::end(std::uint64_t count, std::uint64_t sentNs,
                          std::uint64_t arrivalNs) {
  auto transit = static_cast<std::int64_t>(arrivalNs - sentNs);
  if (sent_ && static_cast<std::uint64_t>(*sent_) == count &&
      plausibleTransit(transit))
    return Taken::RepeatedEnd;
  // The last sequence number sent, count - 1, must be one the run could
  // have sent: at or above the highest seen and a plausible step from it.
  bool plausible = !sent_ && plausibleTransit(transit) &&
                   (any_ ? count > highest_ && plausibleSeq(count - 1)
                         : plausibleSeq(count));
  if (!plausible) {
    ++implausible_;
    return Taken::Implausible;
  }
  sent_ = static_cast<long long>(count);
  return Taken::Counted;
}

long long StreamRunStats::expected() const {
  if (sent_)
    return *sent_;
  return any_ ? static_cast<long long>(highest_) + 1 : 0;
}

long long StreamRunStats::lost() const {
  return std::max(0LL, expected() - distinct_);
}

} // namespace vesk::cli
