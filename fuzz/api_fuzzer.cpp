// SPDX-License-Identifier: MIT
// API fuzzer: turns its input into a bounded sequence of library calls with
// arbitrary arguments and checks, after every call, a model of what the
// process must hold: the endpoints it opened (as open descriptors) and the
// packets it holds references on (as live library heap blocks).
//
// Descriptors are drawn from the model's endpoints and from numbers inside
// and outside 0..19 and FD_SETSIZE; lengths from -2 to 70,000; time-outs
// from -5 to 5 ms; destinations on loopback, in 239.x and 255.255.255.255;
// packets from the held ones and null. The model also knows why a receive
// returned null (errno) and that an endpoint keeps the port it was bound to
// (veskLocalPort), through every connect.
//
// Nothing it sends may leave the machine. It runs in a network namespace of
// its own: CI starts it under `unshare -n`, and when it finds more than the
// loopback interface it makes one itself (as root). Where neither is
// possible it stays on 127.0.0.0/8 and leaves out every call that could put
// a datagram or a membership report on a real interface.
#include "vesk.h"

// Descriptor counting shared with the reliability tests; it uses no test
// framework and no interposer, so every build of the fuzzer can take it.
#include "../tests/reliability/reliability_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_FUZZ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_FUZZ_SANITIZED 1
#endif

#if defined(VESK_FUZZ_SANITIZED)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*)(const volatile void *, std::size_t),
    void (*)(const volatile void *));
#else
#include "interpose.h"
#endif

namespace {

[[noreturn]] void violated(const char *what, long got, long want) {
  std::fprintf(stderr, "api fuzzer: model violated: %s (got %ld, want %ld)\n",
               what, got, want);
  std::abort();
}

void check(bool ok, const char *what, long got = 0, long want = 0) {
  if (!ok)
    violated(what, got, want);
}

// ---------------------------------------------------------------------------
// Live packets
// ---------------------------------------------------------------------------

#if defined(VESK_FUZZ_SANITIZED)
// The sanitizer's allocator hooks see every block; the library's packets
// are the blocks of the packet size, learnt from one allocation at start.
// Blocks of that size made by anything else inside a call are freed within
// it, so between calls the count is the library's packets.
std::atomic<std::size_t> packetBlockSize{0};
std::atomic<std::size_t> lastBlockSize{0};
std::atomic<long> liveSized{0};
constexpr std::size_t kSlots = 4096;
std::atomic<const volatile void *> slots[kSlots];

std::size_t slotOf(const volatile void *p) {
  return (reinterpret_cast<std::uintptr_t>(p) >> 4) % kSlots;
}

void onMalloc(const volatile void *p, std::size_t size) {
  lastBlockSize.store(size, std::memory_order_relaxed);
  if (size != packetBlockSize.load(std::memory_order_relaxed) || p == nullptr)
    return;
  for (std::size_t i = slotOf(p), n = 0; n < kSlots;
       ++n, i = (i + 1) % kSlots) {
    const volatile void *empty = nullptr;
    if (slots[i].compare_exchange_strong(empty, p)) {
      liveSized.fetch_add(1);
      return;
    }
  }
}

void onFree(const volatile void *p) {
  if (p == nullptr || packetBlockSize.load(std::memory_order_relaxed) == 0)
    return;
  for (std::size_t i = slotOf(p), n = 0; n < kSlots;
       ++n, i = (i + 1) % kSlots) {
    const volatile void *mine = p;
    if (slots[i].compare_exchange_strong(mine, nullptr)) {
      liveSized.fetch_sub(1);
      return;
    }
  }
}

void startCountingPackets() {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  VeskPkt probe = veskAllocPacket();
  packetBlockSize = lastBlockSize.load();
  veskFreePacket(probe);
}

long livePackets() { return liveSized.load(); }
#else
void startCountingPackets() {}
long livePackets() { return vt::libraryLiveBlocks(); }
#endif

// ---------------------------------------------------------------------------
// The process's view: descriptors and the network
// ---------------------------------------------------------------------------

using reliability::openDescriptorCount;

bool onlyLoopbackInterface() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  bool only = true;
  for (ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next)
    if (std::strcmp(ifa->ifa_name, "lo") != 0)
      only = false;
  ::freeifaddrs(list);
  return only;
}

void bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP) == 0) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ::ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  ::close(fd);
}

// True when no datagram can leave the machine: only loopback exists here.
bool isolateNetwork() {
  if (!onlyLoopbackInterface() && ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "api fuzzer: no network namespace of its own (needs root); "
                 "staying on 127.0.0.0/8 without group or broadcast calls\n");
    return false;
  }
  bringLoopbackUp();
  return onlyLoopbackInterface();
}

bool isolated = false;

bool isLoopback(uint32_t addr_nbo) { return (ntohl(addr_nbo) >> 24) == 127; }

