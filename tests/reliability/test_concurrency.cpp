// SPDX-License-Identifier: MIT
// Many threads on the same packets and endpoints at once.
//
// These are the tests the thread-sanitizer build runs: any data race inside
// the library fails them there. In every build they check that no receive
// waits past its time-out by more than a generous margin, and that every
// count balances at the end: datagrams sent and received, references taken
// and given back.
#include "interpose.h"
#include "netns.h"
#include "reliability_util.h"
#include "vesk.h"
#include "vesk_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kThreads = 16;
// Far above any scheduling delay, even under a sanitizer on two cores; a
// receive exceeding it did block.
constexpr auto kWaitMargin = milliseconds(750);

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kGroup = inet_addr("239.7.7.7");

// The longest any receive took beyond its own time-out.
class WaitWatch {
public:
  VeskPkt recv(int sd, int timeoutMs) {
    auto t0 = Clock::now();
    VeskPkt p = veskRecv(sd, timeoutMs);
    auto over = Clock::now() - t0 - milliseconds(timeoutMs);
    long us =
        std::chrono::duration_cast<std::chrono::microseconds>(over).count();
    long seen = worstOverUs_.load();
    while (us > seen && !worstOverUs_.compare_exchange_weak(seen, us)) {
    }
    return p;
  }
  milliseconds worstOver() const {
    return std::chrono::duration_cast<milliseconds>(
        std::chrono::microseconds(worstOverUs_.load()));
  }

private:
  std::atomic<long> worstOverUs_{0};
};

void expectLibraryHoldsNoPacket() {
  if (vt::available(vt::Call::malloc)) {
    EXPECT_EQ(vt::libraryLiveBlocks(), 0);
  }
}

// Each packet starts with one reference per thread; every thread adds and
// drops extra references in its own order and finally gives its own back.
// The last one releases the packet: with a lost update on the count it
// would be released early (a use after free under ASan) or never.
TEST(Concurrency, SixteenThreadsRefAndFreeSharedPacketsInEveryOrder) {
  constexpr int kPackets = 256;
  std::vector<VeskPkt> packets(kPackets);
  for (VeskPkt &p : packets) {
    p = veskAllocPacket();
    ASSERT_NE(p, nullptr);
    for (int i = 1; i < kThreads; ++i)
      veskRefPacket(p);
  }
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      std::vector<int> order(kPackets);
      for (int i = 0; i < kPackets; ++i)
        order[static_cast<std::size_t>(i)] = i;
      std::shuffle(order.begin(), order.end(), rng);
      start.arrive_and_wait();
      for (int i : order) {
        VeskPkt p = packets[static_cast<std::size_t>(i)];
        int extra = static_cast<int>(rng() % 4);
        for (int k = 0; k < extra; ++k)
          veskRefPacket(p);
        // Touch the payload while holding a reference: still live.
        static_cast<volatile char *>(veskBufPtr(p))[t] = static_cast<char>(t);
        for (int k = 0; k < extra; ++k)
          veskFreePacket(p);
        veskFreePacket(p);
      }
    });
  }
  for (auto &th : threads)
    th.join();
  expectLibraryHoldsNoPacket();
}

// With no traffic, sixteen threads waiting on one endpoint all come back
// empty within their time-out; one datagram then wakes them all and exactly
// one of them gets it, while none of the others is left blocked in the read.
TEST(Concurrency, SixteenReceiversOnOneEndpointNeverBlockPastTimeout) {
  constexpr int kRounds = 10;
  constexpr int kTimeoutMs = 300;
  int rx = veskSocket(0);
  int tx = veskSocket(0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  ASSERT_EQ(veskConnect(tx, kLoopback, reliability::portOf(rx)), 0);

  WaitWatch watch;
  std::atomic<int> got{0};
  std::barrier roundStart(kThreads + 1);
  std::barrier roundEnd(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        roundStart.arrive_and_wait();
        if (VeskPkt p = watch.recv(rx, kTimeoutMs)) {
          ++got;
          veskFreePacket(p);
        }
        roundEnd.arrive_and_wait();
      }
    });
  }
  int expected = 0;
  for (int r = 0; r < kRounds; ++r) {
    roundStart.arrive_and_wait();
    if (r % 2 == 1) { // odd rounds carry one datagram, even ones none
      std::this_thread::sleep_for(milliseconds(20));
      ASSERT_EQ(veskSend(tx, "wake", 4), 4);
      ++expected;
    }
    roundEnd.arrive_and_wait();
  }
  for (auto &th : threads)
    th.join();
  std::printf("receivers: %d of %d datagrams taken, worst wait past the "
              "time-out %lld ms\n",
              got.load(), expected,
              static_cast<long long>(watch.worstOver().count()));
  EXPECT_EQ(got, expected);
  EXPECT_LT(watch.worstOver(), kWaitMargin);
  veskClose(rx);
  veskClose(tx);
  expectLibraryHoldsNoPacket();
}

