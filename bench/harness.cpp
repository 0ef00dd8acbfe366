// SPDX-License-Identifier: MIT
#include "harness.h"

#include "common.h"

#include <algorithm>
#include <cstdio>

namespace vb {

// Runs a workload's variants in interleaved rounds, reduces the results to medians and same-round
// ratios, and prints them. Results are stored per variant in round order, so equal indexes mean
// the same round, which the ratio helper depends on. Each row is printed as a line, returned so
// that a later threaded run can use it as its single-thread reference, and kept for the closing
// table. Skipped workloads go into a list of their own, shown after the table's rows.
bool Options::selected(const std::string &workload) const {
  return only.empty() ||
         std::find(only.begin(), only.end(), workload) != only.end();
}

namespace {

// Takes its argument by value because sorting must not disturb the caller's order. No values give
// 0, which the printing code treats as nothing to show for a balance.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  std::size_t mid = values.size() / 2;
  // Sorted values 1, 2, 3, 10 give (2 + 3) / 2 = 2.5; an odd count takes the middle one.
  return values.size() % 2 != 0 ? values[mid]
                                : (values[mid - 1] + values[mid]) / 2;
}

// The first match wins. An empty name normally matches nothing and gives -1, which is how a
// variant without a floor is passed over.
int indexOf(const std::vector<Variant> &variants, const std::string &name) {
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i].name == name)
      return static_cast<int>(i);
  return -1;
}

// Per round ratios of variant `v` to variant `base`, over the rounds in
// which both counted.
std::vector<double>
sameRoundRatios(const std::vector<std::vector<RunResult>> &m, int v, int base) {
  std::vector<double> ratios;
  // Both lists must have the same length, as one index reads both. A round that failed for either
  // variant is dropped for both, so a ratio never mixes rounds.
  for (std::size_t r = 0; r < m[static_cast<std::size_t>(v)].size(); ++r) {
    const RunResult &a = m[static_cast<std::size_t>(v)][r];
    const RunResult &b = m[static_cast<std::size_t>(base)][r];
    if (a.ok && b.ok && b.ns_per_op > 0)
      ratios.push_back(a.ns_per_op / b.ns_per_op);
  }
  return ratios;
}

} // namespace

std::vector<Row> Report::run(const std::string &workload,
                             const std::string &unit,
                             const std::vector<Variant> &variants, int rounds,
                             int threads, const std::vector<Row> *single) {
  const std::size_t n = variants.size();
  std::vector<std::vector<RunResult>> results(n);
  std::fprintf(stderr, "# %s: %d rounds of %zu variants\n", workload.c_str(),
               rounds, n);
  for (int r = 0; r < rounds; ++r)
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t v = (k + static_cast<std::size_t>(r)) % n;
      // The rotation changes who runs when, but each variant still runs once per round, so
      // results[v][r] is round r for every v.
      results[v].push_back(variants[v].run());
    }

  std::vector<Row> made;
  for (std::size_t v = 0; v < n; ++v) {
    Row row;
    row.workload = workload;
    row.variant = variants[v].name;
    row.unit = unit;
    row.threads = threads;
    row.rounds = rounds;
    std::vector<double> times, balances;
    for (const RunResult &res : results[v]) {
      if (res.ok) {
        times.push_back(res.ns_per_op);
        // A balance of 0 means the run did not tell one, and counting it would pull the median
        // down.
        if (res.balance > 0)
          balances.push_back(res.balance);
      } else if (row.note.empty()) {
        // Only the first non-empty note of the failed rounds is kept; later ones are dropped.
        row.note = res.note;
      }
    }
    row.rounds_ok = static_cast<int>(times.size());
    row.median_ns = median(times);
    row.balance = median(balances);
    int self = static_cast<int>(v);
    // A variant without a baseline is compared with itself, which gives ratios of 1. A name that
    // is not found gives -1, and the row keeps its default ratios.
    int base = variants[v].baseline.empty()
                   ? self
                   : indexOf(variants, variants[v].baseline);
    row.baseline = base == self ? "self" : variants[v].baseline;
    if (base >= 0) {
      std::vector<double> ratios = sameRoundRatios(results, self, base);
      if (!ratios.empty()) {
        // Times of 100, 90 and 80 against 50, 60 and 20 give ratios 2, 1.5 and 4, so the median is
        // 2. Dividing the two median times, 90 / 50, would give 1.8.
        row.ratio = median(ratios);
        row.ratio_min = *std::min_element(ratios.begin(), ratios.end());
        row.ratio_max = *std::max_element(ratios.begin(), ratios.end());
      }
    }
    if (int fl = indexOf(variants, variants[v].floor); fl >= 0) {
      row.floor = variants[v].floor;
      // With no round in which both counted, this is 0, whereas the baseline ratio above keeps its
      // default of 1.
      row.ratio_floor = median(sameRoundRatios(results, self, fl));
    }
    for (const std::string &other : variants[v].also)
      if (int o = indexOf(variants, other); o >= 0)
        row.also.emplace_back(other, median(sameRoundRatios(results, self, o)));
    // Rows are matched by variant name. 800 ns on one thread against 200 ns here gives a scaling
    // of 4. A median of 0 means no usable time and is kept out of the division.
    if (single != nullptr)
      for (const Row &one : *single)
        if (one.variant == row.variant && row.median_ns > 0)
          row.scaling = one.median_ns / row.median_ns;
    printLine(row);
    made.push_back(row);
    rows_.push_back(row);
  }
  return made;
}