// ---------------------------------------------------------------------------
// Input decoding
// ---------------------------------------------------------------------------

class Input {
public:
  Input(const uint8_t *data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  uint8_t byte() { return empty() ? 0 : *p_++; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16() | u16() << 16); }
  template <typename T, std::size_t N> T oneOf(const T (&choices)[N]) {
    return choices[byte() % N];
  }

private:
  const uint8_t *p_;
  const uint8_t *end_;
};

constexpr int kMaxCalls = 64;
constexpr std::size_t kMaxEndpoints = 12;
constexpr std::size_t kMaxPackets = 32;
constexpr int kMaxRefs = 8;
constexpr int kMaxDatagram = 70000;
// Ports the fuzzer's own endpoints bind, so that they can reach each other.
constexpr int kPorts[] = {47001, 47002, 47003, 47004};

// Every datagram the fuzzer sends carries this pattern for its length, so a
// received payload can be checked whatever path it took.
unsigned char patternByte(int i, int len) {
  return static_cast<unsigned char>((i * 31 + len * 7 + 5) & 0xFF);
}

void fillPattern(void *buf, int len, int capacity) {
  auto *b = static_cast<unsigned char *>(buf);
  for (int i = 0; i < std::min(len, capacity); ++i)
    b[i] = patternByte(i, len);
}

unsigned char sendBuffer[kMaxDatagram];

struct Endpoint {
  int sd;
  bool mayReachOutside; // once a non-loopback destination was given
  int port;             // veskLocalPort after creation
  // Coalescing was turned on once: the endpoint holds its buffer for kept
  // datagrams (one library block) until veskClose.
  bool keepsDatagrams = false;
  bool coalescing = false;
  // The error queue was turned on once: the endpoint holds its store of
  // kept errors (one library block) until veskClose.
  bool keepsErrors = false;
};

struct Held {
  VeskPkt p;
  int refs;
  int len; // veskPktLen at receipt; -1 for an allocated packet
};

class Session {
public:
  Session() {
    endpoints_.reserve(kMaxEndpoints + 8);
    held_.reserve(kMaxPackets + 1);
    baseDescriptors_ = openDescriptorCount();
    basePackets_ = livePackets();
  }

  void run(Input &in) {
    for (int call = 0; call < kMaxCalls && !in.empty(); ++call) {
      step(in);
      checkModel();
    }
    finish();
  }

private:
  void step(Input &in) {
    switch (in.byte() % 16) {
    case 0:
      doSocket(in);
      break;
    case 1:
      doClose(in);
      break;
    case 2:
      doAlloc();
      break;
    case 3:
      doRef(in);
      break;
    case 4:
      doFree(in);
      break;
    case 5:
      doSend(in);
      break;
    case 6:
      doSendPkt(in);
      break;
    case 7:
      doSendPktTo(in);
      break;
    case 8:
    case 9:
      doRecv(in);
      break;
    case 10:
      doReturn(in);
      break;
    case 11:
      doConnect(in);
      break;
    case 12:
      doSetIfMcastInp(in);
      break;
    case 13:
      doMembership(in);
      break;
    case 14:
      doSetIfMcastOut(in);
      break;
    default:
      doOccasional(in);
      break;
    }
  }

  // The batch road and the buffer send share the last slot with the
  // inspection, which keeps most of it.
  void doOccasional(Input &in) {
    switch (in.byte() % 6) {
    case 0:
      doRecvBatch(in);
      break;
    case 1:
      doSendBatch(in);
      break;
    case 2:
      doSendTo(in);
      break;
    case 3:
      doSetCoalescing(in);
      break;
    case 4:
      doNetworkFacts(in);
      break;
    default:
      doInspect(in);
      break;
    }
  }

  // --- argument choices ---

  Endpoint *endpointFor(int sd) {
    for (Endpoint &e : endpoints_)
      if (e.sd == sd)
        return &e;
    return nullptr;
  }

  // A descriptor: one of ours most of the time, else a number inside or
  // outside the table and the descriptor set.
  int descriptor(Input &in) {
    uint8_t k = in.byte();
    if (k < 160 && !endpoints_.empty())
      return endpoints_[k % endpoints_.size()].sd;
    static const int odd[] = {-1,
                              -5,
                              INT_MIN,
                              0,
                              2,
                              19,
                              VESK_MAX_SD,
                              VESK_MAX_SD + 1,
                              FD_SETSIZE - 1,
                              FD_SETSIZE,
                              FD_SETSIZE + 7,
                              INT_MAX};
    if (k < 240)
      return odd[k % std::size(odd)];
    return static_cast<int16_t>(in.u16());
  }

