/* SPDX-License-Identifier: MIT */
// Test-side interposition of the system calls and allocator the library uses.
//
// Linked into a test executable, these definitions take precedence over the C
// library's for the library too, so a test can make one call fail on demand,
// capture what reached setsockopt, hand the library a made-up interface list
// and count the library's heap blocks. Faults and counters concern only calls
// made from inside libveskBSD, so the test's own sockets and allocations are
// never disturbed.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vt {

enum class Call {
  socket,
  setsockopt,
  bind,
  close,
  connect,
  send,
  sendto,
  sendmsg,
  sendmmsg,
  recvmsg,
  recvmmsg,
  select,
  getifaddrs,
  getpeername,
  getsockname,
  getsockopt,
  malloc,
  poll,
  count_
};

// Whether interposing `call` is compiled in (sanitizer builds own malloc, and
// the thread sanitizer owns the descriptor calls).
bool available(Call call);

// Makes `times` calls of `call` from the library fail with `err` (the call
// returns -1, or null for malloc, and leaves errno = err), after letting
// `skip` calls through first. err 0 leaves errno at 0.
void failNext(Call call, int err, int times = 1, int skip = 0);

// Clears all faults, counters, the setsockopt log and the fake interfaces.
void reset();

// Calls of `call` made from the library since the last reset.
long calls(Call call);

struct SockoptRecord {
  int fd;
  int level;
  int name;
  std::vector<unsigned char> value;
};
// Every setsockopt made from the library since the last reset, in order.
std::vector<SockoptRecord> sockoptLog();

struct FakeInterface {
  std::string name;
  unsigned flags;                    // IFF_* flags
  uint32_t addr;                     // network byte order
  std::optional<uint32_t> broadaddr; // network byte order; none: null pointer
  int broadFamily = 2;               // AF_INET unless a test says otherwise
  uint32_t netmask = htonl(0xFFFFFF00u); // network byte order; a /24
};
// While set, getifaddrs returns this list (in this order) instead of the
// host's interfaces.
void setFakeInterfaces(std::vector<FakeInterface> list);
void clearFakeInterfaces();
// Lists handed out by getifaddrs (fake or real) and not yet freed.
long liveInterfaceLists();

// Heap blocks the library obtained with malloc and has not released.
long libraryLiveBlocks();
// Size of the last block the library asked malloc for.
std::size_t lastLibraryAllocSize();

// Shifts the blocks malloc gives the library by `bytes` (0 to 15) past a
// 16-byte boundary, to try the library's placement on every alignment.
void setLibraryAllocMisalignment(unsigned bytes);

// Open descriptors of this process (entries of /proc/self/fd).
int openDescriptorCount();

// Where the library's block came from in the last allocation (0 if none),
// and an optional byte that fills every new library block (-1: leave the
// allocator's contents), to see which bytes the library wrote.
std::uintptr_t lastLibraryAllocAddress();
void setLibraryAllocFill(int byte);

struct SelectTimeout {
  long sec;
  long usec;
};
// The time-out the library last handed to select, if it called select.
std::optional<SelectTimeout> lastSelectTimeout();
// Runs `hook` once, right after the library's next select that reported a
// ready descriptor and before the library goes on (for example to drain the
// socket so that the read after the wait finds nothing).
void onNextSelectReady(std::function<void()> hook);

// Runs `hook` once, on the calling thread, right before the library's next
// send, sendto or sendmsg reaches the system (for example to widen the
// window between a check the library made and its send).
void beforeNextSend(std::function<void()> hook);

// Runs `hook` once, on the calling thread, right after the library's next
// recvmsg or recvmmsg returns from the system and before the library goes
// on (for example to close the endpoint and make another on its number
// between a read and what the library records of it).
void afterNextRead(std::function<void()> hook);

// Flags of the library's last read, recvmsg or recvmmsg (-1 if none).
int lastReadFlags();

// Offers the system only `bytes` of control room in each message of the
// library's next `times` reads (recvmsg or recvmmsg), after letting `skip`
// reads through: what a read whose room more receive options crowd than it
// has looks like (MSG_CTRUNC, the messages that did not fit left out).
void cutControlNext(std::size_t bytes, int times = 1, int skip = 0);

struct SendRecord {
  int fd;
  bool addressed;      // sendto with a destination, as opposed to send
  int family;          // destination family (sendto only)
  uint32_t addr;       // network byte order (sendto only)
  uint16_t port;       // host byte order (sendto only)
  std::size_t len;     // bytes asked for
  bool blocked;        // refused by the group-send guard below
  uint32_t source = 0; // IP_PKTINFO source of a sendmsg, network order; 0: none
};
// Every send, sendto and sendmsg made from the library since the last reset,
// and one record per message of a sendmmsg.
std::vector<SendRecord> sendLog();

struct MessageCallRecord {
  Call call;            // sendmsg or sendmmsg
  std::size_t messages; // datagrams asked for: segments of a segmented
                        // sendmsg, otherwise its one or sendmmsg's count
  std::size_t segment;  // UDP_SEGMENT size of a sendmsg; 0: none
  long result;          // what the call returned
  int err;              // errno when it failed, else 0
};
// Every sendmsg and sendmmsg made from the library since the last reset,
// one record per call, in order, with its outcome.
std::vector<MessageCallRecord> messageCallLog();

struct ConnectRecord {
  int fd;
  int family;
  uint32_t addr; // network byte order
  uint16_t port; // host byte order
};
// Every connect made from the library since the last reset.
std::vector<ConnectRecord> connectLog();

// Guard against traffic leaving the machine: unless allowed, a send or
// sendto from the library to any address outside 127.0.0.0/8 (multicast and
// broadcast included) is refused with ENETUNREACH and logged as blocked,
// without reaching the system. The guard stands aside in a network
// namespace other than the machine's (one entered after the process
// started, or one that differs from init's), and when a test allows such
// sends explicitly. Not changed by reset().
void setGroupSendsAllowed(bool allowed);

} // namespace vt
