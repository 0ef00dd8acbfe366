// SPDX-License-Identifier: MIT
// Load held: an echo server and eight clients exchange over 200,000
// request/reply pairs on loopback. Every reply must match its request byte
// for byte, none may be lost, and once warmed up the process must hold the
// same descriptors, the same heap in use and (within a stated page
// tolerance) the same resident memory at the end.
//
// Built without the test interposer: its call logs grow with every send,
// which would be counted against the library here.
#include "reliability_util.h"
#include "vesk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define VESK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESK_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define VESK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_TSAN 1
#endif
#endif

#if defined(VESK_ASAN)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 8;
constexpr int kWarmupPerClient = 1000;
constexpr int kMeasuredPerClient = 25000; // 200,000 pairs after warm-up
constexpr int kReplyTimeoutMs = 200;
constexpr int kMaxRetriesPerRequest = 25;
constexpr auto kDeadline = std::chrono::seconds(240);
// Resident memory may differ by a few pages between two samples of a
// steady process (allocator trimming, a stack page touched once).
constexpr long kRssToleranceKiB = 256;
// The heap in use may differ by a packet the server holds while it answers
// a late duplicate; anything the library leaked per request would be far
// more (a packet block is 1.5 KiB).
constexpr long kHeapToleranceBytes = 4096;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Request layout: client id, sequence number, payload length, checksum of
// everything else, then filler derived from (client, seq).
struct Header {
  uint32_t client;
  uint32_t seq;
  uint32_t len;
  uint32_t checksum;
};
static_assert(sizeof(Header) == 16);

uint32_t fnv1a(const unsigned char *p, std::size_t n,
               uint32_t h = 2166136261u) {
  for (std::size_t i = 0; i < n; ++i)
    h = (h ^ p[i]) * 16777619u;
  return h;
}

int payloadLength(uint32_t seq) {
  return static_cast<int>(
      sizeof(Header) + (seq * 37u) % (VESK_PAYLOAD_MAX - sizeof(Header) + 1));
}

void buildRequest(unsigned char *buf, uint32_t client, uint32_t seq) {
  Header h{client, seq, static_cast<uint32_t>(payloadLength(seq)), 0};
  for (uint32_t i = sizeof h; i < h.len; ++i)
    buf[i] = static_cast<unsigned char>((client * 131u + seq * 7u + i) & 0xFF);
  h.checksum = fnv1a(buf + sizeof h, h.len - sizeof h,
                     fnv1a(reinterpret_cast<const unsigned char *>(&h), 12));
  std::memcpy(buf, &h, sizeof h);
}

// Bytes the allocator has handed out and not yet had back.
long heapInUse() {
#if defined(VESK_ASAN)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long>(mallinfo2().uordblks);
#endif
}

long residentKiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Tally {
  std::atomic<long> matched{0};
  std::atomic<long> retries{0};
  std::atomic<long> staleReplies{0}; // answers to a request already answered
  std::atomic<long> badReplies{0};   // wrong length, bytes or sequence
  std::atomic<long> lost{0};         // requests given up after every retry
  std::atomic<long> sendErrors{0};
};

class EchoServer {
public:
  EchoServer() : sd_(veskSocket(0)) {
    reliability::enlargeReceiveBuffer(sd_, 1 << 20);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    veskClose(sd_);
  }
  int port() const { return reliability::portOf(sd_); }
  long served() const { return served_; }

private:
  void serve() {
    while (!stop_) {
      VeskPkt p = veskRecv(sd_, 50);
      if (p == nullptr)
        continue;
      int n = veskPktLen(p);
      if (n >= 0 && n <= VESK_PAYLOAD_MAX)
        veskReturnPacket(p, n);
      veskFreePacket(p);
      ++served_;
    }
  }
  int sd_;
  std::atomic<bool> stop_{false};
  std::atomic<long> served_{0};
  std::thread thread_;
};

