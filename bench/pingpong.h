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

// Runs the ping-pong variants on `threads` client/server pairs at once and
// reports them as `name`; with `with_sendto`, also the library client that
// sends with veskSendPktTo.
std::vector<Row> pingPongWorkload(const std::string &name, int threads,
                                  long round_trips, int rounds,
                                  bool with_blocking, bool with_sendto,
                                  Report &report,
                                  const std::vector<Row> *single);

// One run of `round_trips` on a fresh pair, for the profile modes.
RunResult pingPongOnce(PingPongLoops loops, long round_trips);

} // namespace vb
