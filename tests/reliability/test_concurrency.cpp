// SPDX-License-Identifier: MIT
// Many threads on the same packets and endpoints at once.
//
// These are the tests the thread-sanitizer build runs: any data race inside
// the library fails them there. In every build they check that no receive
// waits past its time-out by more than a generous margin, and that every
// count balances at the end: datagrams sent and received, references taken
// and given back.
#include "interpose.h"
#include "reliability_util.h"
#include "vesk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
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

} // namespace
