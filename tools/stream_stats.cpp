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
  putBigEndian(datagram.data(), h.run, 4);
  putBigEndian(datagram.data() + 4, h.seq, 4);
  putBigEndian(datagram.data() + 8, h.sentNs, 8);
}

std::optional<StreamHeader>
readStreamHeader(std::span<const std::byte> datagram) {
  if (datagram.size() < kStreamHeaderBytes)
    return std::nullopt;
  StreamHeader h;
  h.run = static_cast<std::uint32_t>(getBigEndian(datagram.data(), 4));
  h.seq = static_cast<std::uint32_t>(getBigEndian(datagram.data() + 4, 4));
  h.sentNs = getBigEndian(datagram.data() + 8, 8);
  return h;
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

bool StreamRunStats::seen(std::uint32_t seq) const {
  std::uint32_t bit = seq % kWindow;
  return (window_[bit / 64] >> (bit % 64) & 1u) != 0;
}

void StreamRunStats::markSeen(std::uint32_t seq) {
  std::uint32_t bit = seq % kWindow;
  window_[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

// Forgets what the window knew about the sequence numbers that `seq` now
// pushes out of it (those that share its slots).
void StreamRunStats::advanceTo(std::uint32_t seq) {
  if (seq - highest_ >= kWindow) {
    std::fill(window_.begin(), window_.end(), 0);
    return;
  }
  for (std::uint32_t s = highest_ + 1; s != seq + 1; ++s) {
    std::uint32_t bit = s % kWindow;
    window_[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
  }
}

void StreamRunStats::arrive(std::uint32_t seq, std::uint64_t sentNs,
                            std::uint64_t arrivalNs, std::size_t bytes) {
  ++received_;
  bytes_ += static_cast<long long>(bytes);

  // Relative transit time; the offset between the two hosts' clocks
  // cancels in the difference D of consecutive arrivals.
  auto transit = static_cast<std::int64_t>(arrivalNs - sentNs);
  if (received_ > 1) {
    double d = std::fabs(static_cast<double>(transit - lastTransitNs_));
    jitterNs_ += (d - jitterNs_) / 16;
  }
  lastTransitNs_ = transit;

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

long long StreamRunStats::lost() const {
  return std::max(0LL, expected() - distinct_);
}

} // namespace vesk::cli
