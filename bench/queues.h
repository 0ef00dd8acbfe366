/* SPDX-License-Identifier: MIT */
// Drain and send set-ups shared by workloads 2, 3 and 4 and the profile
// modes.
#pragma once

#include "common.h"
#include "harness.h"
#include "loops.h"

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vb {

// kBatchSize packets, each held by this object alone (as veskRecvBatch
// requires), released on destruction.
class BatchPackets {
public:
  BatchPackets();
  ~BatchPackets();
  BatchPackets(const BatchPackets &) = delete;
  BatchPackets &operator=(const BatchPackets &) = delete;
  VeskPkt *data() noexcept { return packets_.data(); }
  const VeskPkt *data() const noexcept { return packets_.data(); }

private:
  void release() noexcept;
  std::array<VeskPkt, kBatchSize> packets_{};
};

// A library endpoint with room for k datagrams and a raw sender connected
// to it; beside them a coalescing endpoint with its own plain sender.
struct DrainSetup {
  explicit DrainSetup(long k);
  Endpoint rx;
  Fd tx;
  Endpoint coalescing;
  Fd to_coalescing;
  long datagrams;
  BatchPackets batch; // for veskRecvBatch
  // An endpoint whose receives record the receive time, TOS and TTL
  // (veskSetRecvInfo), for the variants that measure what that costs.
  Endpoint facts_rx;
  Fd facts_tx;
};

using DrainLoop = std::function<long(int, long)>;
// Fills rx with k datagrams and times `loop` draining them.
RunResult drainRun(int rx, int tx, long k, const DrainLoop &loop);

// One drain variant: its counterparts and its loop, which takes up to n
// datagrams queued on s.rx.
struct DrainVariant {
  std::string name;
  std::string baseline;
  std::string floor;
  std::vector<std::string> also;
  std::function<long(DrainSetup &, long)> run;
  bool coalescing = false; // drains s.coalescing instead of s.rx
  bool facts = false;      // drains s.facts_rx instead of s.rx
};
// raw_recvfrom, raw_select, raw_select_malloc, vesk, raw_select_pktinfo,
// raw_recvmmsg, raw_recvmmsg_pktinfo, vesk_batch, vesk_batch_coalescing,
// raw_recvmmsg_facts, vesk_batch_facts, and libuv and libuv_recvmmsg when
// the suite was built with libuv.
const std::vector<DrainVariant> &drainVariants();

// A raw sink with room for k datagrams; a library endpoint connected to it
// (veskConnect) and one left unconnected for explicit destinations.
struct SendSetup {
  explicit SendSetup(long k);
  // With endpoints made beforehand: library descriptors must stay below 20,
  // so callers that need many make all of them before any raw socket.
  SendSetup(Endpoint connected_ep, Endpoint unconnected_ep, long k);
  Endpoint connected;
  Endpoint unconnected;
  Fd sink;
  sockaddr_in to{};
  long datagrams;
  // One packet for the variants that send the same packet over and over;
  // they hold a second reference for each send, which the send gives back.
  VeskPkt reused = nullptr;
  BatchPackets batch; // for veskSendBatch
  ~SendSetup();
  SendSetup(const SendSetup &) = delete;
  SendSetup &operator=(const SendSetup &) = delete;
};

struct SendLoop {
  std::string name;
  std::string baseline;
  std::function<long(const SendSetup &)> run;
  std::vector<std::string> also = {}; // further counterparts
};
// raw_send, vesk_send, vesk_sendpkt, vesk_sendpkt_reuse, raw_sendto,
// vesk_sendpktto, vesk_sendpktto_reuse, raw_sendmmsg, raw_udp_segment,
// vesk_sendbatch,
// vesk_sendto, raw_sendto_pktinfo (sendmsg from a given source address, the
// reply's system call).
const std::vector<SendLoop> &sendLoops();

// Empties the sink and times one loop of s.datagrams sends.
RunResult sendRun(const SendSetup &s, const SendLoop &loop);

// Segmented sends drained: two library endpoints with room for k datagrams,
// one plain and one coalescing (veskSetCoalescing), and a raw sender for
// each, connected to it.
struct SegmentedDrainSetup {
  explicit SegmentedDrainSetup(long k);
  Endpoint plain;
  Endpoint coalescing;
  Fd to_plain;
  Fd to_coalescing;
  long datagrams;
  BatchPackets batch;
};

} // namespace vb
