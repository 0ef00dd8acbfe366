// SPDX-License-Identifier: MIT
// Workload 7: the tail latency of single sends on 8 threads at once (or as
// many as there are processors), each thread with an endpoint of its own
// connected to a sink of its own, as a multi-threaded client sends. Every
// send is timed on its own; the figures are percentiles over all sends of
// all rounds, per variant:
//   cpp_send     vesk::Endpoint::send after the face's connect
//   cpp_send_to  vesk::Endpoint::send_to with the same destination
//   c_send       veskSend on the same connected descriptors, which holds
//                the library-wide mutex across its system call
// The rounds run the variants in turn, rotated, so that a slow phase of a
// shared machine falls on all of them. Each variant prints a LATENCY line
// (not a RESULT line: it has percentiles where those have medians and
// ratios) with p99.9 against cpp_send_to's in the same run; nothing here
// judges it.

#include "common.h"
#include "workloads.h"

#include "vesk.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vb {

namespace {

enum class Road { cpp_send, cpp_send_to, c_send };

const char *roadName(Road road) {
  switch (road) {
  case Road::cpp_send:
    return "cpp_send";
  case Road::cpp_send_to:
    return "cpp_send_to";
  case Road::c_send:
    return "c_send";
  }
  return "?";
}

struct Pair {
  vesk::Endpoint tx;
  vesk::Endpoint sink;
  vesk::Address to;
};

// One thread's sends of one round, each timed, appended to `out`.
bool timedSends(Pair &pair, Road road, long count, std::vector<double> &out) {
  static const std::byte payload[64] = {};
  const std::span<const std::byte> bytes(payload);
  for (long i = 0; i < count; ++i) {
    const Clock::time_point start = Clock::now();
    bool ok = false;
    switch (road) {
    case Road::cpp_send:
      ok = pair.tx.send(bytes).has_value();
      break;
    case Road::cpp_send_to:
      ok = pair.tx.send_to(bytes, pair.to).has_value();
      break;
    case Road::c_send:
      ok = veskSend(pair.tx.descriptor(), payload, sizeof payload) ==
           static_cast<int>(sizeof payload);
      break;
    }
    out.push_back(nanosBetween(start, Clock::now()));
    if (!ok)
      return false;
  }
  return true;
}

// All threads send at once: each waits for the start word, then sends.
bool parallelRound(std::vector<Pair> &pairs, Road road, long count,
                   std::vector<std::vector<double>> &samples) {
  std::atomic<bool> go{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < pairs.size(); ++t)
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire))
        std::this_thread::yield();
      if (!timedSends(pairs[t], road, count, samples[t]))
        failed.fetch_add(1);
    });
  go.store(true, std::memory_order_release);
  for (std::thread &thread : threads)
    thread.join();
  for (Pair &pair : pairs)
    discardQueued(pair.sink.descriptor());
  return failed.load() == 0;
}

double percentile(std::vector<double> &sorted, double fraction) {
  if (sorted.empty())
    return 0;
  const std::size_t at = std::min(
      sorted.size() - 1,
      static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())));
  return sorted[at];
}

} // namespace

void runSendTail(const Options &options, Report &report) {
  const int threads = std::min(8, processorCount());
  const long count = options.quick ? 1000 : 3000;
  const std::string name = "send_tail_t" + std::to_string(threads);
  std::vector<Pair> pairs;
  for (int t = 0; t < threads; ++t) {
    auto tx = vesk::Endpoint::open();
    auto sink = vesk::Endpoint::open();
    if (!tx || !sink) {
      report.skipped(name, "cannot open endpoints");
      return;
    }
    vesk::Address to(vesk::Ipv4::loopback(), sink->local_port().value_or(0));
    if (tx->connect(to)) {
      report.skipped(name, "cannot connect");
      return;
    }
    pairs.push_back(Pair{std::move(*tx), std::move(*sink), to});
  }
  const Road roads[] = {Road::cpp_send, Road::cpp_send_to, Road::c_send};
  constexpr std::size_t road_count = std::size(roads);
  std::vector<double> pooled[road_count];
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t k = 0; k < road_count; ++k) {
      const std::size_t r = (k + static_cast<std::size_t>(round)) % road_count;
      std::vector<std::vector<double>> samples(pairs.size());
      if (!parallelRound(pairs, roads[r], count, samples)) {
        report.skipped(name, std::string(roadName(roads[r])) + " failed");
        return;
      }
      for (const auto &s : samples)
        pooled[r].insert(pooled[r].end(), s.begin(), s.end());
    }
  }
  double reference = 0;
  for (std::size_t r = 0; r < road_count; ++r) {
    std::sort(pooled[r].begin(), pooled[r].end());
    if (roads[r] == Road::cpp_send_to)
      reference = percentile(pooled[r], 0.999);
  }
  for (std::size_t r = 0; r < road_count; ++r) {
    const double p999 = percentile(pooled[r], 0.999);
    std::printf("LATENCY workload=%s variant=%s threads=%d unit=ns/send "
                "sends=%zu p50=%.0f p99=%.0f p999=%.0f max=%.0f "
                "p999_vs_cpp_send_to=%.2f\n",
                name.c_str(), roadName(roads[r]), threads, pooled[r].size(),
                percentile(pooled[r], 0.5), percentile(pooled[r], 0.99), p999,
                pooled[r].empty() ? 0.0 : pooled[r].back(),
                reference > 0 ? p999 / reference : 0.0);
  }
  std::fflush(stdout);
}

} // namespace vb
