// SPDX-License-Identifier: MIT
// libveskBSD: the vesk interface over the BSD socket API of Linux.
//
// All state is static and zero at load: the module mutex, the destination
// table and the multicast interface address. Nothing runs in the background;
// every entry point does its work on the caller's thread.

#include "vesk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

// The error result of every int operation: the negated errno value, or -1
// when errno reads 0. Callers that must release something first pass the
// value they saved right after the failing call.
int errorResult(int err = errno) noexcept { return err != 0 ? -err : -1; }

// One mutex for the whole module: packet reference counts, and connect and
// send on the destination table. Statically initialised, non-recursive.
pthread_mutex_t vesk_Mtx = PTHREAD_MUTEX_INITIALIZER;

class ModuleLock {
public:
  ModuleLock() noexcept { pthread_mutex_lock(&vesk_Mtx); }
  ~ModuleLock() { pthread_mutex_unlock(&vesk_Mtx); }
  ModuleLock(const ModuleLock &) = delete;
  ModuleLock &operator=(const ModuleLock &) = delete;
};

// Owns a descriptor until release(); closes it on every other way out.
class DescriptorOwner {
public:
  explicit DescriptorOwner(int sd) noexcept : sd_(sd) {}
  ~DescriptorOwner() {
    if (sd_ >= 0)
      ::close(sd_);
  }
  DescriptorOwner(const DescriptorOwner &) = delete;
  DescriptorOwner &operator=(const DescriptorOwner &) = delete;
  int get() const noexcept { return sd_; }
  int release() noexcept {
    int sd = sd_;
    sd_ = -1;
    return sd;
  }

private:
  int sd_;
};

sockaddr_in ipv4Address(uint32_t addr_nbo, int port_hbo) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr_nbo;
  sa.sin_port = htons(static_cast<uint16_t>(port_hbo));
  return sa;
}

// ---------------------------------------------------------------------------
// Packet buffers
// ---------------------------------------------------------------------------

// The record sits 12 bytes past a 16-byte boundary so that a 1472-byte
// payload followed by the 16-byte sender address ends on a boundary. That
// placement leaves the pointer field only 4-byte aligned by the type system,
// so it is kept as bytes and copied in and out; every other field is an int
// or 4-aligned, and the record's alignment is 4.
struct VeskBSDPkt {
  char data[VESK_PAYLOAD_MAX];
  sockaddr_in sender;
  int rx_sd;
  unsigned char raw_mem[sizeof(void *)];
  int refcnt;
  int rx_len; // datagram length reported by the receive; -1 if none
};

static_assert(offsetof(VeskBSDPkt, data) == 0, "payload is at the handle");
static_assert(sizeof(sockaddr_in) == 16, "sender is a 16-byte address");
static_assert(alignof(VeskBSDPkt) <= 4,
              "the record is placed 12 past a 16-byte boundary");

// 12 bytes for the offset past the boundary, 15 for rounding up to it.
constexpr std::size_t kPlacementMargin = 27;
constexpr std::size_t kBlockSize = sizeof(VeskBSDPkt) + kPlacementMargin;
constexpr std::uintptr_t kRecordOffset = 12;

VeskBSDPkt *record(VeskPkt p) noexcept { return static_cast<VeskBSDPkt *>(p); }

void *rawMem(const VeskBSDPkt *pkt) noexcept {
  void *mem;
  std::memcpy(&mem, pkt->raw_mem, sizeof mem);
  return mem;
}

VeskBSDPkt *allocPacket() noexcept {
  void *block = std::malloc(kBlockSize);
  if (block == nullptr)
    return nullptr;
  auto start = reinterpret_cast<std::uintptr_t>(block);
  auto at = ((start + 15) & ~std::uintptr_t{15}) + kRecordOffset;
  auto *pkt = reinterpret_cast<VeskBSDPkt *>(at);
  std::memcpy(pkt->raw_mem, &block, sizeof block);
  pkt->rx_sd = -1;
  pkt->refcnt = 1;
  pkt->rx_len = -1;
  return pkt;
}

void freePacket(VeskPkt p) noexcept {
  if (p == nullptr)
    return;
  VeskBSDPkt *pkt = record(p);
  int left;
  {
    ModuleLock lock;
    left = --pkt->refcnt;
  }
  if (left == 0)
    std::free(rawMem(pkt));
}

// ---------------------------------------------------------------------------
// Endpoints and the destination table
// ---------------------------------------------------------------------------

// A remembered broadcast or multicast destination per descriptor; dipaddr 0
// means sends go to the system's association. Both fields are in network
// byte order. They are atomics only so that veskSocket's unlocked clear of a
// reused descriptor's entry is not a data race with a connect or send that
// another thread made on the previous holder of that number.
struct Destination {
  std::atomic<uint32_t> dipaddr;
  std::atomic<uint16_t> dport;
};

Destination sdaux[VESK_MAX_SD];