// The mixed load: 4 threads receive on one endpoint and pass each packet on
// to 2 sharer threads by reference; 4 threads send through one shared
// endpoint that they also keep reconnecting; 5 threads send through their
// own endpoints with all three send calls; 1 thread keeps connecting further
// endpoints to a group and back while the others send. Every datagram sent
// must arrive exactly once, intact.
TEST(Concurrency, ConnectSendReceiveAndShareAcrossSixteenThreads) {
  constexpr int kReceivers = 4, kSharers = 2, kSharedSenders = 4,
                kOwnSenders = 5, kConnectors = 1;
  static_assert(kReceivers + kSharers + kSharedSenders + kOwnSenders +
                    kConnectors ==
                kThreads);
  constexpr int kSenders = kSharedSenders + kOwnSenders;
  constexpr int kPerSender = 1500;
  constexpr int kWindow = 128; // datagrams in flight, well inside the buffer
  constexpr int kRecvTimeoutMs = 20;
  const auto deadline = Clock::now() + std::chrono::seconds(90);

  int rx = veskSocket(0);
  int shared = veskSocket(0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(shared, 0);
  reliability::enlargeReceiveBuffer(rx, 4 << 20);
  const int rxPort = reliability::portOf(rx);
  ASSERT_EQ(veskConnect(shared, kLoopback, rxPort), 0);

  std::atomic<long> sent{0}, received{0}, sendErrors{0}, corrupt{0},
      duplicates{0}, handedOn{0}, releasedBySharers{0};
  std::vector<std::atomic<uint8_t>> seen(kSenders * kPerSender);
  std::atomic<bool> sendersDone{false}, receiversDone{false};
  // receiversDone only asks the receivers to stop; one may still be handing
  // on its last packet. Sharers leave once every receiver has left.
  std::atomic<int> receiversRunning{kReceivers};
  WaitWatch watch;

  std::mutex queueMutex;
  std::deque<VeskPkt> handoff;

  // Payload: sender, sequence, and their complement as a check.
  auto fill = [](void *buf, uint32_t sender, uint32_t seq) {
    uint32_t words[4] = {sender, seq, ~sender, ~seq};
    std::memcpy(buf, words, sizeof words);
  };
  auto intact = [](const void *buf, uint32_t *sender, uint32_t *seq) {
    uint32_t w[4];
    std::memcpy(w, buf, sizeof w);
    *sender = w[0];
    *seq = w[1];
    return w[2] == ~w[0] && w[3] == ~w[1] && w[0] < kSenders &&
           w[1] < kPerSender;
  };
  auto throttle = [&] {
    while (sent - received > kWindow && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r] {
      while (!receiversDone && Clock::now() < deadline) {
        VeskPkt p = watch.recv(rx, kRecvTimeoutMs);
        if (p == nullptr)
          continue;
        uint32_t sender, seq;
        if (veskPktLen(p) != 16 || !intact(veskBufPtr(p), &sender, &seq)) {
          ++corrupt;
        } else if (seen[sender * kPerSender + seq].fetch_add(1) != 0) {
          ++duplicates;
        }
        ++received;
        // Hand a reference on; give our own back before or after, in turn.
        veskRefPacket(p);
        bool freeFirst = (r + received) % 2 == 0;
        if (freeFirst)
          veskFreePacket(p);
        {
          std::lock_guard<std::mutex> lock(queueMutex);
          handoff.push_back(p);
        }
        ++handedOn;
        if (!freeFirst)
          veskFreePacket(p);
      }
      --receiversRunning;
    });
  }
  for (int s = 0; s < kSharers; ++s) {
    threads.emplace_back([&] {
      for (;;) {
        VeskPkt p = nullptr;
        {
          std::lock_guard<std::mutex> lock(queueMutex);
          if (!handoff.empty()) {
            p = handoff.front();
            handoff.pop_front();
          }
        }
        if (p == nullptr) {
          if (receiversRunning == 0 && handedOn == releasedBySharers)
            return;
          if (Clock::now() > deadline + std::chrono::seconds(5))
            return;
          std::this_thread::yield();
          continue;
        }
        uint32_t sender, seq;
        if (!intact(veskBufPtr(p), &sender, &seq))
          ++corrupt;
        veskRefPacket(p);
        veskFreePacket(p);
        veskFreePacket(p);
        ++releasedBySharers;
      }
    });
  }
  std::atomic<int> sendersLeft{kSenders};
  auto senderFinished = [&] {
    if (--sendersLeft == 0)
      sendersDone = true;
  };
  for (int s = 0; s < kSharedSenders; ++s) {
    threads.emplace_back([&, s] {
      char buf[16];
      for (uint32_t seq = 0; seq < kPerSender && Clock::now() < deadline;
           ++seq) {
        throttle();
        if (seq % 50 == 0) // same destination: sends never go astray
          veskConnect(shared, kLoopback, rxPort);
        int r;
        if (seq % 2 == 0) {
          fill(buf, static_cast<uint32_t>(s), seq);
          r = veskSend(shared, buf, 16);
        } else {
          VeskPkt p = veskAllocPacket();
          fill(veskBufPtr(p), static_cast<uint32_t>(s), seq);
          r = veskSendPkt(shared, p, 16);
        }
        r == 16 ? ++sent : ++sendErrors;
      }
      senderFinished();
    });
  }
  for (int s = kSharedSenders; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      int own = veskSocket(0);
      if (own < 0) {
        sendErrors += kPerSender;
        senderFinished();
        return;
      }
      veskConnect(own, kLoopback, rxPort);
      char buf[16];
      for (uint32_t seq = 0; seq < kPerSender && Clock::now() < deadline;
           ++seq) {
        throttle();
        int r;
        VeskPkt p;
        switch (seq % 3) {
        case 0:
          fill(buf, static_cast<uint32_t>(s), seq);
          r = veskSend(own, buf, 16);
          break;
        case 1:
          p = veskAllocPacket();
          fill(veskBufPtr(p), static_cast<uint32_t>(s), seq);
          r = veskSendPkt(own, p, 16);
          break;
        default:
          p = veskAllocPacket();
          fill(veskBufPtr(p), static_cast<uint32_t>(s), seq);
          r = veskSendPktTo(own, p, 16, kLoopback, rxPort);
          break;
        }
        r == 16 ? ++sent : ++sendErrors;
      }
      veskClose(own);
      senderFinished();
    });
  }
  std::atomic<long> connects{0};
  threads.emplace_back([&] {
    // Endpoints of its own, never sent on: their entries change while the
    // senders read theirs under the same lock.
    int a = veskSocket(0), b = veskSocket(0);
    while (!sendersDone && Clock::now() < deadline) {
      veskConnect(a, kGroup, 9);
      veskConnect(b, kLoopback, rxPort);
      veskConnect(a, kLoopback, rxPort);
      veskConnect(b, kGroup, 9);
      connects += 4;
      // Each unicast connect lists the interfaces under the module lock;
      // a short pause keeps the senders from starving behind it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    veskClose(a);
    veskClose(b);
  });

  // Receivers stop once everything sent has come in (or at the deadline).
  while (Clock::now() < deadline &&
         !(sendersDone && received + corrupt >= sent))
    std::this_thread::sleep_for(milliseconds(5));
  receiversDone = true;
  for (auto &th : threads)
    th.join();

  std::printf("mixed: sent %ld, received %ld, duplicates %ld, corrupt %ld, "
              "send errors %ld, handed on %ld, released %ld, connects %ld, "
              "worst wait past the time-out %lld ms\n",
              sent.load(), received.load(), duplicates.load(), corrupt.load(),
              sendErrors.load(), handedOn.load(), releasedBySharers.load(),
              connects.load(),
              static_cast<long long>(watch.worstOver().count()));
  EXPECT_EQ(sent, static_cast<long>(kSenders) * kPerSender);
  EXPECT_EQ(sendErrors, 0);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(handedOn, received);
  EXPECT_EQ(releasedBySharers, handedOn);
  EXPECT_LT(watch.worstOver(), kWaitMargin);
  veskClose(rx);
  veskClose(shared);
  expectLibraryHoldsNoPacket();
}

