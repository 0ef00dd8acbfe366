/* SPDX-License-Identifier: MIT */
// The workloads of the suite, each comparing the library's loops with raw
// socket loops that make the same system calls.
#pragma once

#include "harness.h"

#include <string>

namespace vb {

// Counts per run, chosen so that a full run takes a few minutes and a quick
// one well under a minute on an idle machine.
struct Sizes {
  long pingpong_round_trips;
  long drain_datagrams;
  long send_datagrams;
  long thread_round_trips;  // per thread
  long thread_sends;        // per thread
  long packet_ops;          // on one thread
  long packet_ops_threaded; // per thread
};
Sizes sizesFor(const Options &options);

// Workload 1: ping-pong between two processes on different processors.
void runPingPong(const Options &options, Report &report);
// Workload 2: draining datagrams queued beforehand.
void runDrain(const Options &options, Report &report);
// Workload 3: sends on a connected endpoint and to explicit destinations.
void runSend(const Options &options, Report &report);
// Workload 2b: draining datagrams that were sent segmented, with and
// without coalescing.
void runSegmentedDrain(const Options &options, Report &report);
// Workload 4: ping-pong and sends on 1, 2, 4 and 8 threads at once.
void runThreads(const Options &options, Report &report);
// Workload 5: packet allocation and reference counting.
void runPackets(const Options &options, Report &report);
// Workload 6: receive spread over 1, 2, 4 and 8 threads on one shared port.
void runSpread(const Options &options, Report &report);
// Workload 7: tail latency of single sends on 8 threads, C++ send against
// send_to and veskSend.
void runSendTail(const Options &options, Report &report);

// Processors the suite uses: those this process may run on.
int processorCount();

// One measured loop run `count` times with minimal set-up, for counting
// instructions (callgrind) and system calls (strace). Returns the exit
// status; prints the list of modes for an unknown one.
int runProfileMode(const std::string &mode, long count);

} // namespace vb