constexpr char kInternalError[] = "INTERNAL ERROR sd > OPEN_MAX\n";

bool hasTableEntry(int sd) noexcept { return sd >= 0 && sd < VESK_MAX_SD; }

int createEndpoint(int port) noexcept {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return errorResult();
  DescriptorOwner sd(fd);
  if (!hasTableEntry(fd)) {
    ssize_t ignored =
        ::write(STDERR_FILENO, kInternalError, sizeof kInternalError - 1);
    (void)ignored;
    return -1;
  }
  sdaux[fd].dipaddr.store(0, std::memory_order_relaxed);

  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return errorResult();

  sockaddr_in local = ipv4Address(htonl(INADDR_ANY), port);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0)
    return errorResult();
  return sd.release();
}

// ---------------------------------------------------------------------------
// Timed receive and reply
// ---------------------------------------------------------------------------

bool fitsDescriptorSet(int sd) noexcept { return sd >= 0 && sd < FD_SETSIZE; }

bool waitReadable(int sd, int timeout_ms) noexcept {
  // Truncating division: a negative time-out gives negative parts, which
  // select refuses at once.
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(sd, &readable);
  return ::select(sd + 1, &readable, nullptr, nullptr, &tv) > 0;
}

VeskPkt receive(int sd, int timeout_ms, uint32_t *ppeerip,
                uint16_t *ppeerport) noexcept {
  if (!fitsDescriptorSet(sd) || !waitReadable(sd, timeout_ms))
    return nullptr;
  VeskBSDPkt *pkt = allocPacket();
  if (pkt == nullptr)
    return nullptr;
  // Never block after the wait: another thread may have taken the datagram.
  // MSG_TRUNC reports the datagram's full length even when it was cut.
  socklen_t alen = sizeof pkt->sender;
  ssize_t n =
      ::recvfrom(sd, pkt->data, sizeof pkt->data, MSG_DONTWAIT | MSG_TRUNC,
                 reinterpret_cast<sockaddr *>(&pkt->sender), &alen);
  if (n < 0) {
    freePacket(pkt);
    return nullptr;
  }
  pkt->rx_len = static_cast<int>(n);
  if (ppeerip != nullptr)
    *ppeerip = pkt->sender.sin_addr.s_addr;
  if (ppeerport != nullptr)
    *ppeerport = ntohs(pkt->sender.sin_port);
  pkt->rx_sd = sd;
  return pkt;
}

bool fitsPayload(int len) noexcept {
  return len >= 0 && len <= VESK_PAYLOAD_MAX;
}

// ---------------------------------------------------------------------------
// Default destination and sending
// ---------------------------------------------------------------------------

bool isMulticast(uint32_t addr_nbo) noexcept {
  return (ntohl(addr_nbo) & 0xF0000000u) == 0xE0000000u;
}

struct InterfaceList {
  ifaddrs *head = nullptr;
  InterfaceList() = default;
  InterfaceList(const InterfaceList &) = delete;
  InterfaceList &operator=(const InterfaceList &) = delete;
  ~InterfaceList() {
    if (head != nullptr)
      ::freeifaddrs(head);
  }
};

// 0 if addr is the broadcast address of one of the host's interfaces, 1 if
// not, -1 if the interfaces cannot be listed.
int ISBCAST(uint32_t addr) noexcept {
  InterfaceList list;
  if (::getifaddrs(&list.head) != 0)
    return -1;
  for (const ifaddrs *ifa = list.head; ifa != nullptr; ifa = ifa->ifa_next) {
    const sockaddr *bcast = ifa->ifa_broadaddr;
    if ((ifa->ifa_flags & IFF_BROADCAST) == 0 || bcast == nullptr ||
        bcast->sa_family != AF_INET)
      continue;
    sockaddr_in sin;
    std::memcpy(&sin, bcast, sizeof sin);
    if (sin.sin_addr.s_addr == addr)
      return 0;
  }
  return 1;
}

bool isGroupDestination(uint32_t addr) noexcept {
  return isMulticast(addr) || ISBCAST(addr) == 0;
}

int connectDefault(int sd, uint32_t diaddr, int port) noexcept {
  if (!hasTableEntry(sd))
    return -EBADF;
  Destination &entry = sdaux[sd];
  sockaddr_in peer{};
  ModuleLock lock;
  if (isGroupDestination(diaddr)) {
    // Remembered by the library; dissolving any association keeps the
    // endpoint open to datagrams from every sender.
    entry.dipaddr.store(diaddr, std::memory_order_relaxed);
    entry.dport.store(htons(static_cast<uint16_t>(port)),
                      std::memory_order_relaxed);
    peer.sin_family = AF_UNSPEC;
  } else {
    entry.dipaddr.store(0, std::memory_order_relaxed);
    peer = ipv4Address(diaddr, port);
  }
  if (::connect(sd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) !=
      0)
    return errorResult();
  return 0;
}