// ---------------------------------------------------------------------------
// Batch receives and batch sends
// ---------------------------------------------------------------------------

// Payload of the batch tests: sender, sequence, and their complement.
void tagPayload(void *buf, uint32_t sender, uint32_t seq) {
  uint32_t words[4] = {sender, seq, ~sender, ~seq};
  std::memcpy(buf, words, sizeof words);
}
bool readTag(const void *buf, uint32_t *sender, uint32_t *seq) {
  uint32_t w[4];
  std::memcpy(w, buf, sizeof w);
  *sender = w[0];
  *seq = w[1];
  return w[2] == ~w[0] && w[3] == ~w[1];
}

// Four threads drain one endpoint with batches into packets of their own
// while two threads send to it, one in batches and one from a buffer. All
// waits see the datagrams; one read takes each, the others find nothing
// and say so (-EAGAIN) instead of blocking. Every datagram is taken exactly
// once, whole.
TEST(Concurrency, BatchReceiversOnOneEndpointTakeEachDatagramOnce) {
  constexpr int kReceivers = 4, kSenders = 2, kBatch = 16, kSendBatch = 8;
  constexpr uint32_t kPerSender = 4000;
  constexpr int kWindow = 256;
  constexpr int kRecvTimeoutMs = 20;
  const auto deadline = Clock::now() + std::chrono::seconds(60);

  int rx = veskSocket(0);
  ASSERT_GE(rx, 0);
  reliability::enlargeReceiveBuffer(rx, 4 << 20);
  const int rxPort = reliability::portOf(rx);

  std::atomic<long> sent{0}, received{0}, corrupt{0}, duplicates{0}, taken{0},
      unexpected{0}, lastUnexpected{0}, worstOverUs{0};
  std::vector<std::atomic<uint8_t>> seen(kSenders * kPerSender);
  std::atomic<bool> stop{false};

  auto noteWait = [&](Clock::duration took) {
    long us = std::chrono::duration_cast<std::chrono::microseconds>(
                  took - milliseconds(kRecvTimeoutMs))
                  .count();
    long was = worstOverUs.load();
    while (us > was && !worstOverUs.compare_exchange_weak(was, us)) {
    }
  };
  auto throttle = [&] {
    while (sent - received > kWindow && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  };

  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&] {
      vt::PacketArray pkts(kBatch);
      if (!pkts.ok()) {
        ++unexpected;
        return;
      }
      while (!stop && Clock::now() < deadline) {
        auto t0 = Clock::now();
        int got = veskRecvBatch(rx, kRecvTimeoutMs, pkts.data(), kBatch);
        noteWait(Clock::now() - t0);
        if (got == -EAGAIN || got == 0)
          continue;
        if (got < 0) {
          ++unexpected;
          lastUnexpected = got;
          continue;
        }
        ++taken;
        for (int i = 0; i < got; ++i) {
          uint32_t sender, seq;
          VeskPkt p = pkts[static_cast<std::size_t>(i)];
          if (veskPktLen(p) != 16 || !readTag(p, &sender, &seq) ||
              sender >= kSenders || seq >= kPerSender)
            ++corrupt;
          else if (seen[sender * kPerSender + seq].fetch_add(1) != 0)
            ++duplicates;
          ++received;
        }
      }
    });
  }
  // Sender 0 sends batches from its packets, sender 1 from a buffer.
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      int own = veskSocket(0);
      if (own < 0 || veskConnect(own, kLoopback, rxPort) != 0) {
        ++unexpected;
        if (own >= 0)
          veskClose(own);
        return;
      }
      vt::PacketArray pkts(kSendBatch);
      int lens[kSendBatch];
      std::fill(std::begin(lens), std::end(lens), 16);
      uint32_t seq = 0;
      while (seq < kPerSender && Clock::now() < deadline) {
        throttle();
        int r;
        if (s == 0) {
          int n = static_cast<int>(
              std::min<uint32_t>(kSendBatch, kPerSender - seq));
          for (int i = 0; i < n; ++i)
            tagPayload(pkts[static_cast<std::size_t>(i)],
                       static_cast<uint32_t>(s),
                       seq + static_cast<uint32_t>(i));
          r = veskSendBatch(own, pkts.data(), lens, n);
        } else {
          char buf[16];
          tagPayload(buf, static_cast<uint32_t>(s), seq);
          r = veskSendTo(own, buf, 16, kLoopback, rxPort) == 16 ? 1 : -1;
        }
        if (r <= 0) {
          ++unexpected;
          lastUnexpected = r;
          continue;
        }
        seq += static_cast<uint32_t>(r);
        sent += r;
      }
      veskClose(own);
    });
  }
  while (Clock::now() < deadline &&
         !(sent == static_cast<long>(kSenders) * kPerSender &&
           received + corrupt >= sent))
    std::this_thread::sleep_for(milliseconds(5));
  stop = true;
  for (auto &th : threads)
    th.join();
  std::printf("batch receivers: sent %ld, received %ld in %ld batches, "
              "duplicates %ld, corrupt %ld, unexpected %ld (last %ld), worst "
              "wait past the time-out %ld us\n",
              sent.load(), received.load(), taken.load(), duplicates.load(),
              corrupt.load(), unexpected.load(), lastUnexpected.load(),
              worstOverUs.load());
  EXPECT_EQ(sent, static_cast<long>(kSenders) * kPerSender);
  EXPECT_EQ(received, sent);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(unexpected, 0);
  EXPECT_LT(milliseconds(worstOverUs / 1000), kWaitMargin);
  veskClose(rx);
  expectLibraryHoldsNoPacket();
}

