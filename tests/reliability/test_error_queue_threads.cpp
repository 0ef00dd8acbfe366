// SPDX-License-Identifier: MIT
// The error queue with many threads on one endpoint: receivers that wait
// while errors keep arriving, takers of the errors, and a peer's
// datagrams. Run by the thread-sanitizer build (label concurrency): a data
// race on the endpoint's kept errors or its receive facts fails it there.
// In every build: each datagram is received once, no receive reports an
// error of the queue, each error is taken once and none is invented.
#include "vesk.h"
#include "vesk_test.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kDatagrams = 400;
constexpr int kRefused = 200;
constexpr int kReceivers = 3;
constexpr int kTakers = 2;

TEST(ErrorQueueThreads, ReceiversTakersAndErrorsTogether) {
  vt::Endpoint ep;
  vt::RefusingPort refusing;
  vt::Peer peer;
  ASSERT_TRUE(ep.ok() && refusing.ok() && peer.ok());
  // Room for every datagram and every error at once: the queued errors are
  // charged to the receive buffer too, and receivers slowed by a sanitizer
  // on a busy machine must not lose datagrams to a full buffer, which would
  // read as the library's loss.
  int room = 16 << 20;
  if (::setsockopt(ep.sd(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) !=
      0)
    ::setsockopt(ep.sd(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ASSERT_EQ(veskSetRecvInfo(ep.sd(), VESK_INFO_ERRORS | VESK_INFO_TIME |
                                         VESK_INFO_TOS | VESK_INFO_TTL),
            0);

  std::atomic<bool> sending{true};
  std::atomic<int> received{0};
  std::atomic<int> errorsTaken{0};
  std::atomic<int> wrongErrors{0};
  std::atomic<int> queueReported{0};
  std::vector<std::atomic<int>> seen(kDatagrams);

  std::vector<std::thread> threads;
  for (int r = 0; r < kReceivers; ++r)
    threads.emplace_back([&, r] {
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::seconds(20);
      vt::PacketArray pkts(8);
      while (received.load() < kDatagrams &&
             std::chrono::steady_clock::now() < until) {
        int got = 0;
        if (r == 0) {
          vt::Packet p(veskRecv(ep.sd(), 50));
          if (!p) {
            if (errno == ECONNREFUSED)
              queueReported.fetch_add(1);
            continue;
          }
          got = 1;
          int number = -1;
          std::memcpy(&number, p.get(), sizeof number);
          if (number >= 0 && number < kDatagrams)
            seen[static_cast<std::size_t>(number)].fetch_add(1);
        } else {
          got = veskRecvBatch(ep.sd(), 50, pkts.data(), 8);
          if (got < 0) {
            if (got == -ECONNREFUSED)
              queueReported.fetch_add(1);
            continue;
          }
          for (int i = 0; i < got; ++i) {
            int number = -1;
            std::memcpy(&number, pkts[static_cast<std::size_t>(i)],
                        sizeof number);
            if (number >= 0 && number < kDatagrams)
              seen[static_cast<std::size_t>(number)].fetch_add(1);
          }
        }
        received.fetch_add(got);
      }
    });
  for (int t = 0; t < kTakers; ++t)
    threads.emplace_back([&] {
      while (sending.load() || errorsTaken.load() < kRefused) {
        VeskError e{};
        int r = veskRecvError(ep.sd(), &e);
        if (r == 1) {
          errorsTaken.fetch_add(1);
          if (e.error != ECONNREFUSED ||
              e.dest_port != static_cast<uint16_t>(refusing.port()))
            wrongErrors.fetch_add(1);
        } else if (r < 0) {
          wrongErrors.fetch_add(1);
        } else if (!sending.load()) {
          break;
        } else {
          std::this_thread::yield();
        }
      }
    });

  for (int i = 0; i < kDatagrams; ++i) {
    if (i < kRefused) {
      ASSERT_EQ(veskSendTo(ep.sd(), "x", 1, vt::kLoopback, refusing.port()), 1)
          << i;
    }
    ASSERT_TRUE(peer.sendTo(
        ep.port(), std::string(reinterpret_cast<const char *>(&i), sizeof i)));
  }
  // The errors of the last sends arrive at once on loopback; the takers
  // stop when nothing more is queued after the sends ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  sending.store(false);
  for (std::thread &t : threads)
    t.join();

  uint64_t dropped = 0;
  ASSERT_EQ(veskDrops(ep.sd(), &dropped), 0);
  EXPECT_EQ(received.load(), kDatagrams)
      << "the receive buffer dropped " << dropped;
  for (int i = 0; i < kDatagrams; ++i)
    EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << "datagram " << i;
  EXPECT_EQ(queueReported.load(), 0) << "a receive reported the queue";
  EXPECT_EQ(wrongErrors.load(), 0);
  // The system may drop errors when its queue is full; none is taken twice.
  EXPECT_GT(errorsTaken.load(), 0);
  EXPECT_LE(errorsTaken.load(), kRefused);
  VeskError e{};
  EXPECT_EQ(veskRecvError(ep.sd(), &e), 0);
}

} // namespace