  int length(Input &in) {
    static const int lens[] = {-2,   -1,   0,    1,     16,    1471,
                               1472, 1473, 2000, 65507, 65508, kMaxDatagram};
    uint8_t k = in.byte();
    if (k < 200)
      return lens[k % std::size(lens)];
    return static_cast<int>(in.u32() % (kMaxDatagram + 3)) - 2;
  }

  int port(Input &in) {
    uint8_t k = in.byte();
    if (k < 200)
      return kPorts[k % std::size(kPorts)];
    if (k < 220)
      return 0;
    return static_cast<int>(in.u32()); // only its low 16 bits count
  }

  uint32_t destination(Input &in) {
    static const char *const dests[] = {
        "127.0.0.1", "127.0.0.1",   "127.0.0.1", "127.1.2.3",
        "239.1.2.3", "239.255.0.1", "224.0.0.1", "255.255.255.255",
        "0.0.0.0",   "198.18.0.1"};
    uint8_t k = in.byte();
    if (k < 240)
      return inet_addr(dests[k % std::size(dests)]);
    return in.u32();
  }

  Held *packet(Input &in) {
    if (held_.empty())
      return nullptr;
    return &held_[in.byte() % held_.size()];
  }

  // For the calls that give a reference back: sometimes null (an unchecked
  // failed veskAllocPacket), which they must refuse without reading it.
  Held *packetOrNull(Input &in, bool &useNull) {
    Held *h = packet(in);
    useNull = h == nullptr || in.byte() % 8 == 0;
    return useNull ? nullptr : h;
  }

  void dropReference(Held *h) {
    if (--h->refs == 0)
      held_.erase(held_.begin() + (h - held_.data()));
  }

  // --- calls ---

  void doSocket(Input &in) {
    if (endpoints_.size() >= kMaxEndpoints)
      return;
    int r = veskSocket(port(in));
    if (r >= 0) {
      check(r < VESK_MAX_SD, "descriptor from veskSocket below 20", r,
            VESK_MAX_SD);
      check(endpointFor(r) == nullptr, "veskSocket returned a held number", r);
      int bound = veskLocalPort(r);
      check(bound > 0, "veskLocalPort of a new endpoint", bound, 1);
      endpoints_.push_back({r, false, bound, false, false});
    }
  }

  void doClose(Input &in) {
    int sd = descriptor(in);
    Endpoint *e = endpointFor(sd);
    if (e == nullptr && ::fcntl(sd, F_GETFD) != -1)
      return; // open, but not ours: leave it alone
    int r = veskClose(sd);
    if (e != nullptr) {
      check(r == 0, "veskClose of an endpoint", r, 0);
      endpoints_.erase(endpoints_.begin() + (e - endpoints_.data()));
    } else {
      check(r == -EBADF, "veskClose of a closed number", r, -EBADF);
    }
  }

  void doAlloc() {
    if (held_.size() >= kMaxPackets)
      return;
    VeskPkt p = veskAllocPacket();
    check(p != nullptr, "veskAllocPacket");
    check(reinterpret_cast<std::uintptr_t>(p) % 16 == 12,
          "packet placed 12 past a 16-byte boundary",
          static_cast<long>(reinterpret_cast<std::uintptr_t>(p) % 16), 12);
    check(veskBufPtr(p) == p, "veskBufPtr is the handle");
    check(veskPktLen(p) == -1, "veskPktLen of an allocated packet",
          veskPktLen(p), -1);
    held_.push_back({p, 1, -1});
  }

  void doRef(Input &in) {
    Held *h = packet(in);
    if (h == nullptr) {
      veskRefPacket(nullptr); // ignored
      return;
    }
    if (h->refs >= kMaxRefs)
      return;
    veskRefPacket(h->p);
    ++h->refs;
  }

  void doFree(Input &in) {
    Held *h = packet(in);
    if (h == nullptr || in.byte() % 8 == 0) {
      veskFreePacket(nullptr);
      return;
    }
    veskFreePacket(h->p);
    dropReference(h);
  }

  // Whether a send on `sd` to its default destination stays on loopback.
  bool defaultSendIsSafe(int sd) {
    if (isolated)
      return true;
    Endpoint *e = endpointFor(sd);
    return e == nullptr || !e->mayReachOutside;
  }

  void expectSendResult(int r, int len, const char *what) {
    if (r >= 0)
      check(r == len, what, r, len);
  }

  void doSend(Input &in) {
    int sd = descriptor(in);
    int len = length(in);
    if (!defaultSendIsSafe(sd))
      return;
    fillPattern(sendBuffer, len, kMaxDatagram);
    int r = veskSend(sd, sendBuffer, len);
    if (len < 0)
      check(r == -EINVAL, "veskSend of a negative length", r, -EINVAL);
    else if (sd < 0 || sd >= VESK_MAX_SD)
      check(r == -EBADF, "veskSend outside the table", r, -EBADF);
    expectSendResult(r, len, "veskSend sends all or fails");
  }

