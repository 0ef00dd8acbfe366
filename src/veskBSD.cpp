// SPDX-License-Identifier: MIT
// libveskBSD: the vesk interface over the BSD socket API of Linux.
//
// All state is static and zero at load: the module mutex, the destination
// table and the multicast interface address. Nothing runs in the background;
// every entry point does its work on the caller's thread.

#include "vesk.h"

#include "control_data.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#ifndef VESK_VERSION_STRING
#error "VESK_VERSION_STRING must be defined by the build (the project version)"
#endif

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

// Sets an int socket option: 0, or the error result.
int setOption(int sd, int level, int name, int value) noexcept {
  if (::setsockopt(sd, level, name, &value, sizeof value) != 0)
    return errorResult();
  return 0;
}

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

// The record, and with it the payload at the handle, sits 12 bytes past a
// 16-byte boundary, the placement packets have always had: 28 bytes in
// front of the payload (as many as IPv4 and UDP headers take) would start
// on the boundary, and as 1472 is 92 * 16 the sender after the payload is
// 12 past a boundary too. That placement leaves the pointer field only
// 4-byte aligned by the type system, so it is kept as bytes and copied in
// and out; every other field is an int or 4-aligned, and the record's
// alignment is 4.
struct VeskBSDPkt {
  char data[VESK_PAYLOAD_MAX];
  sockaddr_in sender;
  int rx_sd;
  unsigned char raw_mem[sizeof(void *)];
  int refcnt;       // changed under the module mutex, through referenceCount()
  int rx_len;       // datagram length reported by the receive; -1 if none
  uint32_t rx_dest; // local address the datagram reached, network order
  int rx_has_dest;  // whether the receiving descriptor reported rx_dest
  int batch_mark;   // set while a batch receive checks its array, else 0
  int rx_no_sender; // the system named a sender that is not IPv4
  uint32_t rx_gen;  // generation of the receiving endpoint; 0: not the
                    // library's descriptor
  int rx_facts;     // VESK_INFO_TIME, _TOS, _TTL: what the receive recorded
  int rx_tos;
  int rx_ttl;
  uint32_t rx_nsec;        // receive time: nanoseconds and
  unsigned char rx_sec[8]; // seconds (int64_t, kept as bytes)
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

// The count is changed only under the module mutex, but read without it by
// the batch receive's check that the caller holds a packet alone; atomic
// loads and stores (plain moves on x86) make that read well defined. The
// store that gives a reference back releases, so a holder's last reads of
// the payload come before a batch that then fills the packet.
std::atomic_ref<int> referenceCount(VeskBSDPkt *pkt) noexcept {
  return std::atomic_ref<int>(pkt->refcnt);
}
static_assert(std::atomic_ref<int>::required_alignment <= alignof(int),
              "the count is an ordinary int of the record");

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
  pkt->rx_has_dest = 0;
  pkt->batch_mark = 0;
  pkt->rx_no_sender = 0;
  pkt->rx_gen = 0;
  pkt->rx_facts = 0;
  return pkt;
}

void freePacket(VeskPkt p) noexcept {
  if (p == nullptr)
    return;
  VeskBSDPkt *pkt = record(p);
  int left;
  {
    ModuleLock lock;
    std::atomic_ref<int> count = referenceCount(pkt);
    left = count.load(std::memory_order_relaxed) - 1;
    count.store(left, std::memory_order_release);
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
// `created` marks descriptors that veskSocket made (and veskClose has not
// closed): the receive knows them to be datagram sockets that report the
// destination address, without asking the system. `generation` advances
// each time a number becomes an endpoint or stops being one, so that a
// packet that kept the generation it arrived under can tell whether its
// endpoint still holds the number.
struct KeptDatagrams;
struct KeptErrors;

// Groups a shared endpoint may hold through veskJoinMcast: well above the
// system's default of 20 memberships per socket (igmp_max_memberships).
constexpr int kSharedGroups = 64;

struct Destination {
  std::atomic<uint32_t> dipaddr;
  std::atomic<uint16_t> dport;
  std::atomic<bool> created;
  std::atomic<uint32_t> generation;
  // Set when the system refused a segmented send for a reason that every
  // later one would meet too (device, kernel): batches then use sendmmsg.
  std::atomic<bool> unsegmented;
  // The most datagrams one segmented send carries (veskSetSegmentation);
  // 1 never segments.
  std::atomic<int> max_segments;
  // The destination of the last veskConnect (address, port and a bit that
  // marks it set), so that a connect elsewhere forgets a refusal that the
  // way to the last one met.
  std::atomic<uint64_t> connected_to;
  // Made when coalescing is first turned on, released by veskClose; read
  // and changed under keep_lock. Atomic so that a receive can tell without
  // the lock whether the endpoint ever kept datagrams.
  std::atomic<KeptDatagrams *> kept;
  pthread_mutex_t keep_lock = PTHREAD_MUTEX_INITIALIZER;
  // An error a read met after earlier reads of the same receive had filled
  // packets: that receive reports the packets, the next one the error.
  std::atomic<int> read_error;
  // Replies between their check of the generation and the end of their
  // send. veskClose waits for none to be left before it closes the number,
  // so a reply that saw its endpoint standing leaves through it.
  std::atomic<int> replies_in_flight;
  // The VESK_INFO_* bits veskSetRecvInfo set. Only VESK_INFO_ERRORS changes
  // what the library does: the wait and the reads then keep the error
  // queue apart from the datagrams.
  std::atomic<int> recv_info;
  // Errors the wait took off the socket's queue so that it could go on
  // waiting for datagrams; veskRecvError hands them out before the
  // socket's own. Made by the first veskSetRecvInfo with VESK_INFO_ERRORS,
  // released by veskClose; read and changed under error_lock, which also
  // serialises veskSetRecvInfo on the endpoint.
  std::atomic<KeptErrors *> errors;
  pthread_mutex_t error_lock = PTHREAD_MUTEX_INITIALIZER;
  // Plain reads (into packets, without splitting) in progress. Turning
  // coalescing on waits for them to end before the system may coalesce.
  std::atomic<int> plain_reads;
  // Shared endpoints only (`filtered`): the groups joined through
  // veskJoinMcast, once per accepted join, so that a group joined on two
  // interfaces stays until both are left. The endpoint's socket filter lets
  // in these groups' datagrams and no other group's. Read and changed under
  // group_lock, which also serialises joins and leaves on the endpoint.
  bool filtered = false;
  int group_count = 0;
  uint32_t groups[kSharedGroups] = {};
  pthread_mutex_t group_lock = PTHREAD_MUTEX_INITIALIZER;
};

Destination sdaux[VESK_MAX_SD];

bool hasTableEntry(int sd) noexcept { return sd >= 0 && sd < VESK_MAX_SD; }

// Whether sd is an endpoint veskSocket made (and veskClose has not closed).
bool isEndpoint(int sd) noexcept {
  return hasTableEntry(sd) && sdaux[sd].created.load(std::memory_order_relaxed);
}

void markEndpoint(int fd) noexcept {
  sdaux[fd].generation.fetch_add(1, std::memory_order_relaxed);
  sdaux[fd].created.store(true, std::memory_order_relaxed);
}

// Also for a number that was closed behind the library's back and is now
// being made into an endpoint again. The generation changes in sequential
// consistency with the replies' count (see ReplyGuard).
void unmarkEndpoint(int fd) noexcept {
  if (sdaux[fd].created.exchange(false, std::memory_order_seq_cst))
    sdaux[fd].generation.fetch_add(1, std::memory_order_seq_cst);
}

// Counts one operation in `count` while it lasts (none when given null).
// In with a sequentially consistent add, so that the other side of the
// count (a change that reads it after its own sequentially consistent
// store) either sees the operation or is seen by it.
class InFlight {
public:
  explicit InFlight(std::atomic<int> *count) noexcept : count_(count) {
    if (count_ != nullptr)
      count_->fetch_add(1, std::memory_order_seq_cst);
  }
  ~InFlight() {
    if (count_ != nullptr)
      count_->fetch_sub(1, std::memory_order_release);
  }
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;

private:
  std::atomic<int> *count_;
};

// Waits until no operation counted in `count` is left. They take
// microseconds and never block, the changes that wait are rare: a yield
// loop costs the counted paths nothing.
void awaitNoneInFlight(const std::atomic<int> &count) noexcept {
  while (count.load(std::memory_order_seq_cst) != 0)
    ::sched_yield();
}

// The generation of the endpoint on sd, 0 for a descriptor the library did
// not make (an endpoint's generation is never 0 short of 2^32 changes of
// one number).
uint32_t endpointGeneration(int sd) noexcept {
  if (!hasTableEntry(sd) || !sdaux[sd].created.load(std::memory_order_seq_cst))
    return 0;
  return sdaux[sd].generation.load(std::memory_order_seq_cst);
}

constexpr char kInternalError[] = "INTERNAL ERROR sd > OPEN_MAX\n";

// UDP_SEGMENT's limit of segments per send, also the default of the most
// one segmented send of an endpoint carries.
constexpr int kMaxSegments = 64;

// Holds one of an entry's own mutexes (keep_lock, error_lock, group_lock).
class EntryLock {
public:
  explicit EntryLock(pthread_mutex_t &mtx) noexcept : mtx_(&mtx) {
    pthread_mutex_lock(mtx_);
  }
  ~EntryLock() { pthread_mutex_unlock(mtx_); }
  EntryLock(const EntryLock &) = delete;
  EntryLock &operator=(const EntryLock &) = delete;

private:
  pthread_mutex_t *mtx_;
};

void discardKept(KeptDatagrams *kept) noexcept;

// Gives back what an entry kept for the endpoint that held its number.
void releaseKept(Destination &entry) noexcept {
  KeptDatagrams *kept;
  {
    EntryLock lock(entry.keep_lock);
    kept = entry.kept.exchange(nullptr, std::memory_order_relaxed);
  }
  discardKept(kept);
}

bool localAddress(int sd, sockaddr_in &local) noexcept {
  socklen_t len = sizeof local;
  return ::getsockname(sd, reinterpret_cast<sockaddr *>(&local), &len) == 0;
}

int localPort(int sd) noexcept {
  sockaddr_in local{};
  if (!localAddress(sd, local))
    return errorResult();
  if (local.sin_family != AF_INET)
    return -EAFNOSUPPORT;
  return ntohs(local.sin_port);
}

// A port that no socket holds at this moment, for a shared endpoint that
// asked for port 0, or the error result. The system would let a shared
// socket's bind to port 0 land on a port that a shared socket of the same
// user holds already; a plain socket's bind never does. The plain socket
// is closed again before the endpoint joins the port.
int unheldPort() noexcept {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return errorResult();
  DescriptorOwner picker(fd);
  sockaddr_in any = ipv4Address(htonl(INADDR_ANY), 0);
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0)
    return errorResult();
  return localPort(fd);
}

// Binds the endpoint to port on every local address. A shared endpoint that
// asked for port 0 joins a port no socket held a moment before; should a
// socket that is not shared take that port in between, another is picked
// (a few times at most).
int bindEndpoint(int fd, int port, bool shared) noexcept {
  constexpr int kPicks = 4;
  const bool pick = shared && (port & 0xFFFF) == 0;
  for (int attempt = 1;; ++attempt) {
    int at = port;
    if (pick) {
      at = unheldPort();
      if (at < 0)
        return at;
    }
    sockaddr_in local = ipv4Address(htonl(INADDR_ANY), at);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) ==
        0)
      return 0;
    if (!pick || errno != EADDRINUSE || attempt == kPicks)
      return errorResult();
  }
}