// A receiver hands each filled packet on to a reader thread by a reference
// of its own and goes on with the next batch at once: while the reader
// holds a packet, the batch refuses it (-EBUSY) rather than overwriting
// what the reader reads. The reader checks that the payload, length and
// sender stay as they were for the whole time it holds the packet.
TEST(Concurrency, BatchRefusesPacketsAnotherThreadStillHolds) {
  constexpr int kBatch = 4;
  constexpr uint32_t kDatagrams = 3000;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  int rx = veskSocket(0), tx = veskSocket(0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  reliability::enlargeReceiveBuffer(rx, 4 << 20);
  ASSERT_EQ(veskConnect(tx, kLoopback, reliability::portOf(rx)), 0);

  std::mutex queueMutex;
  std::deque<VeskPkt> handoff;
  std::atomic<long> received{0}, busy{0}, changed{0}, corrupt{0}, unexpected{0},
      released{0};
  std::atomic<bool> receiverDone{false};

  std::thread reader([&] {
    for (;;) {
      VeskPkt p = nullptr;
      {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!handoff.empty()) {
          p = handoff.front();
          handoff.pop_front();
        }
      }
      if (p == nullptr) {
        if (receiverDone || Clock::now() > deadline + std::chrono::seconds(5))
          return;
        std::this_thread::yield();
        continue;
      }
      unsigned char before[16];
      std::memcpy(before, p, sizeof before);
      int len = veskPktLen(p);
      uint16_t port = 0;
      veskPktSender(p, nullptr, &port);
      uint32_t sender, seq;
      if (!readTag(p, &sender, &seq))
        ++corrupt;
      // Hold it a little while the receiver goes on.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      uint16_t portAfter = 0;
      veskPktSender(p, nullptr, &portAfter);
      if (std::memcmp(before, p, sizeof before) != 0 || veskPktLen(p) != len ||
          portAfter != port)
        ++changed;
      veskFreePacket(p);
      ++released;
    }
  });

  std::thread receiver([&] {
    vt::PacketArray pkts(kBatch);
    if (!pkts.ok()) {
      ++unexpected;
      return;
    }
    while (received < static_cast<long>(kDatagrams) &&
           Clock::now() < deadline) {
      int got = veskRecvBatch(rx, 20, pkts.data(), kBatch);
      if (got == -EBUSY) {
        ++busy;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      if (got < 0) {
        ++unexpected;
        continue;
      }
      for (int i = 0; i < got; ++i) {
        VeskPkt p = pkts[static_cast<std::size_t>(i)];
        veskRefPacket(p);
        std::lock_guard<std::mutex> lock(queueMutex);
        handoff.push_back(p);
      }
      received += got;
    }
    // Wait until the reader has let go of all of them: our packets go back
    // when this thread leaves.
    while (released < received &&
           Clock::now() < deadline + std::chrono::seconds(5))
      std::this_thread::yield();
  });

  char buf[16];
  for (uint32_t seq = 0; seq < kDatagrams && Clock::now() < deadline; ++seq) {
    while (static_cast<long>(seq) - received > 256 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    tagPayload(buf, 0, seq);
    if (veskSend(tx, buf, 16) != 16)
      ++unexpected;
  }
  receiver.join();
  receiverDone = true;
  reader.join();
  std::printf("held packets: received %ld, refused busy %ld, changed while "
              "held %ld, corrupt %ld, unexpected %ld\n",
              received.load(), busy.load(), changed.load(), corrupt.load(),
              unexpected.load());
  EXPECT_EQ(received, static_cast<long>(kDatagrams));
  EXPECT_EQ(released, received);
  EXPECT_EQ(changed, 0) << "a batch overwrote a packet another thread held";
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(unexpected, 0);
  veskClose(rx);
  veskClose(tx);
  expectLibraryHoldsNoPacket();
}

// Gives interface vt0 a second address, 198.18.1.1/24 with broadcast
// 198.18.1.255, under the label vt0:1; "" or what failed.
std::string addSecondBroadcastAddress() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return "socket";
  std::string error;
  for (auto [request, dotted] : {std::pair{SIOCSIFADDR, "198.18.1.1"},
                                 std::pair{SIOCSIFNETMASK, "255.255.255.0"},
                                 std::pair{SIOCSIFBRDADDR, "198.18.1.255"}}) {
    ifreq req{};
    std::strncpy(req.ifr_name, "vt0:1", IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(dotted);
    std::memcpy(&req.ifr_addr, &sin, sizeof sin);
    if (::ioctl(fd, request, &req) != 0) {
      error =
          std::string("address ioctl ") + dotted + ": " + std::strerror(errno);
      break;
    }
  }
  ::close(fd);
  return error;
}

// A sink on every address of one port that tells where each datagram was
// addressed.
class AddressedSink {
public:
  AddressedSink() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    reliability::enlargeReceiveBuffer(fd_, 4 << 20);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  ~AddressedSink() { ::close(fd_); }
  AddressedSink(const AddressedSink &) = delete;
  AddressedSink &operator=(const AddressedSink &) = delete;
  int port() const { return reliability::portOf(fd_); }

  struct Datagram {
    std::string bytes;
    uint32_t to = 0; // network byte order
  };
  // The next datagram within `ms`, if any.
  bool next(Datagram &d, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd_, &set);
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0)
      return false;
    char buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0)
      return false;
    d.bytes.assign(buf, static_cast<std::size_t>(n));
    d.to = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        d.to = info.ipi_addr.s_addr;
      }
    return true;
  }