  // The result a packet send must give before any system call; a negative
  // length is refused by every call that takes one.
  static int packetLengthError(int sd, int len) {
    if (len < 0)
      return -EINVAL;
    if (len > VESK_PAYLOAD_MAX)
      return -EMSGSIZE;
    (void)sd;
    return 0;
  }

  void doSendPkt(Input &in) {
    int sd = descriptor(in);
    bool useNull = false;
    Held *h = packetOrNull(in, useNull);
    int len = length(in);
    if (!defaultSendIsSafe(sd))
      return;
    if (useNull) {
      int r = veskSendPkt(sd, nullptr, len);
      check(r == -EINVAL, "veskSendPkt of a null packet", r, -EINVAL);
      return;
    }
    fillPattern(h->p, len, VESK_PAYLOAD_MAX);
    int r = veskSendPkt(sd, h->p, len);
    if (int bad = packetLengthError(sd, len); bad != 0)
      check(r == bad, "veskSendPkt length refusal", r, bad);
    else if (sd < 0 || sd >= VESK_MAX_SD)
      check(r == -EBADF, "veskSendPkt outside the table", r, -EBADF);
    expectSendResult(r, len, "veskSendPkt sends all or fails");
    dropReference(h);
  }

  void doSendPktTo(Input &in) {
    int sd = descriptor(in);
    bool useNull = false;
    Held *h = packetOrNull(in, useNull);
    int len = length(in);
    uint32_t to = destination(in);
    int p = port(in);
    if (!isolated && !isLoopback(to))
      return;
    if (useNull) {
      int r = veskSendPktTo(sd, nullptr, len, to, p);
      check(r == -EINVAL, "veskSendPktTo of a null packet", r, -EINVAL);
      return;
    }
    fillPattern(h->p, len, VESK_PAYLOAD_MAX);
    int r = veskSendPktTo(sd, h->p, len, to, p);
    if (int bad = packetLengthError(sd, len); bad != 0)
      check(r == bad, "veskSendPktTo length refusal", r, bad);
    expectSendResult(r, len, "veskSendPktTo sends all or fails");
    dropReference(h);
  }

  void doRecv(Input &in) {
    int sd = descriptor(in);
    // -5 to 5 ms; waits that run out cost the whole time-out, so most are
    // polls or refused outright, and a few really wait.
    uint8_t t = in.byte();
    int timeout = t < 180 ? static_cast<int>(t % 6) - 5 : 1 + t % 5;
    uint8_t form = in.byte() % 4;
    uint32_t ip = 0xA5A5A5A5u;
    uint16_t peerPort = 0x5A5A;
    VeskPkt p = nullptr;
    errno = 0;
    switch (form) {
    case 0:
      p = veskRecv(sd, timeout);
      break;
    case 1:
      p = veskRecvFrom(sd, timeout, &ip, nullptr);
      break;
    case 2:
      p = veskRecvFrom(sd, timeout, nullptr, &peerPort);
      break;
    default:
      p = veskRecvFrom(sd, timeout, &ip, &peerPort);
      break;
    }
    if (p == nullptr) {
      int err = errno;
      check(ip == 0xA5A5A5A5u && peerPort == 0x5A5A,
            "a receive without a packet wrote its out-parameters");
      checkNullReceiveErrno(sd, timeout, err);
      return;
    }
    check(endpointFor(sd) != nullptr, "packet from a descriptor not ours", sd);
    check(timeout >= 0, "packet despite a negative time-out", timeout, 0);
    int len = veskPktLen(p);
    check(len >= 0 && len <= kMaxDatagram, "veskPktLen of a received packet",
          len);
    const auto *b = static_cast<const unsigned char *>(veskBufPtr(p));
    for (int i = 0; i < std::min(len, VESK_PAYLOAD_MAX); ++i)
      check(b[i] == patternByte(i, len), "received payload", b[i],
            patternByte(i, len));
    if (form == 1 || form == 3)
      check(isLoopback(ip) || ip == 0, "sender address on loopback",
            static_cast<long>(ntohl(ip)));
    if (form >= 2)
      check(peerPort != 0, "sender port reported", peerPort);
    if (held_.size() >= kMaxPackets) {
      veskFreePacket(p);
      return;
    }
    held_.push_back({p, 1, len});
  }

  int batchCount(Input &in) {
    static const int counts[] = {-1, 0, 1, 1, 2, 3, 8, 32, 1024, 1025};
    return counts[in.byte() % std::size(counts)];
  }

