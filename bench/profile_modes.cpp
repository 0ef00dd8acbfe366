// SPDX-License-Identifier: MIT
// `vesk_bench --profile MODE --count N`: one measured loop, N operations,
// with as little around it as the loop needs. profile.sh runs each mode
// twice with different N under callgrind and under strace and divides the
// differences by the difference of N, so that set-up costs cancel.

#include "common.h"
#include "loops.h"
#include "pingpong.h"
#include "queues.h"
#include "workloads.h"

#include <atomic>
#include <cstdio>
#include <map>

namespace vb {

namespace {

using Mode = std::function<bool(long)>;

Mode pingPongMode(PingPongLoops loops) {
  return [loops](long n) { return pingPongOnce(loops, n).ok; };
}

// Queues hold a limited number of datagrams (few, when the receive buffer
// cannot be forced larger), so the n operations run in chunks that fit;
// the harness's fill and flush between chunks are batched system calls
// outside the measured loops.
bool inChunks(long n, long capacity, const std::function<bool(long)> &chunk) {
  for (long done = 0; done < n;) {
    long now = n - done < capacity ? n - done : capacity;
    if (!chunk(now))
      return false;
    done += now;
  }
  return true;
}

Mode drainMode(const DrainVariant &d) {
  return [&d](long n) {
    DrainSetup s(n);
    return inChunks(n, s.datagrams, [&](long k) {
      return drainRun(d.coalescing ? s.coalescing.get()
                      : d.facts    ? s.facts_rx.get()
                                   : s.rx.get(),
                      d.coalescing ? s.to_coalescing.get()
                      : d.facts    ? s.facts_tx.get()
                                   : s.tx.get(),
                      k, [&](int, long m) { return d.run(s, m); })
          .ok;
    });
  };
}

Mode sendMode(const std::string &name) {
  return [name](long n) {
    SendSetup s(n);
    for (const SendLoop &loop : sendLoops())
      if (loop.name == name)
        return inChunks(n, s.datagrams, [&](long k) {
          s.datagrams = k;
          return sendRun(s, loop).ok;
        });
    return false;
  };
}

const std::map<std::string, Mode> &modes() {
  static const std::map<std::string, Mode> all = [] {
    std::map<std::string, Mode> m = {
        {"pingpong_vesk", pingPongMode(kPingPongVesk)},
        {"pingpong_raw_select", pingPongMode(kPingPongRawSelect)},
        {"pingpong_raw_blocking", pingPongMode(kPingPongRawBlocking)},
        {"pingpong_vesk_sendto", pingPongMode(kPingPongVeskSendTo)},
        {"pingpong_raw_pktinfo", pingPongMode(kPingPongRawPktinfo)},
        {"pingpong_vesk_batch", pingPongMode(kPingPongVeskBatch)},
        {"send_vesk", sendMode("vesk_send")},
        {"send_vesk_pkt", sendMode("vesk_sendpkt")},
        {"send_raw", sendMode("raw_send")},
        {"sendto_vesk_pkt", sendMode("vesk_sendpktto")},
        {"sendto_raw", sendMode("raw_sendto")},
        {"send_vesk_pkt_reuse", sendMode("vesk_sendpkt_reuse")},
        {"sendto_vesk_pkt_reuse", sendMode("vesk_sendpktto_reuse")},
        {"send_raw_sendmmsg", sendMode("raw_sendmmsg")},
        {"send_vesk_batch", sendMode("vesk_sendbatch")},
        {"sendto_vesk_buf", sendMode("vesk_sendto")},
        {"sendto_raw_pktinfo", sendMode("raw_sendto_pktinfo")},
        {"alloc_free_vesk",
         [](long n) { return loop_packet_alloc_free_vesk(n) == n; }},
        {"alloc_free_malloc",
         [](long n) { return loop_packet_alloc_free_malloc(n) == n; }},
        {"ref_free_vesk",
         [](long n) {
           VeskPkt p = veskAllocPacket();
           if (p == nullptr)
             return false;
           long done = loop_packet_ref_free_vesk(p, n);
           veskFreePacket(p);
           return done == n;
         }},
        {"ref_free_atomic",
         [](long n) {
           std::atomic<int> count{1};
           return loop_packet_ref_free_atomic(&count, n) == n;
         }},
    };
    // drain_vesk, drain_raw_select, ...: one mode per drain variant.
    for (const DrainVariant &d : drainVariants())
      m.emplace("drain_" + d.name, drainMode(d));
    return m;
  }();
  return all;
}

} // namespace

int runProfileMode(const std::string &mode, long count) {
  auto it = modes().find(mode);
  if (it == modes().end() || count <= 0) {
    std::fprintf(stderr, "profile modes (with --count N > 0):");
    for (const auto &entry : modes())
      std::fprintf(stderr, " %s", entry.first.c_str());
    std::fprintf(stderr, "\n");
    return 2;
  }
  bool ok = false;
  try {
    ok = it->second(count);
  } catch (const SetupError &e) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), e.what.c_str());
  }
  std::printf("PROFILE mode=%s count=%ld ok=%d\n", mode.c_str(), count,
              ok ? 1 : 0);
  return ok ? 0 : 1;
}

} // namespace vb