int sendDefault(int sd, const void *buf, int len) noexcept {
  if (!hasTableEntry(sd))
    return -EBADF;
  const Destination &entry = sdaux[sd];
  ssize_t n;
  int err;
  {
    ModuleLock lock;
    uint32_t dip = entry.dipaddr.load(std::memory_order_relaxed);
    if (dip != 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = dip;
      to.sin_port = entry.dport.load(std::memory_order_relaxed);
      n = ::sendto(sd, buf, static_cast<std::size_t>(len), 0,
                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
    } else {
      n = ::send(sd, buf, static_cast<std::size_t>(len), 0);
    }
    err = errno;
  }
  return n < 0 ? errorResult(err) : static_cast<int>(n);
}

// Packet sends refuse lengths that would read outside the payload area.
int payloadLengthError(int len) noexcept {
  if (len < 0)
    return -EINVAL;
  if (len > VESK_PAYLOAD_MAX)
    return -EMSGSIZE;
  return 0;
}

int sendPacketTo(int sd, VeskPkt pkt, int len, uint32_t dipaddr,
                 int port) noexcept {
  if (int bad = payloadLengthError(len); bad != 0)
    return bad;
  sockaddr_in to = ipv4Address(dipaddr, port);
  ssize_t n = ::sendto(sd, record(pkt)->data, static_cast<std::size_t>(len), 0,
                       reinterpret_cast<const sockaddr *>(&to), sizeof to);
  return n < 0 ? errorResult() : static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Multicast membership and interfaces
// ---------------------------------------------------------------------------

// Interface address for joins and leaves on every endpoint; 0 lets the
// system choose. One indivisible word, read at each join or leave.
std::atomic<uint32_t> veskMcastIfAddr{0};

int mc_doit(int sd, uint32_t mcaddr, int cmd) noexcept {
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = mcaddr;
  req.imr_address.s_addr = veskMcastIfAddr.load(std::memory_order_relaxed);
  req.imr_ifindex = 0;
  if (::setsockopt(sd, IPPROTO_IP, cmd, &req, sizeof req) != 0)
    return errorResult();
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Exported interface
// ---------------------------------------------------------------------------

extern "C" {

VeskPkt veskAllocPacket(void) { return allocPacket(); }

void veskRefPacket(VeskPkt p) {
  ModuleLock lock;
  ++record(p)->refcnt;
}

void veskFreePacket(VeskPkt p) { freePacket(p); }

void *veskBufPtr(VeskPkt p) { return p; }

int veskPktLen(VeskPkt p) { return record(p)->rx_len; }

int veskSocket(int port) { return createEndpoint(port); }

int veskClose(int sd) { return ::close(sd) == 0 ? 0 : errorResult(); }

VeskPkt veskRecvFrom(int sd, int timeout_ms, uint32_t *ppeerip,
                     uint16_t *ppeerport) {
  return receive(sd, timeout_ms, ppeerip, ppeerport);
}

VeskPkt veskRecv(int sd, int timeout_ms) {
  return receive(sd, timeout_ms, nullptr, nullptr);
}

void veskReturnPacket(VeskPkt p0, int len) {
  if (!fitsPayload(len))
    return;
  const VeskBSDPkt *pkt = record(p0);
  // The outcome is deliberately not reported.
  ssize_t ignored = ::sendto(
      pkt->rx_sd, pkt->data, static_cast<std::size_t>(len), 0,
      reinterpret_cast<const sockaddr *>(&pkt->sender), sizeof pkt->sender);
  (void)ignored;
}

int veskConnect(int sd, uint32_t diaddr, int port) {
  return connectDefault(sd, diaddr, port);
}

int veskSend(int sd, const void *buf, int len) {
  return sendDefault(sd, buf, len);
}

int veskSendPkt(int sd, VeskPkt pkt, int len) {
  int bad = payloadLengthError(len);
  int result = bad != 0 ? bad : sendDefault(sd, pkt, len);
  freePacket(pkt);
  return result;
}

int veskSendPktTo(int sd, VeskPkt pkt, int len, uint32_t dipaddr, int port) {
  int result = sendPacketTo(sd, pkt, len, dipaddr, port);
  freePacket(pkt);
  return result;
}

void veskSetIfMcastInp(uint32_t ifipaddr) {
  veskMcastIfAddr.store(ifipaddr, std::memory_order_relaxed);
}

int veskJoinMcast(int sd, uint32_t mcaddr) {
  return mc_doit(sd, mcaddr, IP_ADD_MEMBERSHIP);
}

int veskLeaveMcast(int sd, uint32_t mcaddr) {
  return mc_doit(sd, mcaddr, IP_DROP_MEMBERSHIP);
}

int veskSetIfMcastOut(int sd, uint32_t ifipaddr) {
  in_addr ifaddr{};
  ifaddr.s_addr = ifipaddr;
  if (::setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) !=
      0)
    return errorResult();
  return 0;
}

} // extern "C"