  // Up to n distinct held packets from a place the input picks, then nulls
  // where fewer are held (kMaxPackets keeps n within the array). With
  // `mayRepeat`, now and then one place repeats another's packet (a send
  // would fill it twice, for two lengths, so only receives try it).
  std::vector<VeskPkt> batchOf(Input &in, int n, std::vector<Held *> &chosen,
                               bool mayRepeat) {
    std::vector<VeskPkt> pkts;
    std::size_t start = in.byte();
    for (int i = 0; i < n && i < static_cast<int>(kMaxPackets) + 1; ++i) {
      if (static_cast<std::size_t>(i) < held_.size()) {
        Held *h = &held_[(start + static_cast<std::size_t>(i)) % held_.size()];
        chosen.push_back(h);
        pkts.push_back(h->p);
      } else {
        chosen.push_back(nullptr);
        pkts.push_back(nullptr);
      }
    }
    if (mayRepeat && pkts.size() >= 2 && in.byte() % 8 == 0) {
      std::size_t from = in.byte() % pkts.size();
      std::size_t to = in.byte() % pkts.size();
      chosen[to] = chosen[from];
      pkts[to] = pkts[from];
    }
    return pkts;
  }

  // What a batch receive's check of its packets must refuse, in array
  // order: a packet held more than once (-EBUSY), or one already listed
  // (-EINVAL); 0 when every packet is listed once and held alone.
  static int batchHoldError(const std::vector<Held *> &chosen, int n) {
    for (int i = 0; i < n; ++i) {
      Held *h = chosen[static_cast<std::size_t>(i)];
      if (h->refs > 1)
        return -EBUSY;
      for (int k = 0; k < i; ++k)
        if (chosen[static_cast<std::size_t>(k)] == h)
          return -EINVAL;
    }
    return 0;
  }

  void doRecvBatch(Input &in) {
    int sd = descriptor(in);
    uint8_t t = in.byte();
    int timeout = t < 200 ? static_cast<int>(t % 6) - 5 : 1 + t % 3;
    int n = batchCount(in);
    std::vector<Held *> chosen;
    std::vector<VeskPkt> pkts = batchOf(in, n, chosen, true);
    bool nullArray = in.byte() % 16 == 0;
    bool validCount = n >= 1 && n <= 1024;
    // Only counts the model can fill are tried with a real array.
    if (validCount && n > static_cast<int>(pkts.size()))
      return;
    errno = 0;
    int r = veskRecvBatch(sd, timeout, nullArray ? nullptr : pkts.data(), n);
    int err = errno;
    if (nullArray || !validCount) {
      check(r == -EINVAL, "veskRecvBatch count or array refusal", r, -EINVAL);
      return;
    }
    bool anyNull = false;
    for (Held *h : chosen)
      anyNull = anyNull || h == nullptr;
    if (anyNull) {
      check(r == -EINVAL, "veskRecvBatch null packet refusal", r, -EINVAL);
      return;
    }
    if (sd < 0 || sd >= FD_SETSIZE) {
      check(r == -EBADF, "veskRecvBatch outside the set", r, -EBADF);
      return;
    }
    if (int bad = batchHoldError(chosen, n); bad != 0) {
      check(r == bad, "veskRecvBatch of a shared or repeated packet", r, bad);
      return;
    }
    if (timeout < 0) {
      check(r == -EINVAL, "veskRecvBatch with a negative time-out", r, -EINVAL);
      return;
    }
    if (r == 0) {
      check(err == ETIMEDOUT, "errno of a batch time-out", err, ETIMEDOUT);
    }
    check(r <= n, "veskRecvBatch fills at most n", r, n);
    if (r <= 0)
      return;
    check(endpointFor(sd) != nullptr, "batch from a descriptor not ours", sd);
    for (int i = 0; i < n; ++i) {
      Held *h = chosen[static_cast<std::size_t>(i)];
      int len = veskPktLen(h->p);
      if (i >= r) {
        check(len == h->len, "a packet past the batch's count changed", len,
              h->len);
        continue;
      }
      check(len >= 0 && len <= kMaxDatagram, "veskPktLen of a batch packet",
            len);
      const auto *b = static_cast<const unsigned char *>(veskBufPtr(h->p));
      for (int k = 0; k < std::min(len, VESK_PAYLOAD_MAX); ++k)
        check(b[k] == patternByte(k, len), "batch payload", b[k],
              patternByte(k, len));
      uint32_t ip = 0;
      uint16_t peerPort = 0;
      check(veskPktSender(h->p, &ip, &peerPort) == 0,
            "sender of a batch packet");
      check(isLoopback(ip) || ip == 0, "batch sender on loopback",
            static_cast<long>(ntohl(ip)));
      h->len = len;
    }
  }