// Errors kept for veskRecvError, oldest first: as many as the system's own
// queue holds with the default receive buffer and more. While all are
// taken, further errors are dropped, as the system drops them when its
// queue is full.
constexpr int kKeptErrors = 64;

struct KeptErrors {
  int first; // index of the oldest
  int count;
  VeskError items[kKeptErrors];
};

// What a new endpoint on the number starts without, and a closed one
// leaves behind: receive facts and kept errors.
void forgetRecvInfo(Destination &entry) noexcept {
  KeptErrors *errors;
  {
    EntryLock lock(entry.error_lock);
    entry.recv_info.store(0, std::memory_order_relaxed);
    errors = entry.errors.exchange(nullptr, std::memory_order_relaxed);
  }
  std::free(errors);
}

constexpr sock_filter bpfStatement(int code, uint32_t k) noexcept {
  return {static_cast<uint16_t>(code), 0, 0, k};
}

constexpr sock_filter bpfJump(int code, uint32_t k, int jt, int jf) noexcept {
  return {static_cast<uint16_t>(code), static_cast<uint8_t>(jt),
          static_cast<uint8_t>(jf), k};
}

// The socket filter of a shared endpoint. The system runs it on each
// datagram as it queues it on the socket (a coalesced lump once, whose
// datagrams share one destination): a datagram to an address that is no
// group address passes, a group datagram only when its group is one of
// `groups` (network byte order). The filter reads the destination from
// the IP header, at 16 past its start, options or not. Attaching replaces
// the filter at once: a datagram meets either the old one or the new one.
int attachGroupFilter(int fd, const uint32_t *groups, int n) noexcept {
  constexpr uint32_t kDestination = static_cast<uint32_t>(SKF_NET_OFF) + 16;
  sock_filter code[kSharedGroups + 5];
  const int pass = n + 4; // index of the last instruction
  int at = 0;
  code[at++] = bpfStatement(BPF_LD | BPF_W | BPF_ABS, kDestination);
  // 224.0.0.0 to 239.255.255.255; jumps count from the next instruction.
  code[at++] = bpfJump(BPF_JMP | BPF_JGE | BPF_K, 0xe0000000u, 0, pass - 2);
  code[at++] = bpfJump(BPF_JMP | BPF_JGT | BPF_K, 0xefffffffu, pass - 3, 0);
  for (int i = 0; i < n; ++i, ++at)
    code[at] =
        bpfJump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(groups[i]), pass - at - 1, 0);
  code[at++] = bpfStatement(BPF_RET | BPF_K, 0);           // dropped
  code[at++] = bpfStatement(BPF_RET | BPF_K, 0xffffffffu); // whole
  sock_fprog prog{static_cast<unsigned short>(at), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
}

// A number that stops being a shared endpoint, or becomes an endpoint
// again, starts without groups and without filtering by them.
void forgetGroups(Destination &entry) noexcept {
  EntryLock lock(entry.group_lock);
  entry.filtered = false;
  entry.group_count = 0;
}

// A new shared endpoint, its empty filter attached: no group passes yet.
void startGroups(Destination &entry) noexcept {
  EntryLock lock(entry.group_lock);
  entry.filtered = true;
  entry.group_count = 0;
}

// A shared endpoint asks for SO_REUSEPORT before its bind: the system then
// lets endpoints of the same user that asked for it too share the port, and
// refuses one that did not (either way round). A plain endpoint never asks,
// so no other program can take its datagrams.
int createEndpoint(int port, bool shared) noexcept {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return errorResult();
  DescriptorOwner sd(fd);
  if (!hasTableEntry(fd)) {
    ssize_t ignored =
        ::write(STDERR_FILENO, kInternalError, sizeof kInternalError - 1);
    (void)ignored;
    // The result stays -1, which is also -EPERM; errno tells the caller
    // that the table is full rather than the system refusing.
    ::close(sd.release());
    errno = EMFILE;
    return -1;
  }
  sdaux[fd].dipaddr.store(0, std::memory_order_relaxed);
  unmarkEndpoint(fd);
  sdaux[fd].unsegmented.store(false, std::memory_order_relaxed);
  sdaux[fd].max_segments.store(kMaxSegments, std::memory_order_relaxed);
  sdaux[fd].connected_to.store(0, std::memory_order_relaxed);
  sdaux[fd].read_error.store(0, std::memory_order_relaxed);
  // Left behind when the previous holder of the number was closed with
  // close() rather than veskClose.
  releaseKept(sdaux[fd]);
  forgetRecvInfo(sdaux[fd]);
  forgetGroups(sdaux[fd]);

  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return errorResult();
  // The destination of each datagram, so that a reply leaves from the
  // address the request reached even on a host with several addresses.
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return errorResult();
  if (shared && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return errorResult();
  // An endpoint gets the datagrams of the groups it joined, not those of
  // every group that some socket of the host joined on the interface (the
  // system's default). A plain one says so to the system. A shared one
  // keeps the default and filters instead, from before its bind on:
  // were sharers to refuse the groups they did not join, a group that only
  // one of them joined would be found by Linux's early demultiplexing on
  // that one and then handed to a sharer picked again by flow hash among
  // all of them, so the member would lose its group's datagrams.
  int off = 0;
  if (!shared &&
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) != 0)
    return errorResult();
  if (shared && attachGroupFilter(fd, nullptr, 0) != 0)
    return errorResult();

  if (int bad = bindEndpoint(fd, port, shared); bad != 0)
    return bad;
  markEndpoint(fd);
  if (shared)
    startGroups(sdaux[fd]);
  return sd.release();
}

int closeEndpoint(int sd) noexcept {
  // Unmarked before the close, so that a veskSocket on another thread that
  // gets the same number afterwards marks it again.
  if (hasTableEntry(sd)) {
    unmarkEndpoint(sd);
    // A reply counts itself in and then reads the generation; the close
    // changed the generation and now reads the count: either the reply
    // sees the new generation and sends nothing, or the close waits for
    // its send to end before closing the number.
    awaitNoneInFlight(sdaux[sd].replies_in_flight);
    releaseKept(sdaux[sd]);
    forgetRecvInfo(sdaux[sd]);
    forgetGroups(sdaux[sd]);
  }
  return ::close(sd) == 0 ? 0 : errorResult();
}

// ---------------------------------------------------------------------------
// Timed receive and reply
// ---------------------------------------------------------------------------

bool fitsDescriptorSet(int sd) noexcept { return sd >= 0 && sd < FD_SETSIZE; }

// Whether the endpoint's errors go to its error queue (VESK_INFO_ERRORS).
bool queuesErrors(int sd) noexcept {
  // One comparison for the range: a negative sd becomes a large unsigned.
  return static_cast<unsigned>(sd) < VESK_MAX_SD &&
         (sdaux[sd].recv_info.load(std::memory_order_relaxed) &
          VESK_INFO_ERRORS) != 0;
}

// Room for one record of the error queue: its sock_extended_err with the
// reporter's address, and a receive time when the endpoint records those.
constexpr std::size_t kErrorControlSpace =
    CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) +
    CMSG_SPACE(sizeof(timespec)) + 64;

