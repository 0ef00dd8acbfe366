// SPDX-License-Identifier: MIT
// A randomized stress of the fast paths with an oracle. For a bounded time,
// on one receiving endpoint, several threads mix veskRecv, veskRecvFrom and
// veskRecvBatch of random sizes while one thread toggles coalescing, the
// senders' segmentation limits and receive options that add control
// messages; senders send plain datagrams and segmented stretches of
// numbered datagrams. Beside it, endpoints that answer requests are closed
// and reopened with replies in flight, and the numbers they free are taken
// by sockets that are not endpoints (UDP and TCP).
//
// The oracle: every datagram arrives at most once, none glued to another
// or cut, each from the sender it names, in each sender's order within
// each receiving thread; every reply leaves from the port the request was
// sent to, and nothing ever reaches a socket that took a closed endpoint's
// number.
//
// VESK_STRESS_SECONDS sets the time (default 20).
#include "interpose.h"
#include "reliability_util.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/net_tstamp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef SO_RCVMARK
#define SO_RCVMARK 75
#endif
#ifndef SO_RCVPRIORITY
#define SO_RCVPRIORITY 82
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 3;
constexpr int kReceivers = 3;
constexpr int kRepliers = 3;           // endpoints that answer requests
constexpr int kServers = 2;            // threads that receive and reply on them
constexpr uint32_t kMaxSeq = 1u << 24; // per sender
constexpr std::size_t kHeader = 16;
constexpr char kMagic[4] = {'V', 'S', 'T', 'R'};

std::chrono::seconds stressTime() {
  const char *env = std::getenv("VESK_STRESS_SECONDS");
  int seconds = env != nullptr ? std::atoi(env) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

// What went wrong, the first few in full and all counted.
class Violations {
public:
  void add(const std::string &what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (++count_ <= 20)
      first_ += what + "\n";
  }
  long count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::string first() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_;
  }

private:
  mutable std::mutex mutex_;
  long count_ = 0;
  std::string first_;
};

// ---------------------------------------------------------------------------
// Numbered datagrams
// ---------------------------------------------------------------------------

unsigned char fillByte(int sender, uint32_t seq, std::size_t i) {
  return static_cast<unsigned char>(sender * 31 + seq * 7 + i);
}

// Header: magic, sender, 3 spare bytes, sequence number, length (both in
// host order: the datagrams never leave the host), 2 spare bytes; then a
// filler that depends on sender, number and offset.
void fillDatagram(char *buf, int sender, uint32_t seq, std::size_t len) {
  std::memset(buf, 0, kHeader);
  std::memcpy(buf, kMagic, sizeof kMagic);
  buf[4] = static_cast<char>(sender);
  std::memcpy(buf + 8, &seq, sizeof seq);
  const auto len16 = static_cast<uint16_t>(len);
  std::memcpy(buf + 12, &len16, sizeof len16);
  for (std::size_t i = kHeader; i < len; ++i)
    buf[i] = static_cast<char>(fillByte(sender, seq, i));
}

struct Parsed {
  bool ok = false;
  int sender = -1;
  uint32_t seq = 0;
  std::string why;
};

// What a received packet holds, checked against its own header: a datagram
// glued to the next is longer than its header says, a cut one shorter or
// with a filler that does not match.
Parsed parseDatagram(VeskPkt p) {
  Parsed d;
  const int len = veskPktLen(p);
  const auto *buf = static_cast<const char *>(p);
  if (len < static_cast<int>(kHeader) || len > VESK_PAYLOAD_MAX) {
    d.why = "a packet of " + std::to_string(len) + " bytes";
    return d;
  }
  if (std::memcmp(buf, kMagic, sizeof kMagic) != 0) {
    d.why = "a packet of " + std::to_string(len) + " bytes without the magic";
    return d;
  }
  d.sender = static_cast<unsigned char>(buf[4]);
  std::memcpy(&d.seq, buf + 8, sizeof d.seq);
  uint16_t said = 0;
  std::memcpy(&said, buf + 12, sizeof said);
  const std::string name =
      "datagram " + std::to_string(d.sender) + "/" + std::to_string(d.seq);
  if (d.sender >= kSenders || d.seq >= kMaxSeq) {
    d.why = name + " names no sender of the run";
    return d;
  }
  if (said != len) {
    d.why = name + " of " + std::to_string(said) + " bytes came as " +
            std::to_string(len) + " (glued or cut)";
    return d;
  }
  for (std::size_t i = kHeader; i < static_cast<std::size_t>(len); ++i)
    if (static_cast<unsigned char>(buf[i]) != fillByte(d.sender, d.seq, i)) {
      d.why = name + " differs at byte " + std::to_string(i);
      return d;
    }
  d.ok = true;
  return d;
}

