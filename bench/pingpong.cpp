// SPDX-License-Identifier: MIT
// Workload 1 (and the ping-pong half of workload 4): a client and an echo
// server in two processes.
//
// The sockets are made once per workload by the library (veskSocket, and
// veskConnect for the client), and every variant uses the same pair, so the
// variants differ only in the user-space code that drives the same system
// calls. The server is a child process forked for each run, serving exactly
// the run's datagrams on its inherited socket; it is pinned to a different
// processor from the client whenever there are enough of them.

#include "pingpong.h"
#include "common.h"
#include "loops.h"
#include "workloads.h"

#include <unistd.h>

namespace vb {

namespace {

struct Pair {
  Endpoint server;
  Endpoint client;
};

std::vector<Pair> makePairs(int count) {
  std::vector<Pair> pairs;
  for (int i = 0; i < count; ++i) {
    Pair p{libraryEndpoint(), libraryEndpoint()};
    connectLibrary(p.client.get(), localPort(p.server.get()));
    // Bounds the raw blocking variant's reads; the other variants never
    // block in a read, so it changes nothing for them.
    setReceiveTimeout(p.server.get(), 1000);
    setReceiveTimeout(p.client.get(), 1000);
    pairs.push_back(std::move(p));
  }
  return pairs;
}

// Untimed round trips before each measured run; a constant, so that it
// cancels when profile.sh takes the difference of two counts.
constexpr long kWarmup = 100;

// Child side of one run: serve warm + n datagrams on every pair, one thread
// per pair when there are several. Never returns.
[[noreturn]] void serveAndExit(const std::vector<Pair> &pairs,
                               PingPongLoops loops, long n,
                               const std::vector<int> &cpus) {
  boundChildLife(120);
  const long want = kWarmup + n;
  long served = 0;
  if (pairs.size() == 1) {
    if (!cpus.empty() && cpus[0] >= 0)
      pinCallingThread(cpus[0]);
    served = loops.server(pairs[0].server.get(), want);
  } else {
    served = runParallel(
                 static_cast<int>(pairs.size()), cpus, [](int) {},
                 [&](int i) {
                   return loops.server(
                       pairs[static_cast<std::size_t>(i)].server.get(), want);
                 })
                 .done;
  }
  _exit(served == want * static_cast<long>(pairs.size()) ? 0 : 1);
}

RunResult pingPongRun(const std::vector<Pair> &pairs, PingPongLoops loops,
                      long n, const std::vector<int> &client_cpus,
                      const std::vector<int> &server_cpus) {
  for (const Pair &p : pairs) {
    discardQueued(p.server.get());
    discardQueued(p.client.get());
  }
  pid_t pid = ::fork();
  if (pid < 0)
    return {0, false, "fork failed"};
  if (pid == 0)
    serveAndExit(pairs, loops, n, server_cpus);

  const long warm = kWarmup;
  long replies = 0;
  double wall = 0;
  if (pairs.size() == 1) {
    loops.client(pairs[0].client.get(), warm);
    Clock::time_point t0 = Clock::now();
    replies = loops.client(pairs[0].client.get(), n);
    wall = nanosBetween(t0, Clock::now());
  } else {
    ParallelResult r = runParallel(
        static_cast<int>(pairs.size()), client_cpus,
        [&](int i) {
          loops.client(pairs[static_cast<std::size_t>(i)].client.get(), warm);
        },
        [&](int i) {
          return loops.client(pairs[static_cast<std::size_t>(i)].client.get(),
                              n);
        });
    replies = r.done;
    wall = r.wall_ns;
  }
  bool server_ok = reapChild(pid);
  const long want = n * static_cast<long>(pairs.size());
  if (replies != want)
    return {0, false, "replies lost"};
  if (!server_ok)
    return {0, false, "echo server did not serve every datagram"};
  return {wall / static_cast<double>(want), true, ""};
}

} // namespace

const PingPongLoops kPingPongRawBlocking{loop_pingpong_server_raw_blocking,
                                         loop_pingpong_client_raw_blocking};
const PingPongLoops kPingPongRawSelect{loop_pingpong_server_raw_select,
                                       loop_pingpong_client_raw_select};
const PingPongLoops kPingPongVesk{loop_pingpong_server_vesk,
                                  loop_pingpong_client_vesk};
const PingPongLoops kPingPongVeskSendTo{loop_pingpong_server_vesk,
                                        loop_pingpong_client_vesk_sendto};
const PingPongLoops kPingPongRawPktinfo{loop_pingpong_server_raw_pktinfo,
                                        loop_pingpong_client_raw_pktinfo};
const PingPongLoops kPingPongVeskBatch{loop_pingpong_server_vesk_batch,
                                       loop_pingpong_client_vesk_batch};

std::vector<Row> pingPongWorkload(const std::string &name, int threads,
                                  long round_trips, int rounds,
                                  PingPongExtras extras, Report &report,
                                  const std::vector<Row> *single) {
  std::vector<Pair> pairs = makePairs(threads);
  // Client thread i and server thread i get processors of their own when
  // there are enough; otherwise the scheduler places the threads.
  std::vector<int> cpus = preferredCpus();
  std::vector<int> client_cpus, server_cpus;
  const auto needed = static_cast<std::size_t>(2 * threads);
  if (cpus.size() >= needed) {
    for (std::size_t i = 0; i < static_cast<std::size_t>(threads); ++i) {
      client_cpus.push_back(cpus[2 * i]);
      server_cpus.push_back(cpus[2 * i + 1]);
    }
  }
  AffinityGuard restore;
  if (threads == 1 && !client_cpus.empty())
    pinCallingThread(client_cpus[0]);

  auto variant = [&](const char *vname, const char *base, const char *floor,
                     PingPongLoops loops, std::vector<std::string> also = {}) {
    return Variant{vname, base, floor,
                   [&pairs, loops, round_trips, client_cpus, server_cpus] {
                     return pingPongRun(pairs, loops, round_trips, client_cpus,
                                        server_cpus);
                   },
                   std::move(also)};
  };
  const bool blocking = extras.blocking;
  std::vector<Variant> variants;
  if (blocking)
    variants.push_back(variant("raw_blocking", "", "", kPingPongRawBlocking));
  variants.push_back(variant("raw_select", blocking ? "raw_blocking" : "", "",
                             kPingPongRawSelect));
  variants.push_back(variant(
      "vesk", "raw_select", blocking ? "raw_blocking" : "", kPingPongVesk,
      extras.batch ? std::vector<std::string>{"raw_select_pktinfo"}
                   : std::vector<std::string>{}));
  if (extras.sendto)
    variants.push_back(
        variant("vesk_sendpktto", "raw_select", "", kPingPongVeskSendTo));
  if (extras.batch) {
    variants.push_back(
        variant("raw_select_pktinfo", "raw_select", "", kPingPongRawPktinfo));
    variants.push_back(variant("vesk_batch1", "raw_select",
                               blocking ? "raw_blocking" : "",
                               kPingPongVeskBatch, {"raw_select_pktinfo"}));
  }
  return report.run(name, "ns/roundtrip", variants, rounds, threads, single);
}

RunResult pingPongOnce(PingPongLoops loops, long round_trips) {
  std::vector<Pair> pairs = makePairs(1);
  std::vector<int> cpus = preferredCpus();
  std::vector<int> client_cpus, server_cpus;
  if (cpus.size() >= 2) {
    client_cpus.push_back(cpus[0]);
    server_cpus.push_back(cpus[1]);
  }
  AffinityGuard restore;
  if (!client_cpus.empty())
    pinCallingThread(client_cpus[0]);
  return pingPongRun(pairs, loops, round_trips, client_cpus, server_cpus);
}

void runPingPong(const Options &options, Report &report) {
  try {
    pingPongWorkload("pingpong", 1, sizesFor(options).pingpong_round_trips,
                     options.rounds, {.blocking = true, .batch = true}, report,
                     nullptr);
  } catch (const SetupError &e) {
    report.skipped("pingpong", e.what);
  }
}

} // namespace vb