  void doSendBatch(Input &in) {
    int sd = descriptor(in);
    int n = batchCount(in);
    std::vector<Held *> chosen;
    std::vector<VeskPkt> pkts = batchOf(in, n, chosen, false);
    // Often one length for all, the last perhaps shorter: stretches that
    // go out segmented (and arrive coalesced on a coalescing endpoint).
    std::vector<int> lens;
    const bool stretch = in.byte() % 2 == 0;
    for (std::size_t i = 0; i < pkts.size(); ++i)
      lens.push_back(stretch && i > 0 ? lens[0] : length(in));
    if (stretch && lens.size() > 1 && in.byte() % 2 == 0)
      lens.back() = std::max(1, lens[0] / 3);
    bool validCount = n >= 1 && n <= 1024;
    if ((validCount && n > static_cast<int>(pkts.size())) ||
        !defaultSendIsSafe(sd))
      return;
    int expected = 0;
    if (!validCount)
      expected = -EINVAL;
    for (std::size_t i = 0; expected == 0 && i < pkts.size(); ++i) {
      if (pkts[i] == nullptr)
        expected = -EINVAL;
      else if (int bad = packetLengthError(sd, lens[i]); bad != 0)
        expected = bad;
      else
        fillPattern(pkts[i], lens[i], VESK_PAYLOAD_MAX);
    }
    if (expected == 0 && (sd < 0 || sd >= VESK_MAX_SD))
      expected = -EBADF;
    int r =
        veskSendBatch(sd, validCount ? pkts.data() : nullptr, lens.data(), n);
    if (expected != 0)
      check(r == expected, "veskSendBatch refusal", r, expected);
    check(r <= n, "veskSendBatch sends at most n", r, n);
  }

  // Coalescing on or off: 0 on the model's endpoints (or ENOPROTOOPT from
  // a kernel without it), -EBADF on every other number. The first success
  // of turning it on makes the endpoint's buffer, which stays until close.
  void doSetCoalescing(Input &in) {
    int sd = descriptor(in);
    const bool on = in.byte() % 4 != 0;
    int r = veskSetCoalescing(sd, on ? 1 : 0);
    Endpoint *e = endpointFor(sd);
    const int pending = veskPending(sd);
    if (e == nullptr) {
      check(r == -EBADF, "veskSetCoalescing on a number not ours", r, -EBADF);
      check(pending == 0 || pending == -EBADF,
            "veskPending on a number not ours", pending, -EBADF);
      return;
    }
    check(pending >= 0 && (pending == 0 || e->keepsDatagrams),
          "veskPending on an endpoint", pending, 0);
    check(r == 0 || r == -ENOPROTOOPT, "veskSetCoalescing on an endpoint", r,
          0);
    if (r != 0)
      return;
    e->coalescing = on;
    e->keepsDatagrams = e->keepsDatagrams || on;
  }

  // The calls of what the network says: receive facts, the error queue,
  // TOS, don't-fragment, path MTU and drops, with arguments in and out of
  // range, on every kind of number; and the facts of a held packet.
  void doNetworkFacts(Input &in) {
    int sd = descriptor(in);
    Endpoint *e = endpointFor(sd);
    const uint8_t what = in.byte();
    const int value = static_cast<int>(in.byte()) - 8;
    switch (what % 7) {
    case 0: {
      const int flags = value % 20;
      int r = veskSetRecvInfo(sd, flags);
      if (flags < 0 || flags > 15)
        check(r == -EINVAL, "veskSetRecvInfo unknown bits", r, -EINVAL);
      else if (e == nullptr)
        check(r == -EBADF, "veskSetRecvInfo on a number not ours", r, -EBADF);
      else
        check(r == 0, "veskSetRecvInfo on an endpoint", r, 0);
      if (r == 0 && (flags & VESK_INFO_ERRORS) != 0)
        e->keepsErrors = true;
      break;
    }
    case 1: {
      VeskError err;
      std::memset(&err, 0x5A, sizeof err);
      const bool none = value % 5 == 0;
      int r = veskRecvError(sd, none ? nullptr : &err);
      if (none)
        check(r == -EINVAL, "veskRecvError without a record", r, -EINVAL);
      else if (sd < 0)
        check(r == -EBADF, "veskRecvError on a negative number", r, -EBADF);
      else if (e != nullptr)
        check(r == 0 || r == 1, "veskRecvError on an endpoint", r, 0);
      if (r == 1) {
        check(err.error > 0 && err.error < 4096, "an errno number", err.error);
        for (uint32_t word : err.reserved)
          check(word == 0, "reserved words zero", static_cast<long>(word));
      }
      break;
    }
    case 2: {
      const int tos = value - 2; // -10 .. 245, and 256 below
      const int asked = what % 2 == 0 ? tos : 256;
      int r = veskSetTos(sd, asked);
      if (asked < 0 || asked > 255)
        check(r == -EINVAL, "veskSetTos out of range", r, -EINVAL);
      else if (e != nullptr)
        check(r == 0, "veskSetTos on an endpoint", r, 0);
      break;
    }
    case 3: {
      int r = veskPathMtu(sd);
      check(r != 0, "veskPathMtu is an MTU or an error", r);
      break;
    }
    case 4: {
      int r = veskSetDontFragment(sd, value % 2);
      if (e != nullptr)
        check(r == 0, "veskSetDontFragment on an endpoint", r, 0);
      break;
    }
    case 5: {
      uint64_t count = 0;
      const bool none = value % 4 == 0;
      int r = veskDrops(sd, none ? nullptr : &count);
      if (none)
        check(r == -EINVAL, "veskDrops without a count", r, -EINVAL);
      else if (e != nullptr)
        check(r == 0, "veskDrops on an endpoint", r, 0);
      break;
    }
    default: {
      Held *h = packet(in);
      VeskPkt p = h == nullptr ? nullptr : h->p;
      timespec ts{-7, -7};
      int t = veskPktTime(p, &ts);
      check(t == -1 || (t == 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000),
            "veskPktTime", t);
      if (t == -1)
        check(ts.tv_sec == -7, "veskPktTime without a time writes none");
      const int tos = veskPktTos(p);
      const int ttl = veskPktTtl(p);
      check(tos >= -1 && tos <= 255, "veskPktTos in range", tos);
      check(ttl >= -1 && ttl <= 255, "veskPktTtl in range", ttl);
      if (h == nullptr || h->len < 0)
        check(t == -1 && tos == -1 && ttl == -1,
              "a packet never received recorded nothing", tos, -1);
      break;
    }
    }
  }