// One bit per datagram of each sender: set by the receive that got it.
class SeenOnce {
public:
  SeenOnce() : bits_(static_cast<std::size_t>(kSenders) * kMaxSeq / 64) {}
  bool first(int sender, uint32_t seq) {
    const std::size_t bit = static_cast<std::size_t>(sender) * kMaxSeq + seq;
    const uint64_t mask = uint64_t{1} << (bit % 64);
    return (bits_[bit / 64].fetch_or(mask, std::memory_order_relaxed) & mask) ==
           0;
  }

private:
  std::vector<std::atomic<uint64_t>> bits_;
};

// ---------------------------------------------------------------------------
// The receiving side
// ---------------------------------------------------------------------------

struct Stream {
  int rx = -1;                                    // the receiving endpoint
  std::array<int, kSenders> senders{};            // their endpoints
  std::array<std::atomic<int>, kSenders> ports{}; // of the senders
  SeenOnce seen;
  std::atomic<long> received{0};
  std::atomic<long> sent{0};
  std::atomic<bool> stop{false};
  Violations *violations = nullptr;
};

// Checks one received packet; `last` holds this thread's last number of
// each sender.
void checkReceived(Stream &s, VeskPkt p, std::array<int64_t, kSenders> &last,
                   int thread, bool reportedSender, uint32_t ip,
                   uint16_t port) {
  Parsed d = parseDatagram(p);
  if (!d.ok) {
    s.violations->add("receiver " + std::to_string(thread) + ": " + d.why);
    return;
  }
  const std::string name =
      "datagram " + std::to_string(d.sender) + "/" + std::to_string(d.seq);
  if (!s.seen.first(d.sender, d.seq))
    s.violations->add(name + " arrived twice");
  auto &prev = last[static_cast<std::size_t>(d.sender)];
  if (static_cast<int64_t>(d.seq) <= prev)
    s.violations->add("receiver " + std::to_string(thread) + " got " + name +
                      " after " + std::to_string(prev));
  prev = std::max<int64_t>(prev, d.seq);
  uint16_t fromPort = 0;
  if (veskPktSender(p, nullptr, &fromPort) != 0 ||
      fromPort != s.ports[static_cast<std::size_t>(d.sender)].load())
    s.violations->add(name + " names another sender than port " +
                      std::to_string(fromPort));
  if (reportedSender && (ip != htonl(INADDR_LOOPBACK) || port != fromPort))
    s.violations->add(name + ": veskRecvFrom reported another sender");
  s.received.fetch_add(1, std::memory_order_relaxed);
}

void receiver(Stream &s, int thread, unsigned seed) {
  std::mt19937 rng(seed);
  std::array<int64_t, kSenders> last;
  last.fill(-1);
  std::vector<VeskPkt> pkts(64);
  for (VeskPkt &p : pkts)
    p = veskAllocPacket();
  while (!s.stop.load(std::memory_order_relaxed)) {
    switch (rng() % 3) {
    case 0:
      if (VeskPkt p = veskRecv(s.rx, 20)) {
        checkReceived(s, p, last, thread, false, 0, 0);
        veskFreePacket(p);
      }
      break;
    case 1: {
      uint32_t ip = 0;
      uint16_t port = 0;
      if (VeskPkt p = veskRecvFrom(s.rx, 20, &ip, &port)) {
        checkReceived(s, p, last, thread, true, ip, port);
        veskFreePacket(p);
      }
      break;
    }
    default: {
      const int n = 1 + static_cast<int>(rng() % 64);
      int got = veskRecvBatch(s.rx, 20, pkts.data(), n);
      for (int i = 0; i < got; ++i)
        checkReceived(s, pkts[static_cast<std::size_t>(i)], last, thread, false,
                      0, 0);
      break;
    }
    }
  }
  for (VeskPkt p : pkts)
    veskFreePacket(p);
}

