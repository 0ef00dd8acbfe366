// SPDX-License-Identifier: MIT
// Workload 4: 1, 2, 4 and 8 threads at once (no more than there are
// processors), each with endpoints of its own, doing ping-pong and doing
// sends. The figure is the aggregate time per operation (wall time over all
// threads' operations), its ratio to raw sockets in the same round, and its
// scaling: the aggregate rate against the same variant on one thread.
//
// veskSend holds the module mutex across its system call, so sends through
// it are serialised across the process; veskSendPktTo takes the mutex only
// to give the packet back, after its send.

#include "common.h"
#include "pingpong.h"
#include "queues.h"
#include "workloads.h"

#include <memory>

namespace vb {

namespace {

std::vector<int> threadCounts() {
  std::vector<int> counts;
  for (int t : {1, 2, 4, 8})
    if (t <= processorCount())
      counts.push_back(t);
  return counts;
}

std::vector<std::unique_ptr<SendSetup>> makeSendSetups(int threads, long k) {
  std::vector<Endpoint> eps;
  for (int i = 0; i < 2 * threads; ++i)
    eps.push_back(libraryEndpoint());
  std::vector<std::unique_ptr<SendSetup>> setups;
  for (int i = 0; i < threads; ++i)
    setups.push_back(std::make_unique<SendSetup>(
        std::move(eps[static_cast<std::size_t>(2 * i)]),
        std::move(eps[static_cast<std::size_t>(2 * i + 1)]), k));
  return setups;
}

RunResult parallelSendRun(const std::vector<std::unique_ptr<SendSetup>> &setups,
                          const SendLoop &loop, const std::vector<int> &cpus) {
  std::vector<uint32_t> drops;
  for (const auto &s : setups) {
    discardQueued(s->sink.get());
    drops.push_back(socketDrops(s->sink.get()));
  }
  ParallelResult r = runParallel(
      static_cast<int>(setups.size()), cpus, [](int) {},
      [&](int i) { return loop.run(*setups[static_cast<std::size_t>(i)]); });
  const long want =
      setups.front()->datagrams * static_cast<long>(setups.size());
  if (r.done != want)
    return {0, false, "a send failed"};
  for (std::size_t i = 0; i < setups.size(); ++i)
    if (socketDrops(setups[i]->sink.get()) != drops[i])
      return {0, false, "a receiving socket dropped datagrams"};
  return {r.wall_ns / static_cast<double>(want), true, ""};
}

std::vector<Row> sendWorkload(const std::string &name, int threads, long k,
                              int rounds, Report &report,
                              const std::vector<Row> *single) {
  auto setups = makeSendSetups(threads, k);
  std::vector<int> all = preferredCpus();
  std::vector<int> cpus(all.begin(), all.begin() + threads);
  std::vector<Variant> variants;
  for (const SendLoop &loop : sendLoops()) {
    if (loop.name.rfind("vesk_sendpkt", 0) == 0 &&
        loop.name.rfind("vesk_sendpktto", 0) != 0)
      continue; // serialised exactly like vesk_send
    if (loop.name == "raw_sendto_pktinfo")
      continue; // a kernel cost, the same on every thread
    variants.push_back(
        Variant{loop.name, loop.baseline, "", [&setups, &loop, cpus] {
                  return parallelSendRun(setups, loop, cpus);
                }});
  }
  return report.run(name, "ns/datagram", variants, rounds, threads, single);
}

} // namespace

void runThreads(const Options &options, Report &report) {
  const Sizes sizes = sizesFor(options);
  std::vector<Row> single_pingpong, single_send;
  for (int t : threadCounts()) {
    const std::string suffix = "_t" + std::to_string(t);
    try {
      auto rows = pingPongWorkload("threads_pingpong" + suffix, t,
                                   sizes.thread_round_trips, options.rounds,
                                   {.sendto = true}, report,
                                   t == 1 ? nullptr : &single_pingpong);
      if (t == 1)
        single_pingpong = rows;
    } catch (const SetupError &e) {
      report.skipped("threads_pingpong" + suffix, e.what);
    }
    try {
      auto rows =
          sendWorkload("threads_send" + suffix, t, sizes.thread_sends,
                       options.rounds, report, t == 1 ? nullptr : &single_send);
      if (t == 1)
        single_send = rows;
    } catch (const SetupError &e) {
      report.skipped("threads_send" + suffix, e.what);
    }
  }
}

} // namespace vb
