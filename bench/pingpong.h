/* SPDX-License-Identifier: MIT */
// The ping-pong machinery shared by workloads 1 and 4 and the profile modes.
#pragma once

#include "harness.h"

#include <string>
#include <vector>

namespace vb {

struct PingPongLoops {
  long (*server)(int, long);
  long (*client)(int, long);
};
extern const PingPongLoops kPingPongRawBlocking;
extern const PingPongLoops kPingPongRawSelect;
extern const PingPongLoops kPingPongVesk;
extern const PingPongLoops kPingPongVeskSendTo; // client: veskSendPktTo
// Both sides read with recvmsg and IP_PKTINFO; the server replies with
// sendmsg from the address the request reached.
extern const PingPongLoops kPingPongRawPktinfo;
// veskRecvBatch (n = 1) into one reused packet on both sides, veskReturnPacket
// on the server, veskSend on the client: nothing allocated per datagram.
extern const PingPongLoops kPingPongVeskBatch;

// Which variants beyond raw_select and vesk a ping-pong workload runs.
struct PingPongExtras {
  bool blocking = false; // raw_blocking, the floor
  bool sendto = false;   // the library client sending with veskSendPktTo
  bool batch = false;    // raw_select_pktinfo and vesk_batch1
};

// Runs the ping-pong variants on `threads` client/server pairs at once and
// reports them as `name`.
std::vector<Row> pingPongWorkload(const std::string &name, int threads,
                                  long round_trips, int rounds,
                                  PingPongExtras extras, Report &report,
                                  const std::vector<Row> *single);

// One run of `round_trips` on a fresh pair, for the profile modes.
RunResult pingPongOnce(PingPongLoops loops, long round_trips);

} // namespace vb
