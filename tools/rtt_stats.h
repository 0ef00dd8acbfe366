/* SPDX-License-Identifier: MIT */
// Round-trip time summary of a ping run.
#pragma once

#include <vector>

namespace vesk::cli {

struct RttSummary {
  double min = 0, avg = 0, median = 0, p99 = 0, max = 0; // milliseconds
};

// Median of an even count is the mean of the two middle values; p99 is the
// nearest-rank value (the smallest sample with at least 99% at or below it).
// An empty sample gives all zeros.
RttSummary summarise(std::vector<double> samplesMs);

} // namespace vesk::cli