  void doSendTo(Input &in) {
    int sd = descriptor(in);
    int len = length(in);
    uint32_t to = destination(in);
    int p = port(in);
    bool nullBuffer = in.byte() % 8 == 0;
    if (!isolated && !isLoopback(to))
      return;
    if (!nullBuffer)
      fillPattern(sendBuffer, len, kMaxDatagram);
    int r = veskSendTo(sd, nullBuffer ? nullptr : sendBuffer, len, to, p);
    if (len < 0 || (nullBuffer && len > 0))
      check(r == -EINVAL, "veskSendTo refusal", r, -EINVAL);
    expectSendResult(r, len, "veskSendTo sends all or fails");
  }

  // Why a receive gave null: the descriptor is outside the set, the time-out
  // is negative, or nothing came in time on an endpoint of ours (or a
  // refusal was pending on one connected to a closed loopback port). No
  // allocation fails here and no other thread takes a datagram.
  // libFuzzer's own timer signal can interrupt any wait (EINTR).
  void checkNullReceiveErrno(int sd, int timeout, int err) {
    if (sd < 0 || sd >= FD_SETSIZE) {
      check(err == EBADF, "errno of a receive outside the set", err, EBADF);
      return;
    }
    if (timeout < 0) {
      check(err == EINVAL, "errno of a negative time-out", err, EINVAL);
      return;
    }
    if (endpointFor(sd) != nullptr) {
      check(err == ETIMEDOUT || err == ECONNREFUSED || err == EINTR,
            "errno of a null receive on an endpoint", err, ETIMEDOUT);
      return;
    }
    if (::fcntl(sd, F_GETFD) == -1) {
      // select refuses a closed number within the process's descriptor
      // table but ignores one beyond it, and then simply times out.
      check(err == EBADF || err == ETIMEDOUT || err == EINTR,
            "errno of a receive on a closed number", err, EBADF);
      return;
    }
    check(err != 0, "a null receive left errno 0", err, 1);
  }

  void doReturn(Input &in) {
    Held *h = packet(in);
    int len = length(in);
    if (h == nullptr) {
      veskReturnPacket(nullptr, len); // ignored, nothing sent
      return;
    }
    // A received packet goes back to a loopback sender; an allocated one
    // names no endpoint (-1) and cannot be sent at all.
    fillPattern(h->p, len, VESK_PAYLOAD_MAX);
    veskReturnPacket(h->p, len);
  }

  void doConnect(Input &in) {
    int sd = descriptor(in);
    uint32_t to = destination(in);
    int p = port(in);
    Endpoint *e = endpointFor(sd);
    if (e != nullptr && !isLoopback(to))
      e->mayReachOutside = true;
    int r = veskConnect(sd, to, p);
    if (sd < 0 || sd >= VESK_MAX_SD)
      check(r == -EBADF, "veskConnect outside the table", r, -EBADF);
    check(r <= 0, "veskConnect gives 0 or an error", r, 0);
    if (e == nullptr)
      return;
    // A connect, unicast or group, keeps the endpoint's port; one that
    // failed has said so, and the port is then what the system left.
    int now = veskLocalPort(sd);
    if (r == 0)
      check(now == e->port, "the port after a connect", now, e->port);
    else
      e->port = now;
  }