// Takes the oldest record off the socket's error queue, never waiting: 1
// and `e` filled, 0 when none is queued, or the error result. Records that
// are no error (send time stamps, zero-copy notices) are passed over.
int takeSocketError(int sd, VeskError &e) noexcept {
  constexpr int kMostPassedOver = 16;
  for (int i = 0; i < kMostPassedOver; ++i) {
    sockaddr_in dest{};
    alignas(cmsghdr) unsigned char control[kErrorControlSpace];
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = sizeof dest;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (::recvmsg(sd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errorResult();
    if (vesk_control::readErrorRecord(&dest, msg.msg_namelen, control,
                                      msg.msg_controllen, e))
      return 1;
  }
  return 0;
}

// Moves what the socket's error queue holds to the entry's kept errors, so
// that the socket stops polling readable for them. A pending error whose
// record the system could not queue still makes it poll readable: it is
// cleared (SO_ERROR reads and clears it).
void keepQueuedErrors(int sd) noexcept {
  Destination &entry = sdaux[sd];
  EntryLock lock(entry.error_lock);
  KeptErrors *kept = entry.errors.load(std::memory_order_relaxed);
  int moved = 0;
  VeskError e{};
  // Bounded: errors may arrive as fast as they are taken.
  for (; moved < 4 * kKeptErrors && takeSocketError(sd, e) == 1; ++moved) {
    if (kept == nullptr || kept->count == kKeptErrors)
      continue;
    kept->items[(kept->first + kept->count) % kKeptErrors] = e;
    ++kept->count;
  }
  if (moved == 0) {
    int pending = 0;
    socklen_t len = sizeof pending;
    (void)::getsockopt(sd, SOL_SOCKET, SO_ERROR, &pending, &len);
  }
}

int elapsedMs(const timespec &since) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ms = (now.tv_sec - since.tv_sec) * 1000LL +
                       (now.tv_nsec - since.tv_nsec) / 1000000;
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Whether a poll over fds (the endpoint's socket first, then what else the
// wait watches) found something besides queued errors.
bool readyBesideErrors(const pollfd *fds, nfds_t count) noexcept {
  if ((fds[0].revents & ~POLLERR) != 0)
    return true;
  for (nfds_t i = 1; i < count; ++i)
    if (fds[i].revents != 0)
      return true;
  return false;
}

// The wait of an endpoint whose errors queue. Its socket polls readable
// (POLLERR) as long as an error is queued, which select cannot tell from a
// datagram: this wait polls fds (the socket first) and, whenever the socket
// reports errors and nothing else is ready, moves them to the kept errors
// and waits on for the rest of the time. Results as waitReadable's.
__attribute__((noinline)) int
waitBesideErrors(int sd, pollfd *fds, nfds_t count, int timeout_ms) noexcept {
  if (timeout_ms < 0) {
    errno = EINVAL;
    return -1;
  }
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  int left = timeout_ms;
  for (bool last = false;; last = left == 0) {
    int ready = ::poll(fds, count, left);
    if (ready < 0)
      return ready;
    if (ready > 0 && (fds[0].revents & POLLNVAL) != 0) {
      errno = EBADF;
      return -1;
    }
    if (ready > 0 && readyBesideErrors(fds, count))
      return ready;
    if (ready == 0 || last) {
      errno = ETIMEDOUT;
      return 0;
    }
    keepQueuedErrors(sd);
    // After a poll of 0 ms, one more look for a datagram, then the time-out.
    const int spent = elapsedMs(start);
    left = spent >= timeout_ms ? 0 : timeout_ms - spent;
  }
}

__attribute__((noinline)) int waitSocketBesideErrors(int sd,
                                                     int timeout_ms) noexcept {
  pollfd socket{sd, POLLIN, 0};
  return waitBesideErrors(sd, &socket, 1, timeout_ms);
}

// The select result: > 0 readable, 0 time-out (errno set to ETIMEDOUT), < 0
// failure (errno as select left it).
int waitReadable(int sd, int timeout_ms) noexcept {
  if (queuesErrors(sd))
    return waitSocketBesideErrors(sd, timeout_ms);
  // Truncating division: a negative time-out gives negative parts, which
  // select refuses at once.
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  // select reads the set only up to the word that holds sd, so only those
  // words are cleared (for the library's descriptors, one word instead of
  // the whole FD_SETSIZE bits).
  fd_set readable;
  constexpr std::size_t kWord = sizeof(long);
  std::memset(&readable, 0,
              (static_cast<std::size_t>(sd) / (8 * kWord) + 1) * kWord);
  FD_SET(sd, &readable);
  int ready = ::select(sd + 1, &readable, nullptr, nullptr, &tv);
  if (ready == 0)
    errno = ETIMEDOUT;
  return ready;
}

// Flags for reading one datagram after the wait. The read never blocks:
// another thread may have taken the datagram. MSG_TRUNC makes a socket that
// keeps record boundaries report the full length of a cut record, but makes
// a stream socket throw bytes away, so it is asked for only on the types
// that keep records: the library's own endpoints are known to be datagram
// sockets; any other descriptor is asked.
bool keepsRecords(int type) noexcept {
  return type == SOCK_DGRAM || type == SOCK_SEQPACKET || type == SOCK_RAW ||
         type == SOCK_RDM;
}

int readFlags(int sd) noexcept {
  if (isEndpoint(sd))
    return MSG_DONTWAIT | MSG_TRUNC;
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(sd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
      keepsRecords(type))
    return MSG_DONTWAIT | MSG_TRUNC;
  return MSG_DONTWAIT;
}

// On an endpoint whose errors queue, the system also leaves the newest as
// the socket's pending error, which the next read returns (and clears) in
// place of a datagram; and each taking of a queued ICMP error that leaves
// another behind sets it again. A receive reports nothing about the queue:
// such a read is made again, a few times at most.
constexpr int kPendingErrorTries = 8;

bool hidesPendingError(int sd, int err) noexcept {
  return vesk_control::isNetworkError(err) && queuesErrors(sd);
}

// The reads after one that met a pending error (`read` makes one and
// gives its result), a few at most; kept out of line, off the way of a
// read that succeeds.
template <class Read>
__attribute__((noinline)) auto readAgain(int sd, Read read) noexcept {
  decltype(read()) n = -1;
  for (int again = 1; again < kPendingErrorTries; ++again) {
    n = read();
    if (n >= 0 || !hidesPendingError(sd, errno))
      break;
  }
  return n;
}

// recvmsg, made again for a pending error that the endpoint's queue holds.
// A failed recvmsg writes nothing back, so the message is handed over
// again as it was.
inline ssize_t readMessage(int sd, msghdr &msg, int flags) noexcept {
  ssize_t n = ::recvmsg(sd, &msg, flags);
  if (n < 0 && hidesPendingError(sd, errno))
    return readAgain(sd, [&]() noexcept { return ::recvmsg(sd, &msg, flags); });
  return n;
}

// The system also fails the next send with such a pending error, before
// it queues anything; the error is in the queue already, so the send is
// made again, a few times at most. EMSGSIZE is left alone: a send too large
// for the path is refused for itself, and each try would queue another
// local error.
bool retriesSend(int sd, ssize_t result) noexcept {
  return result < 0 && errno != EMSGSIZE &&
         vesk_control::isNetworkError(errno) && queuesErrors(sd);
}

// send() (a system call's result), made again while retriesSend says so.
template <class Send> auto sendBesidePendingErrors(int sd, Send send) noexcept {
  auto n = send();
  for (int again = 1; again < kPendingErrorTries && retriesSend(sd, n); ++again)
    n = send();
  return n;
}

// Room for the one control message a reply sends.
constexpr std::size_t kPktinfoSpace = CMSG_SPACE(sizeof(in_pktinfo));

// Room for the control message a receive asks for, IP_PKTINFO, and for
// those that options a program commonly sets on an endpoint add before it:
// a receive time (SO_TIMESTAMP, or SO_TIMESTAMPNS, the larger), the drop
// count (SO_RXQ_OVFL), the TTL (IP_RECVTTL) and the TOS (IP_RECVTOS).
// Without it, such an option would take the destination's place.
constexpr std::size_t kReceiveControlSpace =
    kPktinfoSpace + CMSG_SPACE(sizeof(timespec)) +
    CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int)) +
    CMSG_SPACE(sizeof(uint8_t));

// Everything one read into a packet needs besides the packet itself.
struct ReadSlot {
  iovec iov;
  alignas(cmsghdr) unsigned char control[kReceiveControlSpace];
};

void prepareRead(msghdr &msg, ReadSlot &slot, VeskBSDPkt *pkt) noexcept {
  slot.iov.iov_base = pkt->data;
  slot.iov.iov_len = sizeof pkt->data;
  msg.msg_name = &pkt->sender;
  msg.msg_namelen = sizeof pkt->sender;
  msg.msg_iov = &slot.iov;
  msg.msg_iovlen = 1;
  msg.msg_control = slot.control;
  msg.msg_controllen = sizeof slot.control;
  msg.msg_flags = 0;
}

// Everything a read's control data holds beyond the destination alone.
__attribute__((noinline)) void recordAllFacts(const msghdr &msg,
                                              VeskBSDPkt *pkt) noexcept {
  vesk_control::ReceivedFacts facts;
  vesk_control::readFacts(msg.msg_control, msg.msg_controllen, facts);
  if (facts.has_dest) {
    pkt->rx_dest = facts.dest;
    pkt->rx_has_dest = 1;
  }
  if (facts.has_time) {
    pkt->rx_facts |= VESK_INFO_TIME;
    pkt->rx_nsec = facts.nanoseconds;
    std::memcpy(pkt->rx_sec, &facts.seconds, sizeof pkt->rx_sec);
  }
  if (facts.tos >= 0) {
    pkt->rx_facts |= VESK_INFO_TOS;
    pkt->rx_tos = facts.tos;
  }
  if (facts.ttl >= 0) {
    pkt->rx_facts |= VESK_INFO_TTL;
    pkt->rx_ttl = facts.ttl;
  }
}

// The destination and the receive time, TOS and TTL, when the read's
// control data holds them. When more control data came than fits, the
// system cuts it (MSG_CTRUNC): a fact cut short is no fact. With nothing
// asked but the destination, the control data is that one message, read
// without the walk.
void recordFacts(const msghdr &msg, VeskBSDPkt *pkt) noexcept {
  pkt->rx_facts = 0;
  uint32_t dest;
  if (vesk_control::readDestinationAlone(msg.msg_control, msg.msg_controllen,
                                         dest)) {
    pkt->rx_dest = dest;
    pkt->rx_has_dest = 1;
    return;
  }
  pkt->rx_has_dest = 0;
  if (msg.msg_controllen != 0)
    recordAllFacts(msg, pkt);
}

// Fills in what a read left in `msg` for a packet that received `len` bytes
// on `sd`, whose endpoint had generation `gen` when the read began (taken
// before the read: a veskClose and a new endpoint on the number while the
// read ran must not lend the packet the new endpoint's generation, through
// which a reply would leave).
void completeRead(const msghdr &msg, VeskBSDPkt *pkt, int sd, ssize_t len,
                  uint32_t gen) noexcept {
  // A stream socket reports no sender; leave no stale address behind. A
  // sender of another family (a unix path, an IPv6 address) would be cut
  // to 16 bytes that name someone else, so it is recorded as none.
  pkt->rx_no_sender = 0;
  if (msg.msg_namelen == 0) {
    pkt->sender = sockaddr_in{};
  } else if (msg.msg_namelen != sizeof pkt->sender ||
             pkt->sender.sin_family != AF_INET) {
    pkt->sender = sockaddr_in{};
    pkt->rx_no_sender = 1;
  }
  recordFacts(msg, pkt);
  pkt->rx_len = static_cast<int>(len);
  pkt->rx_sd = sd;
  pkt->rx_gen = gen;
}

// Gives the packet back while keeping the errno of the failure being
// reported.
void freePacketKeepingErrno(VeskBSDPkt *pkt) noexcept {
  int err = errno;
  freePacket(pkt);
  errno = err;
}

// The sender as the receives report it: address in network order, port in
// host order; a null pointer is not written.
void reportSender(const VeskBSDPkt *pkt, uint32_t *ppeerip,
                  uint16_t *ppeerport) noexcept {
  if (ppeerip != nullptr)
    *ppeerip = pkt->sender.sin_addr.s_addr;
  if (ppeerport != nullptr)
    *ppeerport = ntohs(pkt->sender.sin_port);
}

constexpr int kMaxBatch = 1024;
// Messages one system call of a batch handles. A batch of any size is read
// and sent chunk after chunk, so the stack a batch call uses stays bounded
// whatever n is: about 14 KiB for a receive's headers and slots with their
// room for control data, 6 KiB for a send's.
constexpr int kChunk = 64;

bool fitsBatch(const void *array, int n) noexcept {
  return array != nullptr && n >= 1 && n <= kMaxBatch;
}

// Keeps the error of a read that followed reads which filled packets, for
// the next receive to report, as recvmmsg keeps the error it meets after
// the first datagram. An empty queue is no error.
void keepReadError(int sd, int err) noexcept {
  if (err != EAGAIN && err != EWOULDBLOCK && hasTableEntry(sd) &&
      !hidesPendingError(sd, err))
    sdaux[sd].read_error.store(err, std::memory_order_relaxed);
}

// The error kept for this receive, or 0; taken, so it is reported once.
int takeReadError(int sd) noexcept {
  if (!hasTableEntry(sd) ||
      sdaux[sd].read_error.load(std::memory_order_relaxed) == 0)
    return 0;
  return sdaux[sd].read_error.exchange(0, std::memory_order_relaxed);
}

// Fills up to n packets with datagrams already queued, one recvmmsg per
// chunk, never waiting. A chunk that comes back short means the queue is
// empty. Returns the number filled, or the error result when none was.
int readQueued(int sd, VeskPkt *pkts, int n) noexcept {
  mmsghdr msgs[kChunk];
  ReadSlot slots[kChunk];
  const int flags = readFlags(sd);
  int filled = 0;
  while (filled < n) {
    const int want = n - filled < kChunk ? n - filled : kChunk;
    VeskPkt *chunk = pkts + filled;
    for (int i = 0; i < want; ++i)
      prepareRead(msgs[i].msg_hdr, slots[i], record(chunk[i]));
    const uint32_t gen = endpointGeneration(sd);
    int got = ::recvmmsg(sd, msgs, static_cast<unsigned>(want), flags, nullptr);
    if (got < 0 && hidesPendingError(sd, errno))
      got = readAgain(sd, [&]() noexcept {
        for (int i = 0; i < want; ++i)
          prepareRead(msgs[i].msg_hdr, slots[i], record(chunk[i]));
        return ::recvmmsg(sd, msgs, static_cast<unsigned>(want), flags,
                          nullptr);
      });
    if (got < 0) {
      if (filled == 0)
        return errorResult();
      keepReadError(sd, errno);
      return filled;
    }
    for (int i = 0; i < got; ++i)
      completeRead(msgs[i].msg_hdr, record(chunk[i]), sd, msgs[i].msg_len, gen);
    filled += got;
    if (got < want)
      break;
  }
  return filled;
}

// ---------------------------------------------------------------------------
// Coalesced reads and the datagrams kept from them
// ---------------------------------------------------------------------------

// A coalesced read brings at most 64 datagrams of one sender and 65507
// bytes of payload; a room takes the largest whole.
constexpr std::size_t kCoalescedRoom = 64 * 1024;
// Control room of a read on a coalescing endpoint. The system writes the
// segment size after the socket-level messages (receive times, drop count,
// mark, priority) and before the IP ones (destination, TTL, TOS, original
// destination, ...), so the options a program sets must not crowd it out:
// 1 KiB holds every message a UDP socket can ask for several times over.
constexpr std::size_t kKeepControlRoom = 1024;
// Reads of one recvmmsg on a coalescing endpoint, as for a plain batch.
constexpr int kKeptReads = kChunk;

// One read whose datagrams (segments) are handed out in order, or an error
// of the read, which the receive that comes to it reports.
struct KeptRead {
  const char *data;    // the read's bytes
  std::size_t length;  // bytes of the read
  std::size_t segment; // length of every datagram but the last
  std::size_t next;    // offset of the next datagram to hand out
  int left;            // datagrams not yet handed out
  int error;           // not 0: no datagrams, this errno instead
  msghdr msg;          // as the read left it: sender length, control data
  sockaddr_in sender;
  uint32_t gen; // the endpoint's generation when it was read
};

// What a coalescing endpoint keeps, guarded by the entry's keep lock: the
// reads whose datagrams are not all handed out yet, oldest first, and the
// rooms reads go to. A receive's first read takes room 0 whole; the reads
// of a recvmmsg that finishes a batch go straight into the caller's
// packets, each with room i behind the packet's payload area, so that a
// coalesced lump among them lands whole too (4 MiB of rooms in all, of
// which only lumps and datagrams kept for later touch the pages).
struct KeptDatagrams {
  bool coalescing; // on (1) or off (0) as the program last set it
  bool singles;    // the last read brought single datagrams
  int wake_fd;     // readable while datagrams are kept (see syncWakeup)
  bool woken;      // whether wake_fd is readable now
  int first;       // reads[first] to reads[count - 1] are still kept
  int count;
  int pending; // datagrams they hold
  KeptRead reads[kKeptReads];
  mmsghdr msgs[kKeptReads];
  iovec iovs[kKeptReads][2];
  alignas(cmsghdr) unsigned char control[kKeptReads][kKeepControlRoom];
  char room[kKeptReads][kCoalescedRoom];
};

// The wake-up descriptor of a coalescing endpoint: an eventfd, close-on-exec
// and moved to a number of VESK_MAX_SD or more, so that it never takes a
// number a later veskSocket would hand out. The descriptor, or the error
// result.
int openWakeup() noexcept {
  int low = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (low < 0)
    return errorResult();
  DescriptorOwner owner(low);
  int high = ::fcntl(low, F_DUPFD_CLOEXEC, VESK_MAX_SD);
  if (high < 0) // EINVAL: the process may have no number that high
    return errno == EINVAL ? -EMFILE : errorResult();
  return high;
}

void discardKept(KeptDatagrams *kept) noexcept {
  if (kept == nullptr)
    return;
  ::close(kept->wake_fd);
  std::free(kept);
}

// Owns a new KeptDatagrams until release(); gives it back on every other
// way out.
class KeptOwner {
public:
  KeptOwner() noexcept = default;
  ~KeptOwner() { discardKept(kept_); }
  KeptOwner(const KeptOwner &) = delete;
  KeptOwner &operator=(const KeptOwner &) = delete;
  // 0, or the error result: -ENOMEM, or the wake-up descriptor's.
  int make() noexcept {
    void *mem = std::malloc(sizeof(KeptDatagrams));
    if (mem == nullptr)
      return -ENOMEM;
    auto *kept = ::new (mem) KeptDatagrams;
    kept->wake_fd = openWakeup();
    if (kept->wake_fd < 0) {
      const int err = kept->wake_fd;
      std::free(kept);
      return err;
    }
    kept->coalescing = false;
    kept->singles = false;
    kept->woken = false;
    kept->first = 0;
    kept->count = 0;
    kept->pending = 0;
    kept_ = kept;
    return 0;
  }
  KeptDatagrams *get() const noexcept { return kept_; }
  KeptDatagrams *release() noexcept {
    KeptDatagrams *kept = kept_;
    kept_ = nullptr;
    return kept;
  }

private:
  KeptDatagrams *kept_ = nullptr;
};

// Whether receives on sd go through what its entry keeps. Set for good
// once coalescing was turned on, until veskClose.
bool keepsDatagrams(int sd) noexcept {
  return hasTableEntry(sd) &&
         sdaux[sd].kept.load(std::memory_order_acquire) != nullptr;
}

// The segment size the system reported with a read, 0 when none came.
std::size_t reportedSegment(const msghdr &msg) noexcept {
  if (msg.msg_controllen != 0)
    for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c)))
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO &&
          c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        return size > 0 ? static_cast<std::size_t>(size) : 0;
      }
  return 0;
}

