// SPDX-License-Identifier: MIT
#include "rtt_stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vesk::cli {

// Sorts its own copy of the samples, then picks the minimum, median, p99 and maximum by position.
RttSummary summarise(std::vector<double> samplesMs) {
  RttSummary s;
  if (samplesMs.empty())
    return s;
  std::sort(samplesMs.begin(), samplesMs.end());
  const std::size_t n = samplesMs.size();
  s.min = samplesMs.front();
  s.max = samplesMs.back();
  s.avg = std::accumulate(samplesMs.begin(), samplesMs.end(), 0.0) /
          static_cast<double>(n);
  s.median = n % 2 == 1 ? samplesMs[n / 2]
                        : (samplesMs[n / 2 - 1] + samplesMs[n / 2]) / 2.0;
  // For n = 150, ceil(148.5) = 149 selects index 148. Below 100 samples the rank equals n, so p99
  // is the maximum.
  auto rank =
      static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(n)));
  s.p99 = samplesMs[std::max<std::size_t>(rank, 1) - 1];
  return s;
}

} // namespace vesk::cli