private:
  int fd_;
};

// Two threads send batches on one endpoint while a third keeps moving its
// remembered destination between two broadcast addresses, each with a port
// of its own. The batch reads address and port under the module lock, so
// every datagram goes whole to one of the two, never to one's address with
// the other's port. Run in a namespace of its own, where the broadcast
// addresses exist and nothing leaves the machine.
TEST(Concurrency, BatchSendsRacingConnectsGoWholeToOneDestination) {
  VT_IN_NETNS(
      []() -> std::string {
        if (std::string e = vt::netns::addBroadcastInterface(); !e.empty())
          vt::netns::skip("no interface with a broadcast address: " + e);
        if (std::string e = addSecondBroadcastAddress(); !e.empty())
          vt::netns::skip("no second broadcast address: " + e);
        const uint32_t bcastA = inet_addr("198.18.0.255");
        const uint32_t bcastB = inet_addr("198.18.1.255");
        AddressedSink sinkA, sinkB;
        const int portA = sinkA.port(), portB = sinkB.port();
        int ep = veskSocket(0);
        NS_CHECK(ep >= 0, "endpoint");
        NS_CHECK(veskConnect(ep, bcastA, portA) == 0, "first connect");

        constexpr int kSenders = 2, kBatch = 8;
        constexpr uint32_t kBatches = 400;
        std::atomic<long> sent{0}, badResults{0}, badConnects{0}, connects{0};
        std::atomic<int> lastBad{0};
        std::atomic<bool> sendersDone{false};
        // The sinks are read while the batches go, so that none is dropped
        // for want of room in a receive buffer.
        std::atomic<long> arrived{0}, torn{0}, corrupt{0};
        auto drain = [&](AddressedSink &sink, uint32_t expectedTo) {
          AddressedSink::Datagram d;
          for (;;) {
            bool done = sendersDone;
            if (!sink.next(d, 200)) {
              if (done)
                return;
              continue;
            }
            ++arrived;
            uint32_t sender, seq;
            if (d.bytes.size() != 16 || !readTag(d.bytes.data(), &sender, &seq))
              ++corrupt;
            if (d.to != expectedTo)
              ++torn;
          }
        };
        std::thread drainA(drain, std::ref(sinkA), bcastA);
        std::thread drainB(drain, std::ref(sinkB), bcastB);
        std::vector<std::thread> threads;
        for (int s = 0; s < kSenders; ++s) {
          threads.emplace_back([&, s] {
            vt::PacketArray pkts(kBatch);
            int lens[kBatch];
            std::fill(std::begin(lens), std::end(lens), 16);
            for (uint32_t b = 0; b < kBatches && pkts.ok(); ++b) {
              for (int i = 0; i < kBatch; ++i)
                tagPayload(pkts[static_cast<std::size_t>(i)],
                           static_cast<uint32_t>(s),
                           b * kBatch + static_cast<uint32_t>(i));
              int r = veskSendBatch(ep, pkts.data(), lens, kBatch);
              if (r != kBatch) {
                ++badResults;
                lastBad = r;
              }
              if (r > 0)
                sent += r;
              if (b % 32 == 31) // let the sinks keep up
                std::this_thread::sleep_for(milliseconds(1));
            }
          });
        }
        threads.emplace_back([&] {
          for (int i = 0; i < 100000 && !sendersDone; ++i) {
            bool toA = i % 2 == 1;
            if (veskConnect(ep, toA ? bcastA : bcastB, toA ? portA : portB) !=
                0)
              ++badConnects;
            ++connects;
          }
        });
        for (int s = 0; s < kSenders; ++s)
          threads[static_cast<std::size_t>(s)].join();
        sendersDone = true;
        threads.back().join();
        drainA.join();
        drainB.join();
        veskClose(ep);
        std::printf("racing connects: sent %ld, arrived %ld, torn %ld, "
                    "corrupt %ld, short batches %ld (last %d), connects %ld, "
                    "failed %ld\n",
                    sent.load(), arrived.load(), torn.load(), corrupt.load(),
                    badResults.load(), lastBad.load(), connects.load(),
                    badConnects.load());
        std::fflush(stdout);
        NS_CHECK(badResults == 0, "every batch sent whole (last result " +
                                      std::to_string(lastBad) + ")");
        NS_CHECK(badConnects == 0, "every connect succeeded");
        NS_CHECK(torn == 0, std::to_string(torn.load()) +
                                " datagrams went to one destination's "
                                "address with the other's port");
        NS_CHECK(corrupt == 0, "whole datagrams only");
        NS_CHECK(arrived == sent, std::to_string(arrived.load()) + " of " +
                                      std::to_string(sent.load()) +
                                      " datagrams arrived");
        return {};
      },
      60);
}

} // namespace