// Whether a read can be split: the system cut its control data before
// the segment size (MSG_CTRUNC without one) leaves no way to tell one
// datagram from a coalesced lump.
bool splittable(const msghdr &msg) noexcept {
  return (msg.msg_flags & MSG_CTRUNC) == 0 || reportedSegment(msg) != 0;
}

// The length of every datagram of a read but the last; a read without a
// segment size is one datagram.
std::size_t segmentSize(const msghdr &msg, std::size_t length) noexcept {
  const std::size_t size = reportedSegment(msg);
  return size > 0 && size < length ? size : length;
}

// Whether a read is one datagram rather than a coalesced lump.
bool singleDatagram(const msghdr &msg, std::size_t length) noexcept {
  return splittable(msg) && segmentSize(msg, length) == length;
}

// Keeps a read of `length` bytes at `data` (a room of `kept`) after the
// reads kept before it.
void keepRead(KeptDatagrams &kept, const char *data, std::size_t length,
              const msghdr &msg, const sockaddr_in &sender,
              uint32_t gen) noexcept {
  KeptRead &read = kept.reads[kept.count++];
  read.gen = gen;
  read.data = data;
  read.error = 0;
  read.segment = segmentSize(msg, length);
  // Segments are never taken from outside the room.
  read.length = length < kCoalescedRoom ? length : kCoalescedRoom;
  read.next = 0;
  read.left =
      read.segment == 0
          ? 1
          : static_cast<int>((read.length + read.segment - 1) / read.segment);
  read.msg = msg;
  read.sender = sender;
  read.msg.msg_name = &read.sender;
  kept.pending += read.left;
}

// Keeps the error of a read that cannot be split, in its place among the
// kept reads.
void keepReadFailure(KeptDatagrams &kept, int err) noexcept {
  KeptRead &read = kept.reads[kept.count++];
  read.left = 0;
  read.error = err;
}

// Only the library's endpoints keep datagrams, so a generation of 0 on a
// number that keeps them means veskClose has begun (it unmarks the number
// before it waits for the keep lock): a read now would give packets no
// endpoint's generation, as if they came from a descriptor the library did
// not make, and a reply could then leave through the number's next holder.
bool closingEndpoint() noexcept {
  errno = EBADF;
  return false;
}

// The first read of a coalescing receive, into room 0, never waiting.
// False with errno on failure: EMSGSIZE for a read that cannot be split,
// whose datagrams are gone with it.
bool readCoalesced(int sd, KeptDatagrams &kept) noexcept {
  sockaddr_in sender{};
  kept.iovs[0][0] = iovec{kept.room[0], kCoalescedRoom};
  msghdr msg{};
  msg.msg_name = &sender;
  msg.msg_namelen = sizeof sender;
  msg.msg_iov = kept.iovs[0];
  msg.msg_iovlen = 1;
  msg.msg_control = kept.control[0];
  msg.msg_controllen = kKeepControlRoom;
  const uint32_t gen = endpointGeneration(sd);
  if (gen == 0)
    return closingEndpoint();
  ssize_t n = readMessage(sd, msg, readFlags(sd));
  if (n < 0)
    return false;
  if (!splittable(msg)) {
    errno = EMSGSIZE;
    return false;
  }
  keepRead(kept, kept.room[0], static_cast<std::size_t>(n), msg, sender, gen);
  return true;
}

// How a recvmmsg into the caller's packets went.
struct FollowingRead {
  int placed; // packets filled in place, from the first on
  int read;   // messages the call brought (fewer than asked: queue empty)
  bool lump;  // a coalesced lump (or a cut read) came: the rest is kept
};

// Reads up to `want` datagrams with one recvmmsg straight into the
// caller's packets, as a plain batch does. Each message has its room behind
// the packet's payload area, so a coalesced lump (or a datagram longer
// than the area) lands whole: the packets before the first lump are done;
// that lump and every message after it are kept, in order, for the
// packets that follow. False with errno when the call failed.
bool readFollowing(int sd, KeptDatagrams &kept, VeskPkt *pkts, int want,
                   FollowingRead &result) noexcept {
  constexpr std::size_t kArea = VESK_PAYLOAD_MAX;
  for (int i = 0; i < want; ++i) {
    VeskBSDPkt *pkt = record(pkts[i]);
    kept.iovs[i][0] = iovec{pkt->data, kArea};
    kept.iovs[i][1] = iovec{kept.room[i] + kArea, kCoalescedRoom - kArea};
    msghdr &msg = kept.msgs[i].msg_hdr;
    msg = msghdr{};
    msg.msg_name = &pkt->sender;
    msg.msg_namelen = sizeof pkt->sender;
    msg.msg_iov = kept.iovs[i];
    msg.msg_iovlen = 2;
    msg.msg_control = kept.control[i];
    msg.msg_controllen = kKeepControlRoom;
  }
  const uint32_t gen = endpointGeneration(sd);
  if (gen == 0)
    return closingEndpoint();
  int got = ::recvmmsg(sd, kept.msgs, static_cast<unsigned>(want),
                       readFlags(sd), nullptr);
  if (got < 0)
    return false;
  result = FollowingRead{0, got, false};
  for (; result.placed < got; ++result.placed) {
    const mmsghdr &m = kept.msgs[result.placed];
    if (!singleDatagram(m.msg_hdr, m.msg_len))
      break;
    completeRead(m.msg_hdr, record(pkts[result.placed]), sd, m.msg_len, gen);
  }
  result.lump = result.placed < got;
  for (int i = result.placed; i < got; ++i) {
    const mmsghdr &m = kept.msgs[i];
    const VeskBSDPkt *pkt = record(pkts[i]);
    if (!splittable(m.msg_hdr)) {
      keepReadFailure(kept, EMSGSIZE);
      continue;
    }
    // The packet is the caller's and takes another datagram now: its part
    // of the read joins the rest in the room.
    std::memcpy(kept.room[i], pkt->data, m.msg_len < kArea ? m.msg_len : kArea);
    keepRead(kept, kept.room[i], m.msg_len, m.msg_hdr, pkt->sender, gen);
  }
  return true;
}

// Hands the next datagram of a kept read to pkt as a read of its own would
// have: its own length (cut to the payload area like any datagram), the
// read's sender and destination.
void takeKept(KeptRead &read, VeskBSDPkt *pkt, int sd) noexcept {
  const std::size_t rest = read.length - read.next;
  const std::size_t len = read.segment < rest ? read.segment : rest;
  const std::size_t copied = len < sizeof pkt->data ? len : sizeof pkt->data;
  std::memcpy(pkt->data, read.data + read.next, copied);
  pkt->sender = read.sender;
  completeRead(read.msg, pkt, sd, static_cast<ssize_t>(len), read.gen);
  read.next += len;
  --read.left;
}