// Sends numbered datagrams: segmented stretches of one length (the last
// sometimes shorter), batches of mixed lengths and single sends. A send
// that did not go is sent again with the same numbers.
void sender(Stream &s, int id, unsigned seed) {
  std::mt19937 rng(seed);
  const int sd = s.senders[static_cast<std::size_t>(id)];
  std::vector<VeskPkt> pkts(64);
  for (VeskPkt &p : pkts)
    p = veskAllocPacket();
  std::vector<int> lens(64);
  uint32_t seq = 0;
  while (!s.stop.load(std::memory_order_relaxed) && seq + 64 < kMaxSeq) {
    const unsigned mode = rng() % 8;
    int n = 1;
    if (mode < 5) { // a stretch
      n = 2 + static_cast<int>(rng() % 63);
      const int len = static_cast<int>(kHeader) + static_cast<int>(rng() % 985);
      std::fill(lens.begin(), lens.begin() + n, len);
      if (rng() % 3 == 0)
        lens[static_cast<std::size_t>(n - 1)] =
            static_cast<int>(kHeader) + static_cast<int>(rng() % (len - 15));
    } else if (mode < 7) { // mixed lengths
      n = 1 + static_cast<int>(rng() % 64);
      for (int i = 0; i < n; ++i)
        lens[static_cast<std::size_t>(i)] =
            static_cast<int>(kHeader) + static_cast<int>(rng() % 1400);
    } else {
      lens[0] = static_cast<int>(kHeader) + static_cast<int>(rng() % 1400);
    }
    for (int i = 0; i < n; ++i)
      fillDatagram(static_cast<char *>(pkts[static_cast<std::size_t>(i)]), id,
                   seq + static_cast<uint32_t>(i),
                   static_cast<std::size_t>(lens[static_cast<std::size_t>(i)]));
    int sent = n == 1 && mode == 7
                   ? (veskSend(sd, pkts[0], lens[0]) == lens[0] ? 1 : 0)
                   : veskSendBatch(sd, pkts.data(), lens.data(), n);
    if (sent > 0) {
      seq += static_cast<uint32_t>(sent);
      s.sent.fetch_add(sent, std::memory_order_relaxed);
    }
    // Now and then let the receivers catch up, so that not every stretch
    // meets a full receive buffer.
    if (sent <= 0 || rng() % 4 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
  }
  for (VeskPkt p : pkts)
    veskFreePacket(p);
}

// Receive options that add a control message, each switched on and off.
struct ReceiveOption {
  int level;
  int name;
  int on;
};
const ReceiveOption kReceiveOptions[] = {
    {SOL_SOCKET, SO_TIMESTAMPNS, 1},
    {SOL_SOCKET, SO_TIMESTAMPING,
     SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE},
    {SOL_SOCKET, SO_RCVMARK, 1},
    {SOL_SOCKET, SO_RCVPRIORITY, 1},
    {SOL_SOCKET, SO_RXQ_OVFL, 1},
    {IPPROTO_IP, IP_RECVTTL, 1},
    {IPPROTO_IP, IP_RECVTOS, 1},
};

void toggler(Stream &s, unsigned seed) {
  std::mt19937 rng(seed);
  constexpr int kLimits[] = {1, 2, 4, 10, 64};
  while (!s.stop.load(std::memory_order_relaxed)) {
    switch (rng() % 4) {
    case 0:
    case 1:
      veskSetCoalescing(s.rx, static_cast<int>(rng() % 2));
      break;
    case 2:
      veskSetSegmentation(s.senders[rng() % kSenders], kLimits[rng() % 5]);
      break;
    default: {
      const ReceiveOption &o =
          kReceiveOptions[rng() % std::size(kReceiveOptions)];
      int value = rng() % 2 == 0 ? o.on : 0;
      ::setsockopt(s.rx, o.level, o.name, &value, sizeof value);
      break;
    }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
  }
}

// ---------------------------------------------------------------------------
// Replies while endpoints are closed and reopened
// ---------------------------------------------------------------------------

// An answering endpoint. A receive on it and its close never overlap (a
// receive on a number that is being closed may read from whatever takes
// the number next, which no library can tell apart); replies to what it
// received may be in flight when it closes.
struct Replier {
  std::mutex use;
  int sd = -1; // under `use`
  std::atomic<int> port{0};
};

struct Replies {
  std::array<Replier, kRepliers> slots;
  std::atomic<long> answered{0};
  std::atomic<long> reopened{0};
  std::atomic<bool> stop{false};
  Violations *violations = nullptr;
  int listener = -1; // TCP, for the connections that take numbers
};

void server(Replies &r, unsigned seed) {
  std::mt19937 rng(seed);
  while (!r.stop.load(std::memory_order_relaxed)) {
    Replier &slot = r.slots[rng() % kRepliers];
    VeskPkt p = nullptr;
    {
      std::lock_guard<std::mutex> lock(slot.use);
      if (slot.sd >= 0)
        p = veskRecv(slot.sd, 2);
    }
    if (p == nullptr)
      continue;
    // The endpoint may be closed now, its number taken by another socket:
    // the reply goes back the way the request came, or nowhere.
    // Widen the window between the reply's check and its send, where the
    // interposer can.
    if (vt::available(vt::Call::sendmsg) && rng() % 4 == 0)
      vt::beforeNextSend(
          [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    const int len = veskPktLen(p);
    if (len > 0 && len <= VESK_PAYLOAD_MAX)
      veskReturnPacket(p, len);
    veskFreePacket(p);
  }
}

// A socket that took a closed endpoint's number, kept a while: nothing may
// come through it.
struct Taker {
  int fd = -1;
  int accepted = -1; // the other end of a TCP taker
  Clock::time_point until;
};

void dropTaker(Replies &r, Taker &t) {
  if (t.accepted >= 0) {
    pollfd pfd{t.accepted, POLLIN, 0};
    char byte;
    if (::poll(&pfd, 1, 0) == 1 &&
        ::recv(t.accepted, &byte, 1, MSG_DONTWAIT) == 1)
      r.violations->add("a reply went down a TCP connection on number " +
                        std::to_string(t.fd));
    ::close(t.accepted);
  }
  ::close(t.fd);
}

Taker makeTaker(Replies &r, bool tcp) {
  Taker t;
  t.until = Clock::now() + std::chrono::microseconds(500);
  if (!tcp) {
    // Associated with itself, so that it takes no request even on the port
    // the closed endpoint had: a receive through it would get a datagram
    // for a descriptor the library did not make, which is answered through
    // whatever holds the number at the time.
    t.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (t.fd >= 0 &&
        ::bind(t.fd, reinterpret_cast<sockaddr *>(&self), sizeof self) == 0) {
      self.sin_port = htons(static_cast<uint16_t>(reliability::portOf(t.fd)));
      ::connect(t.fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
    }
    return t;
  }
  t.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(static_cast<uint16_t>(reliability::portOf(r.listener)));
  if (t.fd >= 0 &&
      ::connect(t.fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0)
    t.accepted = ::accept(r.listener, nullptr, nullptr);
  return t;
}

// Closes an answering endpoint, lets a UDP or TCP socket take its number
// for a moment, and opens a new endpoint in its place.
void closer(Replies &r, unsigned seed) {
  std::mt19937 rng(seed);
  std::deque<Taker> takers;
  while (!r.stop.load(std::memory_order_relaxed)) {
    Replier &slot = r.slots[rng() % kRepliers];
    {
      std::lock_guard<std::mutex> lock(slot.use);
      slot.port.store(0);
      if (slot.sd >= 0)
        veskClose(std::exchange(slot.sd, -1));
      if (rng() % 2 == 0 && takers.size() < 2)
        takers.push_back(makeTaker(r, rng() % 2 == 0));
      slot.sd = rng() % 4 == 0 ? veskSocketShared(0) : veskSocket(0);
      if (slot.sd >= 0) {
        slot.port.store(veskLocalPort(slot.sd));
        r.reopened.fetch_add(1, std::memory_order_relaxed);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
    while (!takers.empty() && takers.front().until <= Clock::now()) {
      dropTaker(r, takers.front());
      takers.pop_front();
    }
  }
  for (Taker &t : takers)
    dropTaker(r, t);
  for (Replier &slot : r.slots) {
    std::lock_guard<std::mutex> lock(slot.use);
    if (slot.sd >= 0)
      veskClose(std::exchange(slot.sd, -1));
  }
}

// Sends requests naming the port they go to, and checks that every reply
// comes from that port.
void client(Replies &r, unsigned seed) {
  std::mt19937 rng(seed);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self);
  auto drain = [&r, fd] {
    char buf[2048];
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0,
                             reinterpret_cast<sockaddr *>(&from), &fromLen);
      if (n < 0)
        return;
      uint16_t to = 0;
      if (n != 12 || std::memcmp(buf, "REQ:", 4) != 0) {
        r.violations->add("a reply of " + std::to_string(n) +
                          " bytes that no request had");
        continue;
      }
      std::memcpy(&to, buf + 4, sizeof to);
      if (ntohs(from.sin_port) != to)
        r.violations->add("the reply to a request to port " +
                          std::to_string(to) + " came from port " +
                          std::to_string(ntohs(from.sin_port)));
      r.answered.fetch_add(1, std::memory_order_relaxed);
    }
  };
  while (!r.stop.load(std::memory_order_relaxed)) {
    const int port = r.slots[rng() % kRepliers].port.load();
    if (port > 0) {
      char req[12] = {'R', 'E', 'Q', ':'};
      const auto to = static_cast<uint16_t>(port);
      std::memcpy(req + 4, &to, sizeof to);
      const uint32_t nonce = static_cast<uint32_t>(rng());
      std::memcpy(req + 8, &nonce, sizeof nonce);
      sockaddr_in at = self;
      at.sin_port = htons(to);
      ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&at),
               sizeof at);
    }
    drain();
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
  }
  std::this_thread::sleep_for(50ms);
  drain();
  ::close(fd);
}

int tcpListener() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      (::bind(fd, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
       ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Stress, FastPathsKeepEveryPromiseUnderRandomLoad) {
  const auto runFor = stressTime();
  Violations violations;
  auto stream = std::make_unique<Stream>();
  stream->violations = &violations;
  stream->rx = veskSocket(0);
  ASSERT_GE(stream->rx, 0);
  reliability::enlargeReceiveBuffer(stream->rx, 4 << 20);
  for (int i = 0; i < kSenders; ++i) {
    const int sd = veskSocket(0);
    ASSERT_GE(sd, 0);
    stream->senders[static_cast<std::size_t>(i)] = sd;
    stream->ports[static_cast<std::size_t>(i)] = veskLocalPort(sd);
    ASSERT_EQ(
        veskConnect(sd, htonl(INADDR_LOOPBACK), veskLocalPort(stream->rx)), 0);
  }
  Replies replies;
  replies.violations = &violations;
  replies.listener = tcpListener();
  ASSERT_GE(replies.listener, 0);
  for (Replier &slot : replies.slots) {
    slot.sd = veskSocket(0);
    ASSERT_GE(slot.sd, 0);
    slot.port = veskLocalPort(slot.sd);
  }

  const unsigned seed = std::random_device{}();
  std::printf("stress: seed %u, %lld s\n", seed,
              static_cast<long long>(runFor.count()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i)
    threads.emplace_back(receiver, std::ref(*stream), i, seed + 1 + i);
  for (int i = 0; i < kSenders; ++i)
    threads.emplace_back(sender, std::ref(*stream), i, seed + 11 + i);
  threads.emplace_back(toggler, std::ref(*stream), seed + 21);
  for (int i = 0; i < kServers; ++i)
    threads.emplace_back(server, std::ref(replies), seed + 31 + i);
  std::thread closing(closer, std::ref(replies), seed + 41);
  std::thread asking(client, std::ref(replies), seed + 51);

  // The interposer's logs grow with every send; clear them now and then.
  const auto start = Clock::now();
  const auto end = start + runFor;
  while (Clock::now() < end && violations.count() == 0) {
    std::this_thread::sleep_for(100ms);
    vt::reset();
  }
  replies.stop = true;
  closing.join();
  asking.join();
  stream->stop = true;
  for (std::thread &t : threads)
    t.join();
  vt::reset();
  const double ran =
      std::chrono::duration<double>(Clock::now() - start).count();

  for (int sd : stream->senders)
    veskClose(sd);
  veskClose(stream->rx);
  ::close(replies.listener);

  std::printf("stress: %.1f s: %ld of %ld datagrams received, %ld replies, "
              "%ld endpoints reopened\n",
              ran, stream->received.load(), stream->sent.load(),
              replies.answered.load(), replies.reopened.load());
  EXPECT_EQ(violations.count(), 0) << violations.first();
  EXPECT_GT(stream->received.load(), 0) << "nothing was received";
  EXPECT_GT(replies.answered.load(), 0) << "no reply came";
}

} // namespace