  void doSetIfMcastInp(Input &in) {
    static const char *const addrs[] = {"0.0.0.0", "127.0.0.1", "198.18.0.1"};
    uint8_t k = in.byte();
    mcastIf_ = k < 240 ? inet_addr(addrs[k % std::size(addrs)]) : in.u32();
    veskSetIfMcastInp(mcastIf_);
  }

  void doMembership(Input &in) {
    int sd = descriptor(in);
    uint32_t group = destination(in);
    bool join = in.byte() % 2 == 0;
    // Outside a namespace of its own a membership report may only go out
    // on loopback, or not at all (a descriptor that is not a socket).
    if (!isolated && endpointFor(sd) != nullptr &&
        mcastIf_ != htonl(INADDR_LOOPBACK))
      return;
    int r = join ? veskJoinMcast(sd, group) : veskLeaveMcast(sd, group);
    check(r <= 0, "membership change gives 0 or an error", r, 0);
    if (endpointFor(sd) == nullptr && r == 0)
      violated("membership change on a descriptor not ours", sd, -1);
  }

  void doSetIfMcastOut(Input &in) {
    int sd = descriptor(in);
    uint32_t addr = destination(in);
    int r = veskSetIfMcastOut(sd, addr);
    check(r <= 0, "veskSetIfMcastOut gives 0 or an error", r, 0);
  }

  void doInspect(Input &in) {
    int sd = descriptor(in);
    int port = veskLocalPort(sd);
    if (Endpoint *e = endpointFor(sd); e != nullptr)
      check(port == e->port, "veskLocalPort of an endpoint", port, e->port);
    else if (::fcntl(sd, F_GETFD) == -1)
      check(port == -EBADF, "veskLocalPort of a closed number", port, -EBADF);
    Held *h = packet(in);
    if (h == nullptr) {
      check(veskBufPtr(nullptr) == nullptr, "veskBufPtr of null");
      check(veskPktLen(nullptr) == -1, "veskPktLen of null",
            veskPktLen(nullptr), -1);
      return;
    }
    check(veskBufPtr(h->p) == h->p, "veskBufPtr is the handle");
    check(veskPktLen(h->p) == h->len, "veskPktLen unchanged while held",
          veskPktLen(h->p), h->len);
    uint32_t ip = 0x5A5A5A5Au;
    int sender = veskPktSender(h->p, &ip, nullptr);
    if (h->len < 0)
      check(sender == -1 && ip == 0x5A5A5A5Au,
            "veskPktSender of a packet never received", sender, -1);
    else
      check(sender == 0 && (isLoopback(ip) || ip == 0),
            "veskPktSender of a received packet", sender, 0);
  }

  // --- the model ---

  void checkModel() {
    int fds = openDescriptorCount();
    // A coalescing endpoint also holds its wake-up descriptor.
    int wantFds = baseDescriptors_ + static_cast<int>(endpoints_.size()) +
                  static_cast<int>(std::count_if(
                      endpoints_.begin(), endpoints_.end(),
                      [](const Endpoint &e) { return e.keepsDatagrams; }));
    check(fds == wantFds, "open descriptors", fds, wantFds);
    long packets = livePackets() - basePackets_;
    long want = static_cast<long>(held_.size()) + keptBuffers();
    check(packets == want, "live packets and kept-datagram buffers", packets,
          want);
  }

  // The buffers of kept datagrams and the stores of kept errors among the
  // blocks counted: one per endpoint that turned coalescing on and one per
  // endpoint that turned the error queue on, where every library block
  // counts (sanitizer builds count only blocks of the packet's size).
  long keptBuffers() const {
#if defined(VESK_FUZZ_SANITIZED)
    return 0;
#else
    return std::count_if(endpoints_.begin(), endpoints_.end(),
                         [](const Endpoint &e) { return e.keepsDatagrams; }) +
           std::count_if(endpoints_.begin(), endpoints_.end(),
                         [](const Endpoint &e) { return e.keepsErrors; });
#endif
  }

  void finish() {
    for (const Endpoint &e : endpoints_)
      check(veskClose(e.sd) == 0, "veskClose at the end", e.sd);
    endpoints_.clear();
    for (const Held &h : held_)
      for (int i = 0; i < h.refs; ++i)
        veskFreePacket(h.p);
    held_.clear();
    veskSetIfMcastInp(0);
    checkModel();
  }

  std::vector<Endpoint> endpoints_;
  std::vector<Held> held_;
  uint32_t mcastIf_ = 0;
  int baseDescriptors_ = 0;
  long basePackets_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  isolated = isolateNetwork();
  startCountingPackets();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Input in(data, size);
  Session session;
  session.run(in);
  return 0;
}