bool keepsAnything(const KeptDatagrams &kept) noexcept {
  return kept.first < kept.count;
}

// Whether the next kept entry is an error, which ends the receive that
// comes to it after filling packets.
bool errorAhead(const KeptDatagrams &kept) noexcept {
  return keepsAnything(kept) && kept.reads[kept.first].error != 0;
}

// Fills pkts[filled] to pkts[n - 1] from the kept reads, in order; returns
// the new count filled. A kept error is taken (into `err`) only by a
// receive that filled nothing yet.
int takeKeptInto(KeptDatagrams &kept, VeskPkt *pkts, int filled, int n, int sd,
                 int &err) noexcept {
  while (filled < n && keepsAnything(kept)) {
    KeptRead &read = kept.reads[kept.first];
    if (read.error != 0) {
      if (filled == 0) {
        err = read.error;
        ++kept.first;
      }
      break;
    }
    takeKept(read, record(pkts[filled++]), sd);
    --kept.pending;
    if (read.left == 0)
      ++kept.first;
  }
  if (!keepsAnything(kept))
    kept.first = kept.count = 0;
  return filled;
}

// Fills up to n packets from what the endpoint keeps, then, once the
// caller waited (or when something was kept), with reads that never wait,
// until n are filled or the queue is empty. With coalescing on, a read
// goes into a room of its own (one lump, or one datagram); once a read
// brought a single datagram (a plain sender's), reads go by recvmmsg into
// the caller's packets, for the rest of this batch and in the receives
// that follow, until one meets a lump: it keeps that, and the next read
// goes to the room again. With coalescing off every read is such a
// recvmmsg: the socket still reports the lumps it queued coalesced, which
// are split all the same. Kept datagrams always go first and reads happen
// under the lock, so receives on several threads see every datagram once
// and in order. Returns the number filled, or the error result (errno set)
// when nothing was filled and a read failed or a kept error came first.
int fillFromKept(int sd, KeptDatagrams &kept, VeskPkt *pkts, int n,
                 bool waited) noexcept {
  int err = 0;
  int filled = takeKeptInto(kept, pkts, 0, n, sd, err);
  if (err != 0) {
    errno = err;
    return -err;
  }
  if (filled == n || (filled == 0 && !waited) || errorAhead(kept))
    return filled;
  // Reads go on as the last one went: after single datagrams (a plain
  // sender's), straight into the packets.
  bool following = !kept.coalescing || kept.singles;
  bool drained = false;
  while (filled < n && !drained) {
    bool ok;
    if (following) {
      const int want = n - filled < kKeptReads ? n - filled : kKeptReads;
      FollowingRead read{};
      ok = readFollowing(sd, kept, pkts + filled, want, read);
      if (ok) {
        filled += read.placed;
        drained = read.read < want;
        kept.singles = !read.lump;
        following = !kept.coalescing || kept.singles;
      }
    } else {
      ok = readCoalesced(sd, kept);
      kept.singles = ok && kept.reads[0].left == 1;
      following = kept.singles;
    }
    if (!ok) {
      if (filled == 0)
        return errorResult();
      keepReadError(sd, errno);
      return filled;
    }
    filled = takeKeptInto(kept, pkts, filled, n, sd, err);
    if (err != 0) {
      errno = err;
      return -err;
    }
    if (errorAhead(kept))
      break;
  }
  return filled;
}

// Keeps the wake-up descriptor readable exactly while datagrams are kept,
// so that a receive waiting on another thread wakes for datagrams this
// thread's read brought: written when the first is kept, drained when the
// last is handed out.
void syncWakeup(KeptDatagrams &kept) noexcept {
  const bool keeping = keepsAnything(kept);
  if (keeping == kept.woken)
    return;
  const int err = errno;
  std::uint64_t count = 1;
  ssize_t ignored = keeping ? ::write(kept.wake_fd, &count, sizeof count)
                            : ::read(kept.wake_fd, &count, sizeof count);
  (void)ignored;
  kept.woken = keeping;
  errno = err;
}

// fillFromKept under the endpoint's lock; `wake_fd`, when given, gets the
// endpoint's wake-up descriptor for the wait that may follow.
int fillKeeping(int sd, VeskPkt *pkts, int n, bool waited,
                int *wake_fd = nullptr) noexcept {
  Destination &entry = sdaux[sd];
  EntryLock lock(entry.keep_lock);
  KeptDatagrams *kept = entry.kept.load(std::memory_order_relaxed);
  if (kept == nullptr) {
    // veskClose released it meanwhile, or turning coalescing on failed
    // after this receive saw it begin: nothing was read, as when another
    // thread took the datagram.
    const int err =
        entry.created.load(std::memory_order_relaxed) ? EAGAIN : EBADF;
    errno = err;
    return -err;
  }
  if (wake_fd != nullptr)
    *wake_fd = kept->wake_fd;
  int filled = fillFromKept(sd, *kept, pkts, n, waited);
  syncWakeup(*kept);
  return filled;
}

// What a receive on a coalescing endpoint waits for: its socket, and its
// wake-up descriptor, readable while the endpoint keeps datagrams that
// another thread's read brought.
struct Readiness {
  pollfd fds[2];
  nfds_t count = 0;
  void watch(int fd) noexcept { fds[count++] = pollfd{fd, POLLIN, 0}; }
};

// The poll result: > 0 something is ready, 0 time-out (errno set to
// ETIMEDOUT), < 0 failure (errno as poll left it).
int waitReady(Readiness &readiness, int timeout_ms) noexcept {
  int ready = ::poll(readiness.fds, readiness.count, timeout_ms);
  if (ready == 0)
    errno = ETIMEDOUT;
  return ready;
}

int waitKeeping(int sd, int wake_fd, int timeout_ms) noexcept {
  Readiness readiness;
  readiness.watch(sd);
  readiness.watch(wake_fd);
  if (queuesErrors(sd))
    return waitBesideErrors(sd, readiness.fds, readiness.count, timeout_ms);
  return waitReady(readiness, timeout_ms);
}