// One client: sends each request, waits for its reply, resends on time-out.
class Client {
public:
  Client(uint32_t id, int serverPort, Tally &tally, Clock::time_point deadline)
      : id_(id), tally_(tally), deadline_(deadline), sd_(veskSocket(0)) {
    veskConnect(sd_, kLoopback, serverPort);
  }
  ~Client() { veskClose(sd_); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  bool ok() const { return sd_ >= 0; }
  int socketResult() const { return sd_; } // what veskSocket(0) gave

  void exchange(uint32_t firstSeq, int count) {
    for (uint32_t seq = firstSeq; seq < firstSeq + static_cast<uint32_t>(count);
         ++seq) {
      if (Clock::now() > deadline_) {
        tally_.lost += firstSeq + count - seq;
        return;
      }
      requestOnce(seq);
    }
  }

private:
  // Alternates between the plain and the packet send, so both paths carry
  // the load.
  void send(uint32_t seq) {
    int len = payloadLength(seq);
    int r;
    if (seq % 2 == 0) {
      r = veskSend(sd_, request_, len);
    } else {
      VeskPkt p = veskAllocPacket();
      std::memcpy(veskBufPtr(p), request_, static_cast<std::size_t>(len));
      r = veskSendPkt(sd_, p, len);
    }
    if (r != len)
      ++tally_.sendErrors;
  }

  void requestOnce(uint32_t seq) {
    buildRequest(request_, id_, seq);
    int len = payloadLength(seq);
    send(seq);
    for (int attempt = 0; attempt <= kMaxRetriesPerRequest;) {
      VeskPkt r = veskRecv(sd_, kReplyTimeoutMs);
      if (r == nullptr) {
        if (++attempt > kMaxRetriesPerRequest)
          break;
        ++tally_.retries;
        send(seq);
        continue;
      }
      Header h{};
      std::memcpy(&h, veskBufPtr(r), sizeof h);
      bool isAnswer = veskPktLen(r) >= static_cast<int>(sizeof h) &&
                      h.client == id_ && h.seq == seq;
      bool matches = isAnswer && veskPktLen(r) == len &&
                     std::memcmp(veskBufPtr(r), request_,
                                 static_cast<std::size_t>(len)) == 0;
      bool stale = !isAnswer && h.client == id_ && h.seq < seq;
      veskFreePacket(r);
      if (matches) {
        ++tally_.matched;
        return;
      }
      if (stale) {
        ++tally_.staleReplies;
        continue;
      }
      ++tally_.badReplies;
    }
    ++tally_.lost;
  }

  uint32_t id_;
  Tally &tally_;
  Clock::time_point deadline_;
  int sd_;
  unsigned char request_[VESK_PAYLOAD_MAX];
};

struct Sample {
  long rssKiB;
  long heapBytes;
  int descriptors;
};

TEST(LoadHeld, EightClientsEchoTwoHundredThousandPairs) {
  std::optional<EchoServer> server(std::in_place);
  Tally tally;
  const auto start = Clock::now();
  const auto deadline = start + kDeadline;

  Sample warm{}, end{};
  Clock::time_point measuredStart;
  int phase = 0;
  auto sample = [&]() noexcept {
    Sample s{residentKiB(), heapInUse(), reliability::openDescriptorCount()};
    if (phase++ == 0) {
      warm = s;
      measuredStart = Clock::now();
    } else {
      end = s;
    }
  };
  std::barrier sync(kClients, sample);

  std::vector<std::thread> clients;
  std::atomic<int> notCreated{0}, lastSocketResult{0};
  for (uint32_t id = 0; id < kClients; ++id) {
    clients.emplace_back([&, id] {
      Client c(id, server->port(), tally, deadline);
      if (!c.ok()) {
        ++notCreated;
        lastSocketResult = c.socketResult();
      }
      c.exchange(0, kWarmupPerClient);
      sync.arrive_and_wait(); // warm: sample taken with every client alive
      c.exchange(kWarmupPerClient, kMeasuredPerClient);
      sync.arrive_and_wait(); // end: sample taken before any client leaves
    });
  }
  for (auto &t : clients)
    t.join();
  const auto stop = Clock::now();

  const long total =
      static_cast<long>(kClients) * (kWarmupPerClient + kMeasuredPerClient);
  const double measuredSeconds =
      std::chrono::duration<double>(stop - measuredStart).count();
  const long measuredPairs = static_cast<long>(kClients) * kMeasuredPerClient;
  std::printf(
      "load: %ld pairs (%ld after warm-up) in %.2f s, %.0f pairs/s measured\n"
      "load: retries %ld, stale replies %ld, bad replies %ld, lost %ld, "
      "send errors %ld, served %ld\n"
      "load: RSS after warm-up %ld KiB, at end %ld KiB (tolerance %ld KiB); "
      "heap in use %ld -> %ld bytes (tolerance %ld); descriptors %d -> %d\n",
      total, measuredPairs, std::chrono::duration<double>(stop - start).count(),
      measuredPairs / measuredSeconds, tally.retries.load(),
      tally.staleReplies.load(), tally.badReplies.load(), tally.lost.load(),
      tally.sendErrors.load(), server->served(), warm.rssKiB, end.rssKiB,
      kRssToleranceKiB, warm.heapBytes, end.heapBytes, kHeapToleranceBytes,
      warm.descriptors, end.descriptors);
  RecordProperty("pairs", std::to_string(total));
  RecordProperty("retries", std::to_string(tally.retries.load()));
  RecordProperty("rss_warm_kib", std::to_string(warm.rssKiB));
  RecordProperty("rss_end_kib", std::to_string(end.rssKiB));
  RecordProperty("heap_warm_bytes", std::to_string(warm.heapBytes));
  RecordProperty("heap_end_bytes", std::to_string(end.heapBytes));

  ASSERT_EQ(notCreated, 0) << "veskSocket(0) gave " << lastSocketResult;
  EXPECT_EQ(tally.matched, total);
  EXPECT_EQ(tally.lost, 0);
  EXPECT_EQ(tally.badReplies, 0);
  EXPECT_EQ(tally.sendErrors, 0);
  EXPECT_EQ(end.descriptors, warm.descriptors);
#if defined(VESK_ASAN)
  std::printf("load: resident memory not compared under AddressSanitizer: "
              "its quarantine keeps freed blocks resident by design\n");
#elif defined(VESK_TSAN)
  std::printf("load: resident memory not compared under ThreadSanitizer: "
              "its shadow and history memory grow with the run by design\n");
#else
  EXPECT_LE(end.rssKiB, warm.rssKiB + kRssToleranceKiB);
#endif
  EXPECT_LE(end.heapBytes, warm.heapBytes + kHeapToleranceBytes);
  server.reset(); // stops the server; no packet may outlive the exchange
  EXPECT_LE(heapInUse(), warm.heapBytes + kHeapToleranceBytes);
}

} // namespace
