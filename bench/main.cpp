// SPDX-License-Identifier: MIT
// vesk_bench: the library against raw sockets, side by side, on loopback.
//
//   vesk_bench [--quick] [--rounds N] [--only w1,w2,...]
//   vesk_bench --profile MODE --count N
//
// Workloads: pingpong, drain, drain_segmented, send, threads, packets,
// spread, send_tail. Output: one
// "RESULT key=value ..." line per workload and variant as each workload
// ends, then a table. Nothing here judges a time; the lines are for people
// and for comparing one run with another.

#include "common.h"
#include "loops.h"
#include "workloads.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace vb {

int processorCount() { return static_cast<int>(allowedCpus().size()); }

Sizes sizesFor(const Options &options) {
  // Short runs and many rounds: the median of many same-round ratios
  // resists a busy neighbour better than a few long runs.
  if (options.quick)
    return {1000, 2000, 2000, 300, 1000, 100000, 10000};
  return {3000, 5000, 5000, 1000, 3000, 500000, 50000};
}

namespace {

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  for (int i = 0; i < 1000 && std::getline(in, line); ++i)
    if (line.rfind("model name", 0) == 0)
      return line.substr(line.find(':') + 2);
  return "unknown";
}

std::vector<std::string> splitCommas(const std::string &text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ','))
    if (!part.empty())
      parts.push_back(part);
  return parts;
}

int usage() {
  std::fprintf(stderr,
               "usage: vesk_bench [--quick] [--rounds N] [--only LIST]\n"
               "       vesk_bench --profile MODE --count N\n"
               "LIST: comma-separated from pingpong,drain,drain_segmented,"
               "send,threads,packets,spread,send_tail\n");
  return 2;
}

} // namespace

} // namespace vb

int main(int argc, char **argv) {
  vb::Options options;
  std::string profile;
  long count = 0;
  bool rounds_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--quick") {
      options.quick = true;
    } else if (arg == "--rounds" && has_value) {
      options.rounds = std::atoi(argv[++i]);
      rounds_given = true;
    } else if (arg == "--only" && has_value) {
      options.only = vb::splitCommas(argv[++i]);
    } else if (arg == "--profile" && has_value) {
      profile = argv[++i];
    } else if (arg == "--count" && has_value) {
      count = std::atol(argv[++i]);
    } else {
      return vb::usage();
    }
  }
  const int moved = vb::moveInheritedDescriptors();
#ifdef VB_HAVE_LIBUV
  bench_prepare_libuv();
#endif
  if (!profile.empty()) {
    ::alarm(600); // a bound even under valgrind
    return vb::runProfileMode(profile, count);
  }
  if (!rounds_given)
    options.rounds = options.quick ? 9 : 41;
  if (options.rounds < 1 || options.rounds > 1000)
    return vb::usage();
  // Whatever happens, the run ends: SIGALRM's default action ends it.
  ::alarm(options.quick ? 300 : 3600);

  std::printf("INFO suite=vesk_bench format=1 mode=%s rounds=%d "
              "processors=%d cpu=\"%s\"\n",
              options.quick ? "quick" : "full", options.rounds,
              vb::processorCount(), vb::cpuModel().c_str());
  if (moved > 0)
    std::printf("INFO moved %d inherited descriptors above the library's "
                "range\n",
                moved);
  std::fflush(stdout);
  vb::Report report;
  const vb::Clock::time_point start = vb::Clock::now();
  struct {
    const char *name;
    void (*run)(const vb::Options &, vb::Report &);
  } const workloads[] = {{"pingpong", vb::runPingPong},
                         {"drain", vb::runDrain},
                         {"drain_segmented", vb::runSegmentedDrain},
                         {"send", vb::runSend},
                         {"threads", vb::runThreads},
                         {"packets", vb::runPackets},
                         {"spread", vb::runSpread},
                         {"send_tail", vb::runSendTail}};
  for (const auto &w : workloads)
    if (options.selected(w.name))
      w.run(options, report);
  report.printTable();
  std::printf("INFO elapsed_s=%.1f\n",
              vb::nanosBetween(start, vb::Clock::now()) / 1e9);
  return 0;
}
