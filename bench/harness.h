/* SPDX-License-Identifier: MIT */
// Interleaved rounds and the report.
//
// A workload is a set of variants (the library's loops and their raw-socket
// counterparts). Each round runs every variant once, in an order rotated by
// one place per round (A B C, B C A, C A B, ...), so that no variant always
// runs first or right after a given other. A variant's ratio in a round is
// its time per operation divided by that of its counterpart in the same
// round; the report gives the median over rounds of those ratios, which a
// slow phase of a shared machine moves far less than absolute times.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vb {

struct RunResult {
  double ns_per_op = 0;
  bool ok = false;
  std::string note; // why a run did not count
  // Work spread over threads: fewest over most operations per thread; 0
  // when the run does not tell.
  double balance = 0;
};

struct Variant {
  std::string name;
  // Counterpart making the same system calls (empty: this is a baseline).
  std::string baseline;
  // A further reference, e.g. the cheapest system-call sequence there is.
  std::string floor;
  std::function<RunResult()> run;
  // Further variants of the same workload this one is compared with, each
  // reported as its own median same-round ratio.
  std::vector<std::string> also = {};
};

struct Row {
  std::string workload;
  std::string variant;
  std::string unit;
  int threads = 1;
  double median_ns = 0;
  std::string baseline;
  double ratio = 1, ratio_min = 1, ratio_max = 1;
  std::string floor;
  double ratio_floor = 0;
  double scaling = 0; // aggregate rate against one thread; 0: not shown
  std::vector<std::pair<std::string, double>> also; // name, median ratio
  int rounds_ok = 0;
  int rounds = 0;
  std::string note;
  double balance = 0; // median over the rounds that told one; 0: none
};

struct Options {
  bool quick = false;
  int rounds = 41;
  std::vector<std::string> only; // empty: every workload
  bool selected(const std::string &workload) const;
};

class Report {
public:
  // Runs the workload's variants for `rounds` interleaved rounds, prints
  // one RESULT line per variant and keeps the rows for the table. With
  // `single` (the rows of the same variants on one thread), each row also
  // gets its aggregate rate relative to one thread.
  std::vector<Row> run(const std::string &workload, const std::string &unit,
                       const std::vector<Variant> &variants, int rounds,
                       int threads = 1,
                       const std::vector<Row> *single = nullptr);
  void skipped(const std::string &workload, const std::string &why);
  void printTable() const;

private:
  void printLine(const Row &row) const;
  std::vector<Row> rows_;
  std::vector<std::string> skipped_;
};

} // namespace vb
