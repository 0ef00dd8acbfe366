// SPDX-License-Identifier: MIT
// Workloads 2 and 3: draining a filled receive queue, and sending into a
// queue with room for every datagram. One process, pinned to one processor.
//
// The library's variants and the raw ones use the same descriptors, made by
// the library, so they differ only in the user-space code around the same
// system calls. Every run checks that nothing was dropped: a drain starts
// only when all of its datagrams were queued (the socket's drop count did
// not move), and it must take exactly that many; a send run must have every
// send accepted and the receiving socket must have dropped none.

#include "queues.h"
#include "common.h"
#include "loops.h"
#include "workloads.h"

#include <cstdio>

namespace vb {

namespace {
// Prints a note when a set-up had to settle for fewer datagrams than asked, because every later
// run uses that smaller count. With 5000 wanted and 3000 got it prints "holds 3000 of 5000"; when
// the counts are equal it stays silent.
void noteSmallerQueue(const char *what, long wanted, long got) {
  if (got < wanted)
    std::printf("INFO %s: the receive buffer holds %ld of %ld datagrams "
                "(not allowed to force it larger); using %ld per run\n",
                what, got, wanted, got);
}
} // namespace

// Fills every slot or throws. A destructor does not run for an object whose constructor threw, so
// the packets already obtained have to be given back here before the throw.
BatchPackets::BatchPackets() {
  for (VeskPkt &p : packets_) {
    p = veskAllocPacket();
    if (p == nullptr) {
      release();
      throw SetupError{"veskAllocPacket failed"};
    }
  }
}

BatchPackets::~BatchPackets() { release(); }

// Shared by the destructor and the failure path of the constructor. Empty slots are skipped, and
// each freed slot is set to null so that a second call frees nothing twice.
void BatchPackets::release() noexcept {
  for (VeskPkt &p : packets_) {
    if (p != nullptr)
      veskFreePacket(p);
    p = nullptr;
  }
}

// One measured drain: empty the queue, fill it with k datagrams, check that all of them are there,
// then time the loop alone. The result is nanoseconds per datagram, so 2,000,000 ns for k = 5000
// gives 400. Because of that division k must be above zero.
RunResult drainRun(int rx, int tx, long k, const DrainLoop &loop) {
  // Leftovers from an earlier run that failed would take up room in the queue and be counted as
  // part of this one.
  discardQueued(rx);
  const uint32_t drops = socketDrops(rx);
  if (fillQueue(tx, k) != k)
    return {0, false, "filling the queue: a send was refused"};
  // A UDP send succeeds even when the receiver has no room, so the count of accepted sends does
  // not prove that k datagrams are queued. An unchanged drop count does, and without it the loop
  // could wait for datagrams that never arrived.
  if (socketDrops(rx) != drops)
    return {0, false, "the receive queue overflowed while filling"};
  Clock::time_point t0 = Clock::now();
  long got = loop(rx, k);
  double ns = nanosBetween(t0, Clock::now());
  if (got != k)
    return {0, false, "fewer datagrams drained than were queued"};
  return {ns / static_cast<double>(k), true, ""};
}

// Builds three receiver and sender pairs, one for each kind of endpoint the drain variants read:
// plain, coalescing, and recording per-datagram facts. All are made up front, so a failure on any
// one throws and no drain variant runs, the plain ones included.
DrainSetup::DrainSetup(long k)
    : rx(libraryEndpoint()), tx(rawEndpoint()), coalescing(libraryEndpoint()),
      to_coalescing(rawEndpoint()), datagrams(k), facts_rx(libraryEndpoint()),
      facts_tx(rawEndpoint()) {
  if (veskSetCoalescing(coalescing.get(), 1) != 0)
    throw SetupError{"veskSetCoalescing failed (no UDP_GRO here)"};
  if (veskSetRecvInfo(facts_rx.get(),
                      VESK_INFO_TIME | VESK_INFO_TOS | VESK_INFO_TTL) != 0)
    throw SetupError{"veskSetRecvInfo failed"};
  for (int sd : {rx.get(), coalescing.get(), facts_rx.get()})
    enlargeReceiveBuffer(sd, k);
  // Each sender is connected to its own receiver, so the choice of sender alone decides which
  // queue gets filled.
  connectLoopback(tx.get(), localPort(rx.get()));
  connectLoopback(to_coalescing.get(), localPort(coalescing.get()));
  connectLoopback(facts_tx.get(), localPort(facts_rx.get()));
  datagrams = queueCapacity(rx.get(), tx.get(), k);
  // The second measurement starts from the result of the first, so the final count suits both
  // queues. If the plain pair holds 4000 of 5000, the facts pair is tried with 4000, not 5000.
  datagrams = queueCapacity(facts_rx.get(), facts_tx.get(), datagrams);
  noteSmallerQueue("drain", k, datagrams);
}

SendSetup::SendSetup(long k)
    : SendSetup(libraryEndpoint(), libraryEndpoint(), k) {}

// Takes the two sending endpoints from the caller, so that differently configured ones can be
// measured with the same sink and the same loops. Both senders target that one sink: the connected
// one by its connection, the other through the address in `to`.
SendSetup::SendSetup(Endpoint connected_ep, Endpoint unconnected_ep, long k)
    : connected(std::move(connected_ep)),
      unconnected(std::move(unconnected_ep)), sink(rawEndpoint()),
      datagrams(k) {
  enlargeReceiveBuffer(sink.get(), k);
  to = loopbackTo(localPort(sink.get()));
  connectLibrary(connected.get(), localPort(sink.get()));
  datagrams = queueCapacity(sink.get(), connected.get(), k);
  noteSmallerQueue("send", k, datagrams);
  // Allocated last on purpose: the destructor is skipped when this constructor throws, so a packet
  // taken before a step that can throw would never be freed.
  reused = veskAllocPacket();
  if (reused == nullptr)
    throw SetupError{"veskAllocPacket failed"};
}

SendSetup::~SendSetup() { veskFreePacket(reused); }

// Times one send loop into an emptied sink. The number of datagrams is read from the set-up at
// each call, which lets the profile modes lower it for a final short chunk: 25 operations with
// room for 10 run as 10, 10 and 5.
RunResult sendRun(const SendSetup &s, const SendLoop &loop) {
  discardQueued(s.sink.get());
  const uint32_t drops = socketDrops(s.sink.get());
  Clock::time_point t0 = Clock::now();
  long sent = loop.run(s);
  double ns = nanosBetween(t0, Clock::now());
  if (sent != s.datagrams)
    return {0, false, "a send failed"};
  // The senders are told of success even when the sink has no room, so this is what shows that
  // every datagram was really delivered. It comes after the clock has stopped and costs the
  // measurement nothing.
  if (socketDrops(s.sink.get()) != drops)
    return {0, false, "the receiving socket dropped datagrams"};
  return {ns / static_cast<double>(s.datagrams), true, ""};
}

// The table behind both the send workload and the send profile modes. The profile modes look loops
// up by name, so a renamed entry must be renamed there too or its mode fails. The list is built
// once and lives until exit, so callers may keep references to its elements.
const std::vector<SendLoop> &sendLoops() {
  static const std::vector<SendLoop> loops = {
      {"raw_send", "",
       [](const SendSetup &s) {
         return loop_send_raw(s.connected.get(), s.datagrams);
       }},
      {"vesk_send", "raw_send",
       [](const SendSetup &s) {
         return loop_send_vesk(s.connected.get(), s.datagrams);
       }},
      {"vesk_sendpkt", "raw_send",
       [](const SendSetup &s) {
         return loop_send_vesk_pkt(s.connected.get(), s.datagrams);
       }},
      {"vesk_sendpkt_reuse", "raw_send",
       [](const SendSetup &s) {
         return loop_send_vesk_pkt_reuse(s.connected.get(), s.reused,
                                         s.datagrams);
       }},
      {"raw_sendto", "",
       [](const SendSetup &s) {
         return loop_sendto_raw(s.unconnected.get(), s.datagrams, &s.to);
       }},
      {"vesk_sendpktto", "raw_sendto",
       [](const SendSetup &s) {
         return loop_sendto_vesk_pkt(s.unconnected.get(), s.datagrams, &s.to);
       }},
      {"vesk_sendpktto_reuse", "raw_sendto",
       [](const SendSetup &s) {
         return loop_sendto_vesk_pkt_reuse(s.unconnected.get(), s.reused,
                                           s.datagrams, &s.to);
       }},
      {"raw_sendmmsg", "",
       [](const SendSetup &s) {
         return loop_send_raw_sendmmsg(s.connected.get(), s.datagrams);
       }},
      {"raw_udp_segment", "raw_sendmmsg",
       [](const SendSetup &s) {
         return loop_send_raw_udp_segment(s.connected.get(), s.datagrams);
       }},
      // 64 equal packets: the library sends them segmented.
      {"vesk_sendbatch",
       "raw_udp_segment",
       [](const SendSetup &s) {
         // The packets belong to the set-up and are reused from run to run, so allocating them is
         // not part of the measured time.
         return loop_send_vesk_batch(s.connected.get(), s.batch.data(),
                                     s.datagrams);
       },
       {"raw_sendmmsg"}},
      {"vesk_sendto", "raw_sendto",
       [](const SendSetup &s) {
         return loop_sendto_vesk_buf(s.unconnected.get(), s.datagrams, &s.to);
       }},
      {"raw_sendto_pktinfo", "raw_sendto",
       [](const SendSetup &s) {
         return loop_sendto_raw_pktinfo(s.unconnected.get(), s.datagrams,
                                        &s.to);
       }},
  };
  return loops;
}

// The table behind the drain workload and the drain_ profile modes. Each entry names its endpoint
// twice: `run` picks the descriptor to read, while the `coalescing` and `facts` flags tell the
// caller which queue to fill. The two must agree, or the loop would read a queue that nobody
// filled.
const std::vector<DrainVariant> &drainVariants() {
  auto plain = [](long (*loop)(int, long)) {
    // The loop pointer is captured by value, so the stored function stays valid after this call
    // has returned.
    return [loop](DrainSetup &s, long n) { return loop(s.rx.get(), n); };
  };
  static const std::vector<DrainVariant> all = [&] {
    std::vector<DrainVariant> v = {
        {"raw_recvfrom", "", "", {}, plain(loop_drain_raw_recvfrom)},
        {"raw_select", "raw_recvfrom", "", {}, plain(loop_drain_raw_select)},
        {"raw_select_malloc",
         "raw_select",
         "",
         {},
         plain(loop_drain_raw_select_malloc)},
        {"vesk",
         "raw_select",
         "raw_recvfrom",
         {"raw_select_pktinfo"},
         plain(loop_drain_vesk)},
        {"raw_select_pktinfo",
         "raw_select",
         "",
         {},
         plain(loop_drain_raw_select_pktinfo)},
        {"raw_recvmmsg", "raw_select", "", {}, plain(loop_drain_raw_recvmmsg)},
        {"raw_recvmmsg_pktinfo",
         "raw_recvmmsg",
         "",
         {"raw_select"},
         plain(loop_drain_raw_recvmmsg_pktinfo)},
        {"vesk_batch",
         "raw_recvmmsg_pktinfo",
         "raw_recvmmsg",
         {"raw_select"},
         [](DrainSetup &s, long n) {
           return loop_drain_vesk_batch(s.rx.get(), n, s.batch.data());
         }},
        // The same plain senders' datagrams on an endpoint that coalesces.
        {"vesk_batch_coalescing",
         "vesk_batch",
         "",
         {"raw_recvmmsg_pktinfo"},
         [](DrainSetup &s, long n) {
           // Reads the coalescing endpoint, which is why the first trailing flag is true; the
           // facts entries below set the second one instead.
           return loop_drain_vesk_batch(s.coalescing.get(), n, s.batch.data());
         },
         true},
        // The same two loops on an endpoint that records the receive
        // time, TOS and TTL: the kernel's share and the library's.
        {"raw_recvmmsg_facts",
         "raw_recvmmsg_pktinfo",
         "",
         {},
         [](DrainSetup &s, long n) {
           return loop_drain_raw_recvmmsg_pktinfo(s.facts_rx.get(), n);
         },
         false,
         true},
        {"vesk_batch_facts",
         "vesk_batch",
         "",
         {"raw_recvmmsg_facts"},
         [](DrainSetup &s, long n) {
           return loop_drain_vesk_batch(s.facts_rx.get(), n, s.batch.data());
         },
         false,
         true},
    };
#ifdef VB_HAVE_LIBUV
    // Entries added here also become profile modes, since those are generated from this list.
    v.push_back({"libuv", "raw_select", "", {}, plain(loop_drain_libuv)});
    v.push_back({"libuv_recvmmsg",
                 "raw_select",
                 "",
                 {"raw_recvmmsg"},
                 plain(loop_drain_libuv_recvmmsg)});
#endif
    return v;
  }();
  return all;
}

void runDrain(const Options &options, Report &report) {
#ifndef VB_HAVE_LIBUV
  std::printf("INFO drain: built without libuv (libuv1-dev), so without its "
              "rows\n");
  // Output to a pipe or file is buffered in full, so without the flush this note could stay unseen
  // until the measurements are under way.
  std::fflush(stdout);
#endif
  try {
    AffinityGuard restore;
    pinCallingThread(preferredCpus()[0]);
    DrainSetup s(sizesFor(options).drain_datagrams);
    std::vector<Variant> variants;
    // The stored functions refer to `s` and to elements of the static table. Both outlive
    // `variants`, so the references hold for as long as the report runs them.
    for (const DrainVariant &d : drainVariants())
      variants.push_back(Variant{
          d.name, d.baseline, d.floor,
          [&s, &d] {
            // Receiver and sender are chosen by the same test, in the same order, so they always
            // form a pair. The count is the measured capacity, not the requested size.
            return drainRun(d.coalescing ? s.coalescing.get()
                            : d.facts    ? s.facts_rx.get()
                                         : s.rx.get(),
                            d.coalescing ? s.to_coalescing.get()
                            : d.facts    ? s.facts_tx.get()
                                         : s.tx.get(),
                            s.datagrams,
                            [&s, &d](int, long n) { return d.run(s, n); });
          },
          d.also});
    report.run("drain", "ns/datagram", variants, options.rounds);
  } catch (const SetupError &e) {
    // A set-up failure ends this workload alone; the caller goes on to the next one.
    report.skipped("drain", e.what);
  }
}

void runSend(const Options &options, Report &report) {
  try {
    AffinityGuard restore;
    pinCallingThread(preferredCpus()[0]);
    SendSetup s(sizesFor(options).send_datagrams);
    std::vector<Variant> variants;
    for (const SendLoop &loop : sendLoops())
      variants.push_back(Variant{loop.name, loop.baseline, "",
                                 [&s, &loop] { return sendRun(s, loop); },
                                 loop.also});
    report.run("send", "ns/datagram", variants, options.rounds);
  } catch (const SetupError &e) {
    report.skipped("send", e.what);
  }
}

// Two pairs that differ in whether the receiver coalesces. The capacity is measured on the plain
// pair and used for both, and each run still checks its own queue for drops.
SegmentedDrainSetup::SegmentedDrainSetup(long k)
    : plain(libraryEndpoint()), coalescing(libraryEndpoint()),
      to_plain(rawEndpoint()), to_coalescing(rawEndpoint()), datagrams(k) {
  if (veskSetCoalescing(coalescing.get(), 1) != 0)
    throw SetupError{"veskSetCoalescing failed (no UDP_GRO here)"};
  for (int rx : {plain.get(), coalescing.get()})
    enlargeReceiveBuffer(rx, k);
  connectLoopback(to_plain.get(), localPort(plain.get()));
  connectLoopback(to_coalescing.get(), localPort(coalescing.get()));
  datagrams = queueCapacity(plain.get(), to_plain.get(), k);
  noteSmallerQueue("drain_segmented", k, datagrams);
}

namespace {

// Empties an endpoint of datagrams the library keeps and of its queue.
void emptyEndpoint(int sd, VeskPkt *pkts) {
  // The library's own datagrams have to go first, through its receive call, as reading the
  // descriptor directly would not reach them; left behind, they would be counted in the next run.
  // The loop ends at the first call that returns zero or an error, and the fixed bound ends it in
  // any case.
  for (int i = 0; i < 100000 && veskRecvBatch(sd, 0, pkts, kBatchSize) > 0;
       ++i) {
  }
  discardQueued(sd);
}

// Fills rx through tx with k datagrams sent segmented, 64 per send, and
// times `loop` draining them.
RunResult segmentedDrainRun(int rx, int tx, long k, VeskPkt *pkts,
                            long (*loop)(int, long, VeskPkt *)) {
  emptyEndpoint(rx, pkts);
  const uint32_t drops = socketDrops(rx);
  if (fill_queue_segmented(tx, k) != k)
    return {0, false, "filling the queue: a send was refused"};
  if (socketDrops(rx) != drops)
    return {0, false, "the receive queue overflowed while filling"};
  Clock::time_point t0 = Clock::now();
  long got = loop(rx, k, pkts);
  double ns = nanosBetween(t0, Clock::now());
  if (got != k)
    return {0, false, "fewer datagrams drained than were queued"};
  return {ns / static_cast<double>(k), true, ""};
}

// This adapter and the two after it ignore the packet array. They give the raw loops the signature
// of the library's batch loop, so that one function pointer type covers every variant.
long rawRecvmmsgPktinfo(int fd, long n, VeskPkt *) {
  return loop_drain_raw_recvmmsg_pktinfo(fd, n);
}
long rawRecvmmsgGro(int fd, long n, VeskPkt *) {
  return loop_drain_raw_recvmmsg_gro(fd, n);
}
long rawRecvmmsgGro8(int fd, long n, VeskPkt *) {
  return loop_drain_raw_recvmmsg_gro8(fd, n);
}

} // namespace

void runSegmentedDrain(const Options &options, Report &report) {
  try {
    AffinityGuard restore;
    pinCallingThread(preferredCpus()[0]);
    SegmentedDrainSetup s(sizesFor(options).drain_datagrams);
    // Makes the run function for one variant. The flag selects both ends together, so the filled
    // queue is the one drained. The flag and the loop are copied because they are parameters that
    // end with this call, while `s` lives until the report is done.
    auto on = [&s](bool coalescing, long (*loop)(int, long, VeskPkt *)) {
      return [&s, coalescing, loop] {
        return segmentedDrainRun(
            coalescing ? s.coalescing.get() : s.plain.get(),
            coalescing ? s.to_coalescing.get() : s.to_plain.get(), s.datagrams,
            s.batch.data(), loop);
      };
    };
    // The gro loops need a receiver with coalescing turned on, since otherwise the kernel hands
    // over each segment of a send as a datagram of its own. The library's batch loop runs on both
    // receivers, which shows what coalescing changes for it.
    std::vector<Variant> variants = {
        {"raw_recvmmsg_pktinfo", "", "", on(false, rawRecvmmsgPktinfo)},
        {"vesk_batch", "raw_recvmmsg_pktinfo", "",
         on(false, loop_drain_vesk_batch)},
        {"raw_recvmmsg_gro", "raw_recvmmsg_pktinfo", "",
         on(true, rawRecvmmsgGro)},
        {"raw_recvmmsg_gro8", "raw_recvmmsg_gro", "",
         on(true, rawRecvmmsgGro8)},
        {"vesk_batch_coalescing",
         "raw_recvmmsg_gro",
         "",
         on(true, loop_drain_vesk_batch),
         {"vesk_batch", "raw_recvmmsg_gro8"}},
    };
    report.run("drain_segmented", "ns/datagram", variants, options.rounds);
  } catch (const SetupError &e) {
    report.skipped("drain_segmented", e.what);
  }
}

} // namespace vb
