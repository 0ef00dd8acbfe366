// SPDX-License-Identifier: MIT
// Workload 5: packet operations against what a program would otherwise use:
// veskAllocPacket + veskFreePacket against malloc + free of a block of the
// same size, and veskRefPacket + veskFreePacket against an atomic counter.
// On one thread, and on 8 threads at once (no more than there are
// processors), with one packet (or counter) shared by all threads and with
// one of its own per thread. Every reference count change in the library
// takes the one module mutex, so even private packets contend for it.

#include "common.h"
#include "loops.h"
#include "workloads.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace vb {

namespace {

struct alignas(64) PaddedCounter {
  std::atomic<int> count{1};
};

// Holds one reference on each of `n` packets for the workload's lifetime.
class PacketSet {
public:
  explicit PacketSet(int n) {
    for (int i = 0; i < n; ++i) {
      VeskPkt p = veskAllocPacket();
      if (p == nullptr)
        throw SetupError{"veskAllocPacket failed"};
      packets_.push_back(p);
    }
  }
  ~PacketSet() {
    for (VeskPkt p : packets_)
      veskFreePacket(p);
  }
  PacketSet(const PacketSet &) = delete;
  PacketSet &operator=(const PacketSet &) = delete;
  VeskPkt operator[](std::size_t i) const { return packets_[i]; }

private:
  std::vector<VeskPkt> packets_;
};

// Times `body(thread index)` on `threads` threads at once (inline on the
// calling thread for one), each doing `ops` operations.
RunResult timed(int threads, long ops, const std::vector<int> &cpus,
                const std::function<long(int)> &body) {
  double wall = 0;
  long done = 0;
  if (threads == 1) {
    Clock::time_point t0 = Clock::now();
    done = body(0);
    wall = nanosBetween(t0, Clock::now());
  } else {
    ParallelResult r = runParallel(
        threads, cpus, [](int) {}, body);
    wall = r.wall_ns;
    done = r.done;
  }
  const long want = ops * threads;
  if (done != want)
    return {0, false, "an allocation failed"};
  return {wall / static_cast<double>(want), true, ""};
}

void packetWorkload(int threads, long ops, int rounds, Report &report) {
  const auto n = static_cast<std::size_t>(threads);
  std::vector<int> all = preferredCpus();
  std::vector<int> cpus(all.begin(), all.begin() + threads);
  PacketSet private_packets(threads);
  PacketSet shared_packet(1);
  auto counters = std::make_unique<PaddedCounter[]>(n);
  PaddedCounter shared_counter;

  auto variant = [&](const char *name, const char *base,
                     std::function<long(int)> body) {
    return Variant{name, base, "", [threads, ops, cpus, body] {
                     return timed(threads, ops, cpus, body);
                   }};
  };
  std::vector<Variant> variants = {
      variant("malloc_free", "",
              [ops](int) { return loop_packet_alloc_free_malloc(ops); }),
      variant("vesk_alloc_free", "malloc_free",
              [ops](int) { return loop_packet_alloc_free_vesk(ops); }),
  };
  auto shared = [&, ops](int) {
    return loop_packet_ref_free_vesk(shared_packet[0], ops);
  };
  auto privately = [&, ops](int i) {
    return loop_packet_ref_free_vesk(
        private_packets[static_cast<std::size_t>(i)], ops);
  };
  auto shared_atomic = [&, ops](int) {
    return loop_packet_ref_free_atomic(&shared_counter.count, ops);
  };
  auto private_atomic = [&, ops](int i) {
    return loop_packet_ref_free_atomic(
        &counters[static_cast<std::size_t>(i)].count, ops);
  };
  if (threads == 1) {
    variants.push_back(variant("atomic_counter", "", shared_atomic));
    variants.push_back(variant("vesk_ref_free", "atomic_counter", shared));
  } else {
    variants.push_back(variant("atomic_shared", "", shared_atomic));
    variants.push_back(
        variant("vesk_ref_free_shared", "atomic_shared", shared));
    variants.push_back(variant("atomic_private", "", private_atomic));
    variants.push_back(
        variant("vesk_ref_free_private", "atomic_private", privately));
  }
  AffinityGuard restore;
  if (threads == 1)
    pinCallingThread(all[0]);
  report.run("packets_t" + std::to_string(threads), "ns/op", variants, rounds,
             threads);
}

} // namespace

void runPackets(const Options &options, Report &report) {
  const Sizes sizes = sizesFor(options);
  try {
    packetWorkload(1, sizes.packet_ops, options.rounds, report);
    const int many = std::min(8, processorCount());
    if (many > 1)
      packetWorkload(many, sizes.packet_ops_threaded, options.rounds, report);
  } catch (const SetupError &e) {
    report.skipped("packets", e.what);
  }
}

} // namespace vb