// veskRecv and veskRecvFrom on an endpoint that keeps datagrams: a kept one
// is handed out without waiting.
VeskPkt receiveKeeping(int sd, int timeout_ms, uint32_t *ppeerip,
                       uint16_t *ppeerport) noexcept {
  // Refused as the wait would refuse it, kept datagrams or not.
  if (timeout_ms < 0) {
    errno = EINVAL;
    return nullptr;
  }
  VeskBSDPkt *pkt = allocPacket();
  if (pkt == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  VeskPkt handle = pkt;
  int wake_fd = -1;
  int got = fillKeeping(sd, &handle, 1, false, &wake_fd);
  if (got == 0) {
    if (waitKeeping(sd, wake_fd, timeout_ms) <= 0) {
      freePacketKeepingErrno(pkt);
      return nullptr;
    }
    got = fillKeeping(sd, &handle, 1, true);
  }
  if (got < 0) {
    freePacketKeepingErrno(pkt);
    return nullptr;
  }
  reportSender(pkt, ppeerip, ppeerport);
  return pkt;
}

// veskRecvBatch on an endpoint that keeps datagrams.
int receiveBatchKeeping(int sd, int timeout_ms, VeskPkt *pkts, int n) noexcept {
  if (timeout_ms < 0) {
    errno = EINVAL;
    return -EINVAL;
  }
  int wake_fd = -1;
  int got = fillKeeping(sd, pkts, n, false, &wake_fd);
  if (got != 0)
    return got;
  int ready = waitKeeping(sd, wake_fd, timeout_ms);
  if (ready == 0)
    return 0;
  if (ready < 0)
    return errorResult();
  return fillKeeping(sd, pkts, n, true);
}

// A plain read on an endpoint, counted while it lasts, so that turning
// coalescing on can wait until no read that missed the change is still
// taking a datagram whole into a packet. keeping() tells a read that
// coalescing came first: it must go through the kept datagrams instead.
// Both sides use sequentially consistent operations: either the read sees
// the endpoint keeping, or the change sees the read counted.
class PlainRead {
public:
  explicit PlainRead(int sd) noexcept
      : entry_(hasTableEntry(sd) ? &sdaux[sd] : nullptr),
        counted_(entry_ != nullptr ? &entry_->plain_reads : nullptr) {}
  bool keeping() const noexcept {
    return entry_ != nullptr &&
           entry_->kept.load(std::memory_order_seq_cst) != nullptr;
  }

private:
  Destination *entry_;
  InFlight counted_;
};

// The first "on" makes what the endpoint keeps and publishes it before the
// system may coalesce, so that no read takes a coalesced lump whole. From
// then on the socket keeps UDP_GRO until veskClose: what it queued
// coalesced stays one lump, and only the segment size the system reports
// with each read tells where to split it. Later calls change only the
// library's own setting, never the socket.
int setCoalescing(int sd, int on) noexcept {
  if (!isEndpoint(sd))
    return -EBADF;
  Destination &entry = sdaux[sd];
  EntryLock lock(entry.keep_lock);
  if (KeptDatagrams *kept = entry.kept.load(std::memory_order_relaxed)) {
    kept->coalescing = on != 0;
    return 0;
  }
  if (on == 0) // never coalesced: nothing to keep
    return setOption(sd, SOL_UDP, UDP_GRO, 0);
  KeptOwner made;
  if (int err = made.make(); err != 0)
    return err;
  made.get()->coalescing = true;
  entry.kept.store(made.get(), std::memory_order_seq_cst);
  awaitNoneInFlight(entry.plain_reads); // as short as one read
  if (int err = setOption(sd, SOL_UDP, UDP_GRO, 1); err != 0) {
    // Receives that saw it published wait for this lock and then find
    // nothing kept.
    entry.kept.store(nullptr, std::memory_order_seq_cst);
    return err;
  }
  made.release();
  return 0;
}

// veskPending: what the endpoint keeps. The library's endpoints answer from
// their entry without a system call; any other open descriptor keeps
// nothing with the library.
int pendingDatagrams(int sd) noexcept {
  if (sd < 0)
    return -EBADF;
  if (isEndpoint(sd)) {
    Destination &entry = sdaux[sd];
    EntryLock lock(entry.keep_lock);
    const KeptDatagrams *kept = entry.kept.load(std::memory_order_relaxed);
    return kept == nullptr ? 0 : kept->pending;
  }
  return ::fcntl(sd, F_GETFD) < 0 ? errorResult() : 0;
}

// One datagram read into a new packet, never waiting.
VeskPkt readOne(int sd, uint32_t *ppeerip, uint16_t *ppeerport) noexcept {
  VeskBSDPkt *pkt = allocPacket();
  if (pkt == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  msghdr msg;
  ReadSlot slot;
  prepareRead(msg, slot, pkt);
  const uint32_t gen = endpointGeneration(sd);
  ssize_t n = readMessage(sd, msg, readFlags(sd));
  if (n < 0) {
    freePacketKeepingErrno(pkt);
    return nullptr;
  }
  completeRead(msg, pkt, sd, n, gen);
  reportSender(pkt, ppeerip, ppeerport);
  return pkt;
}

VeskPkt receive(int sd, int timeout_ms, uint32_t *ppeerip,
                uint16_t *ppeerport) noexcept {
  if (!fitsDescriptorSet(sd)) {
    errno = EBADF;
    return nullptr;
  }
  if (timeout_ms >= 0) {
    if (int err = takeReadError(sd); err != 0) {
      errno = err;
      return nullptr;
    }
  }
  if (keepsDatagrams(sd))
    return receiveKeeping(sd, timeout_ms, ppeerip, ppeerport);
  if (waitReadable(sd, timeout_ms) <= 0)
    return nullptr;
  {
    PlainRead read(sd);
    if (!read.keeping())
      return readOne(sd, ppeerip, ppeerport);
  }
  // Coalescing turned on during the wait: its reads go through the buffer.
  return receiveKeeping(sd, 0, ppeerip, ppeerport);
}

// Refuses an array that names a packet another holder reads (-EBUSY) or
// one packet twice (-EINVAL: both datagrams would land in one buffer and
// the first would be lost). No lock is needed: while the caller holds a
// reference the count cannot drop to 0, and no other thread can add one
// to a packet it holds no reference on, nor mark one. Each packet is
// marked as it is checked, so a second sight of a mark is a repeat, and
// every mark is cleared again before the answer: one pass, O(n).
int batchHoldError(const VeskPkt *pkts, int n) noexcept {
  int result = 0;
  int marked = 0;
  for (; marked < n; ++marked) {
    VeskBSDPkt *pkt = record(pkts[marked]);
    if (referenceCount(pkt).load(std::memory_order_acquire) != 1) {
      result = -EBUSY;
      break;
    }
    if (pkt->batch_mark != 0) {
      result = -EINVAL;
      break;
    }
    pkt->batch_mark = 1;
  }
  for (int i = 0; i < marked; ++i)
    record(pkts[i])->batch_mark = 0;
  return result;
}

int receiveBatch(int sd, int timeout_ms, VeskPkt *pkts, int n) noexcept {
  if (!fitsBatch(pkts, n))
    return -EINVAL;
  for (int i = 0; i < n; ++i)
    if (pkts[i] == nullptr)
      return -EINVAL;
  if (!fitsDescriptorSet(sd))
    return -EBADF;
  if (int bad = batchHoldError(pkts, n); bad != 0)
    return bad;
  if (timeout_ms >= 0) {
    if (int err = takeReadError(sd); err != 0)
      return -err;
  }
  if (keepsDatagrams(sd))
    return receiveBatchKeeping(sd, timeout_ms, pkts, n);
  int ready = waitReadable(sd, timeout_ms);
  if (ready == 0)
    return 0;
  if (ready < 0)
    return errorResult();
  {
    PlainRead read(sd);
    if (!read.keeping())
      return readQueued(sd, pkts, n);
  }
  // Coalescing turned on during the wait: its reads go through the buffer.
  return receiveBatchKeeping(sd, 0, pkts, n);
}

int packetSender(VeskPkt p, uint32_t *ppeerip, uint16_t *ppeerport) noexcept {
  if (p == nullptr || record(p)->rx_sd < 0 || record(p)->rx_no_sender != 0)
    return -1;
  reportSender(record(p), ppeerip, ppeerport);
  return 0;
}

int packetDest(VeskPkt p, uint32_t *plocalip) noexcept {
  if (p == nullptr || record(p)->rx_sd < 0 || record(p)->rx_has_dest == 0)
    return -1;
  if (plocalip != nullptr)
    *plocalip = record(p)->rx_dest;
  return 0;
}

// ---------------------------------------------------------------------------
// What the network says about each datagram
// ---------------------------------------------------------------------------

constexpr int kAllInfo =
    VESK_INFO_TIME | VESK_INFO_TOS | VESK_INFO_TTL | VESK_INFO_ERRORS;

// The error queue is turned on with the entry's bit already set, so that
// no wait meets a queued error it does not expect, and off before the bit
// is cleared; the system empties its queue when it is turned off, and the
// kept errors go with it.
int setErrorQueue(int sd, Destination &entry, bool on) noexcept {
  if (on) {
    if (entry.errors.load(std::memory_order_relaxed) == nullptr) {
      void *mem = std::malloc(sizeof(KeptErrors));
      if (mem == nullptr)
        return -ENOMEM;
      auto *kept = ::new (mem) KeptErrors;
      kept->first = 0;
      kept->count = 0;
      entry.errors.store(kept, std::memory_order_relaxed);
    }
    entry.recv_info.fetch_or(VESK_INFO_ERRORS, std::memory_order_relaxed);
    return setOption(sd, IPPROTO_IP, IP_RECVERR, 1);
  }
  if (int bad = setOption(sd, IPPROTO_IP, IP_RECVERR, 0); bad != 0)
    return bad;
  entry.recv_info.fetch_and(~VESK_INFO_ERRORS, std::memory_order_relaxed);
  if (KeptErrors *kept = entry.errors.load(std::memory_order_relaxed))
    kept->count = 0;
  return 0;
}

int setRecvInfo(int sd, int flags) noexcept {
  if ((flags & ~kAllInfo) != 0)
    return -EINVAL;
  if (!isEndpoint(sd))
    return -EBADF;
  Destination &entry = sdaux[sd];
  EntryLock lock(entry.error_lock);
  struct Option {
    int bit;
    int level;
    int name;
  };
  constexpr Option kOptions[] = {
      {VESK_INFO_TIME, SOL_SOCKET, SO_TIMESTAMPNS},
      {VESK_INFO_TOS, IPPROTO_IP, IP_RECVTOS},
      {VESK_INFO_TTL, IPPROTO_IP, IP_RECVTTL},
  };
  for (const Option &o : kOptions) {
    const bool on = (flags & o.bit) != 0;
    if (int bad = setOption(sd, o.level, o.name, on ? 1 : 0); bad != 0)
      return bad;
    if (on)
      entry.recv_info.fetch_or(o.bit, std::memory_order_relaxed);
    else
      entry.recv_info.fetch_and(~o.bit, std::memory_order_relaxed);
  }
  return setErrorQueue(sd, entry, (flags & VESK_INFO_ERRORS) != 0);
}

bool recorded(VeskPkt p, int fact) noexcept {
  return p != nullptr && record(p)->rx_sd >= 0 &&
         (record(p)->rx_facts & fact) != 0;
}

int packetTime(VeskPkt p, timespec *ts) noexcept {
  if (!recorded(p, VESK_INFO_TIME))
    return -1;
  if (ts != nullptr) {
    int64_t seconds;
    std::memcpy(&seconds, record(p)->rx_sec, sizeof seconds);
    ts->tv_sec = static_cast<time_t>(seconds);
    ts->tv_nsec = static_cast<long>(record(p)->rx_nsec);
  }
  return 0;
}

int packetTos(VeskPkt p) noexcept {
  return recorded(p, VESK_INFO_TOS) ? record(p)->rx_tos : -1;
}

int packetTtl(VeskPkt p) noexcept {
  return recorded(p, VESK_INFO_TTL) ? record(p)->rx_ttl : -1;
}

int setTos(int sd, int tos) noexcept {
  if (tos < 0 || tos > 255)
    return -EINVAL;
  return setOption(sd, IPPROTO_IP, IP_TOS, tos);
}

// takeSocketError, writing `e` only when a record was taken.
int takeSocketErrorInto(int sd, VeskError &e) noexcept {
  VeskError got{};
  int result = takeSocketError(sd, got);
  if (result == 1)
    e = got;
  return result;
}

// Errors the wait kept go first: they are older than the socket's.
int receiveError(int sd, VeskError *e) noexcept {
  if (e == nullptr)
    return -EINVAL;
  if (sd < 0)
    return -EBADF;
  if (!isEndpoint(sd))
    return takeSocketErrorInto(sd, *e);
  Destination &entry = sdaux[sd];
  EntryLock lock(entry.error_lock);
  KeptErrors *kept = entry.errors.load(std::memory_order_relaxed);
  if (kept != nullptr && kept->count > 0) {
    *e = kept->items[kept->first];
    kept->first = (kept->first + 1) % kKeptErrors;
    --kept->count;
    return 1;
  }
  return takeSocketErrorInto(sd, *e);
}

int pathMtu(int sd) noexcept {
  int mtu = 0;
  socklen_t len = sizeof mtu;
  if (::getsockopt(sd, IPPROTO_IP, IP_MTU, &mtu, &len) != 0)
    return errorResult();
  return mtu;
}

// IP_PMTUDISC_DO rather than _PROBE: the system then holds every send to
// the path MTU it knows, so a datagram too large for the path fails at
// once with EMSGSIZE instead of being sent to die at a router. Off is the
// system's usual default, IP_PMTUDISC_WANT.
int setDontFragment(int sd, int on) noexcept {
  const int mode = on != 0 ? IP_PMTUDISC_DO : IP_PMTUDISC_WANT;
  return setOption(sd, IPPROTO_IP, IP_MTU_DISCOVER, mode);
}

// SO_MEMINFO's drop count rather than SO_RXQ_OVFL: it is read when asked,
// adds nothing to each datagram's control data, and counts whether or not
// anything was received since.
int receiveDrops(int sd, uint64_t *count) noexcept {
  if (count == nullptr)
    return -EINVAL;
  uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof meminfo;
  if (::getsockopt(sd, SOL_SOCKET, SO_MEMINFO, meminfo, &len) != 0)
    return errorResult();
  if (len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return -ENOPROTOOPT;
  *count = meminfo[SK_MEMINFO_DROPS];
  return 0;
}

bool fitsPayload(int len) noexcept {
  return len >= 0 && len <= VESK_PAYLOAD_MAX;
}

// Sends the reply from the local address the request reached; interface
// index 0 leaves the way out to routing.
void replyFromDestination(const VeskBSDPkt *pkt, int len) noexcept {
  iovec iov{const_cast<char *>(pkt->data), static_cast<std::size_t>(len)};
  alignas(cmsghdr) unsigned char control[kPktinfoSpace] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in *>(&pkt->sender);
  msg.msg_namelen = sizeof pkt->sender;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = 0;
  info.ipi_spec_dst.s_addr = pkt->rx_dest;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  // The outcome is deliberately not reported.
  ssize_t ignored = ::sendmsg(pkt->rx_sd, &msg, MSG_NOSIGNAL);
  (void)ignored;
}

// Whether the descriptor the packet came in on still leads to its sender.
// Once its endpoint is closed the number may name anything, a TCP
// connection included; a descriptor the library did not make is the
// caller's to keep. Every reply send also refuses SIGPIPE, which a
// connection-oriented socket on the number would raise.
bool receivingEndpointStands(const VeskBSDPkt *pkt) noexcept {
  return pkt->rx_gen == 0 || endpointGeneration(pkt->rx_sd) == pkt->rx_gen;
}

void returnPacket(VeskPkt p0, int len) noexcept {
  if (p0 == nullptr || !fitsPayload(len))
    return;
  const VeskBSDPkt *pkt = record(p0);
  // A packet that was never received, or whose sender is not IPv4, has
  // nobody to answer.
  if (pkt->rx_sd < 0 || pkt->rx_no_sender != 0)
    return;
  // The check and the send are one step against veskClose of the number.
  InFlight reply(pkt->rx_gen != 0 && hasTableEntry(pkt->rx_sd)
                     ? &sdaux[pkt->rx_sd].replies_in_flight
                     : nullptr);
  if (!receivingEndpointStands(pkt))
    return;
  if (pkt->rx_has_dest != 0) {
    replyFromDestination(pkt, len);
    return;
  }
  // The outcome is deliberately not reported.
  ssize_t ignored = ::sendto(
      pkt->rx_sd, pkt->data, static_cast<std::size_t>(len), MSG_NOSIGNAL,
      reinterpret_cast<const sockaddr *>(&pkt->sender), sizeof pkt->sender);
  (void)ignored;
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

// The IPv4 address in one of an interface entry's fields, in network
// order; false when the field is empty or of another family.
bool fieldAddress(const sockaddr *field, uint32_t &addr) noexcept {
  if (field == nullptr || field->sa_family != AF_INET)
    return false;
  sockaddr_in sin;
  std::memcpy(&sin, field, sizeof sin);
  addr = sin.sin_addr.s_addr;
  return true;
}

// Whether the broadcast field of an interface entry holds a broadcast
// address. The field holds the entry's own address when none was given,
// and the peer of a point-to-point address: getifaddrs cannot tell a peer
// from a broadcast address, so only the directed broadcast of the entry's
// own subnet counts (a subnet with a mask shorter than /31 has one), and
// 255.255.255.255, which no peer can be.
bool isBroadcastField(const ifaddrs *ifa, uint32_t field) noexcept {
  uint32_t own = 0;
  uint32_t mask = 0;
  if (!fieldAddress(ifa->ifa_addr, own) || own == field)
    return false;
  if (field == htonl(INADDR_BROADCAST))
    return true;
  if (!fieldAddress(ifa->ifa_netmask, mask))
    return false;
  const uint32_t host_mask = ntohl(mask);
  if (host_mask >= 0xFFFFFFFEu)
    return false;
  return ntohl(field) == ((ntohl(own) & host_mask) | ~host_mask);
}

// 0 if addr is the broadcast address of one of the host's interfaces, 1 if
// not, -1 if the interfaces cannot be listed.
int ISBCAST(uint32_t addr) noexcept {
  InterfaceList list;
  if (::getifaddrs(&list.head) != 0)
    return -1;
  for (const ifaddrs *ifa = list.head; ifa != nullptr; ifa = ifa->ifa_next) {
    uint32_t field = 0;
    if ((ifa->ifa_flags & IFF_BROADCAST) == 0 ||
        !fieldAddress(ifa->ifa_broadaddr, field))
      continue;
    if (field == addr && isBroadcastField(ifa, field))
      return 0;
  }
  return 1;
}

bool isGroupDestination(uint32_t addr) noexcept {
  return isMulticast(addr) || ISBCAST(addr) == 0;
}

// Dissolves the endpoint's association, if it has one, so that datagrams
// from every sender are received again, and keeps the endpoint's port:
// dissolving also releases a port that the system chose at bind time, which
// is then bound again at once.
int dissolveAssociation(int sd) noexcept {
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  if (::getpeername(sd, reinterpret_cast<sockaddr *>(&peer), &peer_len) != 0)
    return errno == ENOTCONN ? 0 : errorResult();
  sockaddr_in before{};
  if (!localAddress(sd, before))
    return errorResult();
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  if (::connect(sd, &unspec, sizeof(sockaddr_in)) != 0)
    return errorResult();
  sockaddr_in after{};
  if (!localAddress(sd, after))
    return errorResult();
  if (after.sin_port != 0 || before.sin_port == 0)
    return 0;
  sockaddr_in again = after;
  again.sin_port = before.sin_port;
  if (::bind(sd, reinterpret_cast<const sockaddr *>(&again), sizeof again) != 0)
    return errorResult();
  return 0;
}

// A refusal to segment that lasts was met on the way to one destination; a
// connect to another may take another way (device, route), so segmented
// sends are tried again there.
void forgetRefusalElsewhere(Destination &entry, uint32_t diaddr,
                            int port) noexcept {
  const uint64_t to = (uint64_t{1} << 48) | (uint64_t{diaddr} << 16) |
                      static_cast<uint16_t>(port);
  if (entry.connected_to.exchange(to, std::memory_order_relaxed) != to)
    entry.unsegmented.store(false, std::memory_order_relaxed);
}

int connectDefault(int sd, uint32_t diaddr, int port) noexcept {
  if (!hasTableEntry(sd))
    return -EBADF;
  Destination &entry = sdaux[sd];
  ModuleLock lock;
  forgetRefusalElsewhere(entry, diaddr, port);
  if (isGroupDestination(diaddr)) {
    // Remembered by the library; the endpoint stays open to datagrams from
    // every sender.
    entry.dipaddr.store(diaddr, std::memory_order_relaxed);
    entry.dport.store(htons(static_cast<uint16_t>(port)),
                      std::memory_order_relaxed);
    return dissolveAssociation(sd);
  }
  entry.dipaddr.store(0, std::memory_order_relaxed);
  sockaddr_in peer = ipv4Address(diaddr, port);
  if (::connect(sd, reinterpret_cast<const sockaddr *>(&peer), sizeof peer) !=
      0)
    return errorResult();
  return 0;
}

// The remembered group destination of an entry, family 0 when sends go to
// the system's association. Read under the module mutex, so that a
// concurrent connect is never seen half-written.
sockaddr_in rememberedDestination(const Destination &entry) noexcept {
  sockaddr_in to{};
  uint32_t dip = entry.dipaddr.load(std::memory_order_relaxed);
  if (dip != 0) {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = dip;
    to.sin_port = entry.dport.load(std::memory_order_relaxed);
  }
  return to;
}

int sendDefault(int sd, const void *buf, int len) noexcept {
  // Cast to size_t, a negative length would read far past the buffer and
  // hand those bytes to the peer of a stream descriptor.
  if (len < 0)
    return -EINVAL;
  if (!hasTableEntry(sd))
    return -EBADF;
  ssize_t n;
  int err;
  {
    ModuleLock lock;
    sockaddr_in to = rememberedDestination(sdaux[sd]);
    n = sendBesidePendingErrors(sd, [&]() noexcept {
      if (to.sin_family == AF_INET)
        return ::sendto(sd, buf, static_cast<std::size_t>(len), 0,
                        reinterpret_cast<const sockaddr *>(&to), sizeof to);
      return ::send(sd, buf, static_cast<std::size_t>(len), 0);
    });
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

// A packet handed to a send: none (an unchecked failed allocation) is
// refused like a length outside the payload area, before any system call.
int packetSendError(VeskPkt pkt, int len) noexcept {
  return pkt == nullptr ? -EINVAL : payloadLengthError(len);
}

int sendBufferTo(int sd, const void *buf, int len, uint32_t dipaddr,
                 int port) noexcept {
  if (len < 0 || (buf == nullptr && len > 0))
    return -EINVAL;
  sockaddr_in to = ipv4Address(dipaddr, port);
  ssize_t n = sendBesidePendingErrors(sd, [&]() noexcept {
    return ::sendto(sd, buf, static_cast<std::size_t>(len), 0,
                    reinterpret_cast<const sockaddr *>(&to), sizeof to);
  });
  return n < 0 ? errorResult() : static_cast<int>(n);
}

int sendPacketTo(int sd, VeskPkt pkt, int len, uint32_t dipaddr,
                 int port) noexcept {
  if (int bad = packetSendError(pkt, len); bad != 0)
    return bad;
  return sendBufferTo(sd, record(pkt)->data, len, dipaddr, port);
}

int sendPacket(int sd, VeskPkt pkt, int len) noexcept {
  if (int bad = packetSendError(pkt, len); bad != 0)
    return bad;
  return sendDefault(sd, pkt, len);
}

constexpr int kMaxSegmentedBytes = 65507;

// How many packets from `first` on one segmented send can carry: packets of
// one length L, the last possibly shorter but never empty (an empty segment
// would vanish), at most max_segments of them and L times their count
// within 65507.
int stretchAt(const int *lens, int first, int n, int max_segments) noexcept {
  const int len = lens[first];
  if (len <= 0)
    return 1;
  const int most = kMaxSegmentedBytes / len < max_segments
                       ? kMaxSegmentedBytes / len
                       : max_segments;
  int count = 1;
  while (first + count < n && count < most && lens[first + count] == len)
    ++count;
  if (first + count < n && count < most && lens[first + count] > 0 &&
      lens[first + count] < len)
    ++count;
  return count;
}

// A refusal to segment that a plain send of the same packets does not meet:
// the segment too long for the route (EINVAL; EMSGSIZE on newer kernels),
// a device that cannot checksum (EIO), a kernel without the option.
bool segmentationRefused(int err) noexcept {
  return err == EINVAL || err == EMSGSIZE || err == EIO || err == ENOPROTOOPT ||
         err == EOPNOTSUPP;
}

// A refusal that every later segmented send on the endpoint would meet too;
// one for the length concerns only that length (and longer ones).
bool refusedForGood(int err) noexcept {
  return err != EINVAL && err != EMSGSIZE;
}

// Sends a batch in order: stretches that segmentation can carry with one
// sendmsg each, everything else with sendmmsg in chunks. Stops at the first
// send that fails or comes back short; the count sent so far is the result.
class BatchSender {
public:
  BatchSender(int sd, const VeskPkt *pkts, const int *lens,
              const sockaddr_in &to, int max_segments) noexcept
      : sd_(sd), pkts_(pkts), lens_(lens), to_(to),
        max_segments_(max_segments) {}

  // Returns the number of packets sent, or the error result when none was.
  int send(int n, Destination &entry, bool may_segment) noexcept {
    int next = 0;
    while (next < n && !stopped_) {
      int count = may_segment ? stretchAt(lens_, next, n, max_segments_) : 1;
      if (count >= 2 && lens_[next] < refused_len_) {
        sendStretch(next, count, entry, may_segment);
      } else {
        count = 1;
        queue(next, count);
      }
      next += count;
    }
    flush();
    return sent_ > 0 || !failed_ ? sent_ : errorResult(err_);
  }

private:
  void address(msghdr &msg) noexcept {
    if (to_.sin_family == AF_INET) {
      msg.msg_name = const_cast<sockaddr_in *>(&to_);
      msg.msg_namelen = sizeof to_;
    }
  }

  // Ends the batch after a failed send (its errno) or a short one.
  void fail(int err) noexcept {
    stopped_ = true;
    failed_ = true;
    err_ = err;
  }

  // Adds `count` packets from `first` on to the pending sendmmsg, sending
  // the pending ones whenever a chunk is full.
  void queue(int first, int count) noexcept {
    for (int i = first; i < first + count && !stopped_; ++i) {
      iovs_[pending_] =
          iovec{record(pkts_[i])->data, static_cast<std::size_t>(lens_[i])};
      msgs_[pending_] = mmsghdr{};
      address(msgs_[pending_].msg_hdr);
      msgs_[pending_].msg_hdr.msg_iov = &iovs_[pending_];
      msgs_[pending_].msg_hdr.msg_iovlen = 1;
      if (++pending_ == kChunk)
        flush();
    }
  }

  // A stretch the system refuses to segment goes out with the plain sends,
  // after what is pending, so the order holds.
  void sendStretch(int first, int count, Destination &entry,
                   bool &may_segment) noexcept {
    flush();
    if (stopped_)
      return;
    int err = 0;
    if (sendSegmented(first, count, err))
      return;
    if (!segmentationRefused(err)) {
      fail(err);
      return;
    }
    if (refusedForGood(err)) {
      entry.unsegmented.store(true, std::memory_order_relaxed);
      may_segment = false;
    } else {
      refused_len_ = lens_[first];
    }
    queue(first, count);
  }

  void flush() noexcept {
    if (pending_ == 0 || stopped_)
      return;
    const int want = pending_;
    pending_ = 0;
    int got = sendBesidePendingErrors(sd_, [&]() noexcept {
      return ::sendmmsg(sd_, msgs_, static_cast<unsigned>(want), 0);
    });
    if (got < 0) {
      fail(errno);
      return;
    }
    sent_ += got;
    stopped_ = got < want;
  }

  // One sendmsg of `count` packets from `first` on, segment size the first
  // one's length. Whether all went out; `err` the errno if not.
  bool sendSegmented(int first, int count, int &err) noexcept {
    iovec iovs[kMaxSegments];
    for (int i = 0; i < count; ++i)
      iovs[i] = iovec{record(pkts_[first + i])->data,
                      static_cast<std::size_t>(lens_[first + i])};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    address(msg);
    msg.msg_iov = iovs;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(lens_[first]);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    ssize_t done = sendBesidePendingErrors(
        sd_, [&]() noexcept { return ::sendmsg(sd_, &msg, 0); });
    if (done < 0) {
      err = errno;
      return false;
    }
    sent_ += count;
    return true;
  }

  int sd_;
  const VeskPkt *pkts_;
  const int *lens_;
  const sockaddr_in &to_;
  int max_segments_;
  mmsghdr msgs_[kChunk];
  iovec iovs_[kChunk];
  int pending_ = 0;
  int sent_ = 0;
  // Lengths the route refused to segment in this batch: not tried again.
  int refused_len_ = VESK_PAYLOAD_MAX + 1;
  bool stopped_ = false;
  bool failed_ = false;
  int err_ = 0;
};

int setSegmentation(int sd, int max_segments) noexcept {
  if (max_segments < 1 || max_segments > kMaxSegments)
    return -EINVAL;
  if (!isEndpoint(sd))
    return -EBADF;
  sdaux[sd].max_segments.store(max_segments, std::memory_order_relaxed);
  return 0;
}

int sendBatch(int sd, const VeskPkt *pkts, const int *lens, int n) noexcept {
  if (!fitsBatch(pkts, n) || lens == nullptr)
    return -EINVAL;
  for (int i = 0; i < n; ++i)
    if (int bad = packetSendError(pkts[i], lens[i]); bad != 0)
      return bad;
  if (!hasTableEntry(sd))
    return -EBADF;
  Destination &entry = sdaux[sd];
  sockaddr_in to;
  {
    ModuleLock lock;
    to = rememberedDestination(entry);
  }
  // Segmentation only on the library's own endpoints, known to be UDP.
  const int max_segments = entry.max_segments.load(std::memory_order_relaxed);
  const bool may_segment = entry.created.load(std::memory_order_relaxed) &&
                           !entry.unsegmented.load(std::memory_order_relaxed) &&
                           max_segments >= 2;
  BatchSender sender(sd, pkts, lens, to, max_segments);
  return sender.send(n, entry, may_segment);
}

// ---------------------------------------------------------------------------
// Multicast membership and interfaces
// ---------------------------------------------------------------------------

// Interface address for joins and leaves on every endpoint; 0 lets the
// system choose. One indivisible word, read at each join or leave.
std::atomic<uint32_t> veskMcastIfAddr{0};

int membershipRequest(int sd, uint32_t mcaddr, uint32_t ifaddr,
                      int cmd) noexcept {
  ip_mreqn req{};
  req.imr_multiaddr.s_addr = mcaddr;
  req.imr_address.s_addr = ifaddr;
  req.imr_ifindex = 0;
  if (::setsockopt(sd, IPPROTO_IP, cmd, &req, sizeof req) != 0)
    return errorResult();
  return 0;
}

int mc_doit(int sd, uint32_t mcaddr, int cmd) noexcept {
  return membershipRequest(
      sd, mcaddr, veskMcastIfAddr.load(std::memory_order_relaxed), cmd);
}

// A join on a shared endpoint: the system's first, then the group into the
// endpoint's list and its filter. A join the filter cannot follow is
// undone on the same interface, so that the list and the filter always
// hold what the system holds.
int joinShared(int sd, Destination &entry, uint32_t mcaddr) noexcept {
  if (entry.group_count == kSharedGroups)
    return -ENOBUFS;
  const uint32_t ifaddr = veskMcastIfAddr.load(std::memory_order_relaxed);
  if (int rc = membershipRequest(sd, mcaddr, ifaddr, IP_ADD_MEMBERSHIP);
      rc != 0)
    return rc;
  entry.groups[entry.group_count] = mcaddr;
  if (attachGroupFilter(sd, entry.groups, entry.group_count + 1) != 0) {
    const int err = errno;
    membershipRequest(sd, mcaddr, ifaddr, IP_DROP_MEMBERSHIP);
    return errorResult(err);
  }
  ++entry.group_count;
  return 0;
}

// A leave on a shared endpoint: the system's first, then one entry of the
// group out of the list; the filter changes when it was the last.
int leaveShared(int sd, Destination &entry, uint32_t mcaddr) noexcept {
  if (int rc = mc_doit(sd, mcaddr, IP_DROP_MEMBERSHIP); rc != 0)
    return rc;
  uint32_t *end = entry.groups + entry.group_count;
  uint32_t *found = std::find(entry.groups, end, mcaddr);
  if (found == end) // joined by the program itself, with setsockopt
    return 0;
  *found = end[-1];
  --entry.group_count;
  if (std::find(entry.groups, end - 1, mcaddr) != end - 1)
    return 0; // still joined on another interface
  if (attachGroupFilter(sd, entry.groups, entry.group_count) != 0)
    return errorResult();
  return 0;
}

// Joins and leaves on the library's shared endpoints keep their filter in
// step; on every other descriptor they go straight to the system.
int changeMembership(int sd, uint32_t mcaddr, int cmd) noexcept {
  if (!hasTableEntry(sd))
    return mc_doit(sd, mcaddr, cmd);
  Destination &entry = sdaux[sd];
  EntryLock lock(entry.group_lock);
  if (!entry.filtered)
    return mc_doit(sd, mcaddr, cmd);
  return cmd == IP_ADD_MEMBERSHIP ? joinShared(sd, entry, mcaddr)
                                  : leaveShared(sd, entry, mcaddr);
}

// Time-to-live and loopback of an endpoint's outgoing group datagrams: one
// int option each, the value checked before the system sees it.
int setMulticastOption(int sd, int name, int value, int max) noexcept {
  if (value < 0 || value > max)
    return -EINVAL;
  return setOption(sd, IPPROTO_IP, name, value);
}

} // namespace

// ---------------------------------------------------------------------------
// Exported interface
// ---------------------------------------------------------------------------

extern "C" {

const char *veskVersion(void) { return VESK_VERSION_STRING; }

VeskPkt veskAllocPacket(void) { return allocPacket(); }

void veskRefPacket(VeskPkt p) {
  if (p == nullptr)
    return;
  ModuleLock lock;
  std::atomic_ref<int> count = referenceCount(record(p));
  count.store(count.load(std::memory_order_relaxed) + 1,
              std::memory_order_relaxed);
}

void veskFreePacket(VeskPkt p) { freePacket(p); }

void *veskBufPtr(VeskPkt p) { return p; }

int veskPktLen(VeskPkt p) { return p == nullptr ? -1 : record(p)->rx_len; }

int veskPktSender(VeskPkt p, uint32_t *ppeerip, uint16_t *ppeerport) {
  return packetSender(p, ppeerip, ppeerport);
}

int veskPktDest(VeskPkt p, uint32_t *plocalip) {
  return packetDest(p, plocalip);
}

int veskSocket(int port) { return createEndpoint(port, false); }

int veskSocketShared(int port) { return createEndpoint(port, true); }

int veskClose(int sd) { return closeEndpoint(sd); }

int veskLocalPort(int sd) { return localPort(sd); }

VeskPkt veskRecvFrom(int sd, int timeout_ms, uint32_t *ppeerip,
                     uint16_t *ppeerport) {
  return receive(sd, timeout_ms, ppeerip, ppeerport);
}

VeskPkt veskRecv(int sd, int timeout_ms) {
  return receive(sd, timeout_ms, nullptr, nullptr);
}

void veskReturnPacket(VeskPkt p0, int len) { returnPacket(p0, len); }

int veskRecvBatch(int sd, int timeout_ms, VeskPkt *pkts, int n) {
  return receiveBatch(sd, timeout_ms, pkts, n);
}

int veskSetCoalescing(int sd, int on) { return setCoalescing(sd, on); }

int veskSetRecvInfo(int sd, int flags) { return setRecvInfo(sd, flags); }

int veskPktTime(VeskPkt p, struct timespec *ts) { return packetTime(p, ts); }

int veskPktTos(VeskPkt p) { return packetTos(p); }

int veskPktTtl(VeskPkt p) { return packetTtl(p); }

int veskSetTos(int sd, int tos) { return setTos(sd, tos); }

int veskRecvError(int sd, VeskError *e) { return receiveError(sd, e); }

int veskPathMtu(int sd) { return pathMtu(sd); }

int veskSetDontFragment(int sd, int on) { return setDontFragment(sd, on); }

int veskDrops(int sd, uint64_t *count) { return receiveDrops(sd, count); }
int veskPending(int sd) { return pendingDatagrams(sd); }

int veskConnect(int sd, uint32_t diaddr, int port) {
  return connectDefault(sd, diaddr, port);
}

int veskSend(int sd, const void *buf, int len) {
  return sendDefault(sd, buf, len);
}

int veskSendPkt(int sd, VeskPkt pkt, int len) {
  int result = sendPacket(sd, pkt, len);
  freePacket(pkt);
  return result;
}

int veskSendPktTo(int sd, VeskPkt pkt, int len, uint32_t dipaddr, int port) {
  int result = sendPacketTo(sd, pkt, len, dipaddr, port);
  freePacket(pkt);
  return result;
}

int veskSendBatch(int sd, const VeskPkt *pkts, const int *lens, int n) {
  return sendBatch(sd, pkts, lens, n);
}

int veskSetSegmentation(int sd, int max_segments) {
  return setSegmentation(sd, max_segments);
}

int veskSendTo(int sd, const void *buf, int len, uint32_t dipaddr, int port) {
  return sendBufferTo(sd, buf, len, dipaddr, port);
}

void veskSetIfMcastInp(uint32_t ifipaddr) {
  veskMcastIfAddr.store(ifipaddr, std::memory_order_relaxed);
}

int veskJoinMcast(int sd, uint32_t mcaddr) {
  return changeMembership(sd, mcaddr, IP_ADD_MEMBERSHIP);
}

int veskLeaveMcast(int sd, uint32_t mcaddr) {
  return changeMembership(sd, mcaddr, IP_DROP_MEMBERSHIP);
}

int veskSetIfMcastOut(int sd, uint32_t ifipaddr) {
  in_addr ifaddr{};
  ifaddr.s_addr = ifipaddr;
  if (::setsockopt(sd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) !=
      0)
    return errorResult();
  return 0;
}

int veskSetMcastTtl(int sd, int ttl) {
  return setMulticastOption(sd, IP_MULTICAST_TTL, ttl, 255);
}

int veskSetMcastLoop(int sd, int on) {
  return setMulticastOption(sd, IP_MULTICAST_LOOP, on, 1);
}

} // extern "C"
