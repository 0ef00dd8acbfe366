// SPDX-License-Identifier: MIT
#include "pmtu_search.h"

#include <algorithm>

namespace vesk::cli {

PmtuSearch::PmtuSearch(int smallest, int largest)
    : smallest_(smallest), ceiling_(std::max(smallest, largest)),
      tryCeiling_(true) {}

std::optional<int> PmtuSearch::next() const {
  if (unreachable_)
    return std::nullopt;
  if (!started_)
    return smallest_;
  if (floor_ >= ceiling_ || ceiling_ < smallest_)
    return std::nullopt;
  if (tryCeiling_)
    return ceiling_;
  // Halfway, rounded up so that every probe is above what crossed.
  return floor_ + (ceiling_ - floor_ + 1) / 2;
}

void PmtuSearch::echoed(int size) {
  started_ = true;
  floor_ = std::max(floor_, std::min(size, ceiling_));
}

// A reported MTU is the likely answer: probe just that next. After a
// silence there is nothing to go by but halving.
void PmtuSearch::lowerCeiling(int ceiling, bool tryAtOnce) {
  ceiling_ = std::max(std::min(ceiling_, ceiling), floor_);
  tryCeiling_ = tryAtOnce;
}

void PmtuSearch::routerLimit(int size, std::uint32_t reporter, int mtu) {
  started_ = true;
  int payload = mtu - kUdpIpv4Overhead;
  bool usable = mtu > 0 && payload < size && payload >= 0;
  limit_ = {PmtuLimit::Kind::Router, reporter, usable ? mtu : 0, size};
  // An MTU that the probe would have fitted is no guide; a router that
  // names none (before RFC 1191) leaves only this size excluded.
  lowerCeiling(usable ? payload : size - 1, usable);
}

void PmtuSearch::hostLimit(int size, int mtu) {
  started_ = true;
  int payload = mtu - kUdpIpv4Overhead;
  bool usable = mtu > 0 && payload < size && payload >= 0;
  limit_ = {PmtuLimit::Kind::ThisHost, 0, usable ? mtu : 0, size};
  lowerCeiling(usable ? payload : size - 1, usable);
}

void PmtuSearch::silent(int size) {
  if (!started_) {
    // The smallest probe itself went unanswered: no echo to measure with.
    started_ = true;
    unreachable_ = true;
    return;
  }
  limit_ = {PmtuLimit::Kind::Silent, 0, 0, size};
  lowerCeiling(size - 1, false);
}

std::optional<int> PmtuSearch::largestEchoed() const {
  if (floor_ == 0)
    return std::nullopt;
  return floor_;
}

} // namespace vesk::cli