void Report::skipped(const std::string &workload, const std::string &why) {
  std::printf("SKIPPED workload=%s reason=\"%s\"\n", workload.c_str(),
              why.c_str());
  // Output to a pipe or file is buffered in blocks; flushing gets the line out even if a later
  // workload ends the process.
  std::fflush(stdout);
  skipped_.push_back(workload + ": " + why);
}

// One line per workload and variant, fields always in this order; later
// fields are added at the end only, so that older parsers keep working.
void Report::printLine(const Row &row) const {
  std::printf("RESULT workload=%s variant=%s threads=%d unit=%s median=%.1f "
              "ratio=%.3f vs=%s ratio_min=%.3f ratio_max=%.3f rounds=%d/%d",
              row.workload.c_str(), row.variant.c_str(), row.threads,
              row.unit.c_str(), row.median_ns, row.ratio, row.baseline.c_str(),
              row.ratio_min, row.ratio_max, row.rounds_ok, row.rounds);
  // From here on fields appear only when they have something to say, so a parser must find them by
  // name and not by position.
  if (!row.floor.empty())
    std::printf(" floor=%s ratio_floor=%.3f", row.floor.c_str(),
                row.ratio_floor);
  if (row.scaling > 0)
    std::printf(" scaling=%.2f", row.scaling);
  if (!row.note.empty())
    std::printf(" note=\"%s\"", row.note.c_str());
  for (const auto &[other, ratio] : row.also)
    std::printf(" ratio_vs_%s=%.3f", other.c_str(), ratio);
  if (row.balance > 0)
    std::printf(" balance=%.3f", row.balance);
  std::printf("\n");
  std::fflush(stdout);
}

void Report::printTable() const {
  std::printf("\n%-22s %-22s %3s %11s %-14s %6s %-16s %13s %12s %7s\n",
              "workload", "variant", "thr", "median", "unit", "ratio", "vs",
              "ratio min-max", "vs floor", "scaling");
  std::string last;
  for (const Row &row : rows_) {
    // Only neighbouring rows are compared, so a workload's rows must have been added together to
    // form one group.
    if (!last.empty() && row.workload != last)
      std::printf("\n");
    last = row.workload;
    // The buffers start empty, so a column without a value prints as blanks and the table stays
    // aligned.
    char range[32] = "";
    char floor[32] = "";
    char scaling[16] = "";
    if (row.baseline != "self")
      std::snprintf(range, sizeof range, "%.3f-%.3f", row.ratio_min,
                    row.ratio_max);
    if (!row.floor.empty())
      std::snprintf(floor, sizeof floor, "%.3f", row.ratio_floor);
    if (row.scaling > 0)
      std::snprintf(scaling, sizeof scaling, "%.2f", row.scaling);
    char balance[24] = "";
    if (row.balance > 0)
      std::snprintf(balance, sizeof balance, "  balance %.2f", row.balance);
    // Balance and the remark on lost rounds come after the fixed columns, so they cannot shift
    // them.
    std::printf("%-22s %-22s %3d %11.1f %-14s %6.3f %-16s %13s %12s %7s%s%s\n",
                row.workload.c_str(), row.variant.c_str(), row.threads,
                row.median_ns, row.unit.c_str(), row.ratio,
                row.baseline.c_str(), range, floor, scaling, balance,
                row.rounds_ok < row.rounds ? "  (some rounds did not count)"
                                           : "");
  }
  for (const std::string &s : skipped_)
    std::printf("skipped %s\n", s.c_str());
  std::fflush(stdout);
}

} // namespace vb
