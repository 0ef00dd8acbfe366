// SPDX-License-Identifier: MIT
#include "interpose.h"

#include <dirent.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <link.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||     \
    __has_feature(memory_sanitizer)
// Set when a sanitizer is on that brings its own allocator, seen through clang's __has_feature or
// gcc's macros. It leaves out the malloc and free at the end and makes isLibraryPacket answer
// false, since no block then carries a tag.
#define VT_SANITIZED 1
#endif
#if __has_feature(thread_sanitizer)
// Goes further than VT_SANITIZED: the socket wrappers are left out as well, so available() answers
// false for every call.
#define VT_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_SANITIZED 1
#endif
#if defined(__SANITIZE_THREAD__)
#define VT_TSAN 1
#endif

// The entry points of glibc's own allocator. malloc and free below use them instead of a dlsym
// lookup, because dlsym may itself allocate and would come back into the wrapper before it had an
// address to call.
extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);

namespace vt {
namespace {

constexpr std::size_t kCalls = static_cast<std::size_t>(Call::count_);

// One planned failure for one kind of call. While times is above 0, skip calls pass first, then
// times calls fail with err. With skip 1 and times 2, the first call passes, the second and third
// fail and the fourth passes.
struct Fault {
  std::atomic<int> skip{0};
  std::atomic<int> times{0};
  std::atomic<int> err{0};
};

std::array<Fault, kCalls> faults;
std::array<std::atomic<long>, kCalls> counters;
// The difference of the two is the number of blocks still held. reset() leaves both alone, so a
// test compares a count taken before with one taken after.
std::atomic<long> libAllocs{0}, libFrees{0};

// Blocks handed to the library carry a header just below the pointer: the
// start of the real block and a tag no malloc chunk size can equal. free
// recognises them by the tag, since the library's own free may be a tail
// call whose return address is its caller's.
constexpr std::uint64_t kTag = 0xFEEDFACECAFEF00Dull;
// Two 8-byte fields: the real block's address at user - 16 and the tag at user - 8.
constexpr std::size_t kHeader = 16;
std::atomic<unsigned> misalign{0};
// A byte value from 0 to 255 written over each new library block, or -1 to leave the memory as it
// came.
std::atomic<int> allocFill{-1};
std::atomic<std::uintptr_t> lastAllocAddress{0};

// Asks for 32 bytes more than the caller: 16 for the header and up to 15 of shift. With raw at
// 0x1010 and a shift of 3, base is 0x1020, pad is 0 and the user pointer is 0x1023.
[[maybe_unused]] void *tagBlock(std::size_t size) {
  unsigned shift = misalign.load();
  auto *raw = static_cast<unsigned char *>(__libc_malloc(size + kHeader + 16));
  if (raw == nullptr)
    return nullptr;
  // Align the user block to 16 first, then shift it by the asked amount.
  auto base = reinterpret_cast<std::uintptr_t>(raw + kHeader);
  // The offset stays below 16, within the spare bytes asked for above.
  std::uintptr_t pad = (16 - (base & 15)) & 15;
  // Masking the sum keeps the offset below 16 and still gives the asked misalignment. If base ends
  // in 8, pad is 8; with a shift of 10 the offset is 18 & 15 = 2, and the pointer ends in 8 + 2 =
  // 10.
  unsigned char *user = raw + kHeader + ((pad + shift) & 15);
  if (int fill = allocFill.load(); fill >= 0)
    std::memset(user, fill, size);
  lastAllocAddress = reinterpret_cast<std::uintptr_t>(user);
  // Copied with memcpy because a shifted user pointer leaves the header fields unaligned too.
  std::memcpy(user - 16, &raw, sizeof raw);
  std::memcpy(user - 8, &kTag, sizeof kTag);
  return user;
}

// The real block behind a tagged pointer, or null for any other pointer.
[[maybe_unused]] void *untagBlock(void *p) {
  // For a plain glibc pointer the 8 bytes below it are the chunk's size field, so they can be read
  // and do not match the tag.
  auto *user = static_cast<unsigned char *>(p);
  std::uint64_t tag;
  std::memcpy(&tag, user - 8, sizeof tag);
  if (tag != kTag)
    return nullptr;
  void *raw;
  std::memcpy(&raw, user - 16, sizeof raw);
  // Wipes the tag before the block goes back, so that a stale copy in freed memory does not mark
  // something else as the library's.
  std::uint64_t clear = 0;
  std::memcpy(user - 8, &clear, sizeof clear);
  return raw;
}
std::atomic<std::size_t> lastAllocSize{0};
std::atomic<long> liveLists{0};

// The address range of the library, filled in at load. While both are 0, fromLibrary is false for
// every address, and nothing is counted or failed by return address.
std::uintptr_t libLo = 0, libHi = 0;

// Guards the logs, the hooks, the fake interface lists and the select timeout. It is not
// recursive: code that holds it must not call appendRecord, setHook or runHook.
std::mutex logMutex;
// The logs and hooks are plain pointers that start as null without running a constructor, so a
// wrapper called early in start-up finds them in a usable state.
std::vector<SockoptRecord> *sockopts = nullptr; // created on first use
std::vector<FakeInterface> *fakeIfs = nullptr;
[[maybe_unused]] std::vector<void *> *fakeBlocks = nullptr;
std::vector<SendRecord> *sends = nullptr;
std::vector<ConnectRecord> *connects = nullptr;
std::vector<MessageCallRecord> *messageCalls = nullptr;
// Empty both before the library's first select and after a select with no timeout.
std::optional<SelectTimeout> selectTimeout;
std::function<void()> *selectHook = nullptr;
std::function<void()> *sendHook = nullptr;
std::function<void()> *readHook = nullptr;
std::atomic<int> readFlags{-1};
std::atomic<std::size_t> controlCut{0};
std::atomic<int> controlCutTimes{0}, controlCutSkip{0};
// Lifts the loopback guard for all destinations, not just groups. reset() does not put it back.
std::atomic<bool> groupSendsAllowed{false};

int findLibrary(dl_phdr_info *info, size_t, void *) {
  if (info->dlpi_name == nullptr ||
      std::strstr(info->dlpi_name, "libveskBSD") == nullptr)
    return 0;
  // Takes the lowest start and the highest end of the loadable segments. Loaded at 0x7000 with
  // segments 0 to 0x1000 and 0x2000 to 0x3000, the range is 0x7000 to 0xA000, and the gap between
  // them counts as the library.
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD)
      continue;
    std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    std::uintptr_t hi = lo + ph.p_memsz;
    if (libLo == 0 || lo < libLo)
      libLo = lo;
    if (hi > libHi)
      libHi = hi;
  }
  // A result other than 0 ends dl_iterate_phdr, so the first matching object is the one used.
  return 1;
}

#if !defined(VT_TSAN)
bool inSeparateNamespace();
#endif

// Runs when this object is loaded, normally before main. The range is not looked up again, so the
// library has to be loaded by then.
__attribute__((constructor)) void locateLibrary() {
  dl_iterate_phdr(findLibrary, nullptr);
#if !defined(VT_TSAN)
  inSeparateNamespace(); // remembers the namespace the process started in
#endif
}

bool fromLibrary(const void *ra) {
  auto a = reinterpret_cast<std::uintptr_t>(ra);
  return a >= libLo && a < libHi;
}

// Counts the call and tells whether it must fail now (errno already set).
bool shouldFail(Call call, bool fromLib) {
  // Calls from elsewhere are neither counted nor do they use up a planned failure, so a test's own
  // socket calls do not disturb its plan.
  if (!fromLib)
    return false;
  auto i = static_cast<std::size_t>(call);
  // Counted before the fault is looked at, so calls() includes the calls that were made to fail.
  counters[i].fetch_add(1);
  Fault &f = faults[i];
  if (f.times.load() <= 0)
    return false;
  // A skipped call lowers skip but not times, and skip is not touched at all while no failure is
  // planned.
  if (f.skip.load() > 0) {
    f.skip.fetch_sub(1);
    return false;
  }
  f.times.fetch_sub(1);
  errno = f.err.load();
  return true;
}

[[maybe_unused]] bool shouldFail(Call call, const void *ra) {
  return shouldFail(call, fromLibrary(ra));
}

// Whether `buf` is the payload of a packet the library allocated. A reply
// may reach sendto as a tail call, whose return address is then the
// library's caller's; the buffer still shows where it came from.
[[maybe_unused]] bool isLibraryPacket(const void *buf) {
#if defined(VT_SANITIZED)
  (void)buf;
  return false;
#else
  // Looks for the tag below each of the 16 block starts that would put buf 12 to 27 bytes into the
  // block. For buf at 0x1030 those starts run from 0x1015 to 0x1024. The lowest read is 35 bytes
  // below buf, and the check against 64 keeps the subtraction from wrapping.
  auto h = reinterpret_cast<std::uintptr_t>(buf);
  if (h < 64)
    return false;
  for (std::uintptr_t user = h - 27; user <= h - 12; ++user) {
    std::uint64_t tag;
    std::memcpy(&tag, reinterpret_cast<const void *>(user - 8), sizeof tag);
    if (tag == kTag)
      return true;
  }
  return false;
#endif
}

// RTLD_NEXT finds the definition that follows this object in the search order, that is, the
// function the wrapper stands in front of.
template <typename Fn> Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The static makes the lookup happen once per wrapper, on its first call, and the language guards
// that against several threads arriving together. The type comes from the system's own
// declaration.
#define VT_REAL(name)                                                          \
  static auto real_##name = vt::real<decltype(&::name)>(#name)

} // namespace

// Tests ask this before they plan a failure or set a hook, since in a build without the wrapper
// neither would ever take effect.
bool available(Call call) {
#if defined(VT_TSAN)
  (void)call;
  return false;
#elif defined(VT_SANITIZED)
  return call != Call::malloc;
#else
  (void)call;
  return true;
#endif
}

void failNext(Call call, int err, int times, int skip) {
  Fault &f = faults[static_cast<std::size_t>(call)];
  // times is stored last because shouldFail tests it first: with no failure pending before, a
  // thread that sees the new count also sees its err and skip.
  f.err = err;
  f.skip = skip;
  f.times = times;
}

void reset() {
  for (auto &f : faults) {
    // Clearing times first disarms the fault before its other fields change.
    f.times = 0;
    f.skip = 0;
    f.err = 0;
  }
  for (auto &c : counters)
    c = 0;
  misalign = 0;
  allocFill = -1;
  lastAllocAddress = 0;
  readFlags = -1;
  // With no cuts left the size in controlCut is not used, so it can keep its old value.
  controlCutTimes = 0;
  controlCutSkip = 0;
  std::lock_guard<std::mutex> lock(logMutex);
  if (sockopts != nullptr)
    sockopts->clear();
  if (sends != nullptr)
    sends->clear();
  if (connects != nullptr)
    connects->clear();
  if (messageCalls != nullptr)
    messageCalls->clear();
  selectTimeout.reset();
  // A hook still waiting is dropped without being run. One that runHook has already taken out is
  // no longer in the slot and runs to its end.
  delete selectHook;
  selectHook = nullptr;
  delete sendHook;
  sendHook = nullptr;
  delete readHook;
  readHook = nullptr;
  // Lists already handed out stay valid, because buildFakeList copied the entries into a block of
  // their own.
  delete fakeIfs;
  fakeIfs = nullptr;
}

long calls(Call call) { return counters[static_cast<std::size_t>(call)]; }

std::vector<SockoptRecord> sockoptLog() {
  // The log is copied under the lock, so the caller can walk the result while other threads go on
  // sending. The other log getters do the same.
  std::lock_guard<std::mutex> lock(logMutex);
  return sockopts != nullptr ? *sockopts : std::vector<SockoptRecord>{};
}

void setFakeInterfaces(std::vector<FakeInterface> list) {
  std::lock_guard<std::mutex> lock(logMutex);
  delete fakeIfs;
  // An empty list is not the same as none: getifaddrs then succeeds with a null list instead of
  // asking the system.
  fakeIfs = new std::vector<FakeInterface>(std::move(list));
}

void clearFakeInterfaces() {
  std::lock_guard<std::mutex> lock(logMutex);
  delete fakeIfs;
  fakeIfs = nullptr;
}

long liveInterfaceLists() { return liveLists; }

// free counts by tag, so a library block counts as freed whoever frees it. Where malloc is not
// replaced the result stays 0.
long libraryLiveBlocks() { return libAllocs - libFrees; }

std::size_t lastLibraryAllocSize() { return lastAllocSize; }

// Whole multiples of 16 have no effect: 17 gives a shift of 1, and 16 gives 0.
void setLibraryAllocMisalignment(unsigned bytes) { misalign = bytes % 16; }

std::uintptr_t lastLibraryAllocAddress() { return lastAllocAddress; }

// A negative value turns filling off; otherwise the low byte counts, so 0x1A5 fills with 0xA5.
void setLibraryAllocFill(int byte) { allocFill = byte < 0 ? -1 : byte & 0xFF; }

std::optional<SelectTimeout> lastSelectTimeout() {
  std::lock_guard<std::mutex> lock(logMutex);
  return selectTimeout;
}

// Sets the one-shot hook in `slot`, replacing one not run yet.
void setHook(std::function<void()> *&slot, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(logMutex);
  delete slot;
  slot = new std::function<void()>(std::move(hook));
}

void onNextSelectReady(std::function<void()> hook) {
  setHook(selectHook, std::move(hook));
}

void beforeNextSend(std::function<void()> hook) {
  setHook(sendHook, std::move(hook));
}

void afterNextRead(std::function<void()> hook) {
  setHook(readHook, std::move(hook));
}

int lastReadFlags() { return readFlags; }

void cutControlNext(std::size_t bytes, int times, int skip) {
  // As in failNext, the count that arms the cut is stored last, after the size and the skip it
  // goes with.
  controlCut = bytes;
  controlCutSkip = skip;
  controlCutTimes = times;
}

std::vector<MessageCallRecord> messageCallLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  return messageCalls != nullptr ? *messageCalls
                                 : std::vector<MessageCallRecord>{};
}

std::vector<SendRecord> sendLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  return sends != nullptr ? *sends : std::vector<SendRecord>{};
}

std::vector<ConnectRecord> connectLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  return connects != nullptr ? *connects : std::vector<ConnectRecord>{};
}

void setGroupSendsAllowed(bool allowed) { groupSendsAllowed = allowed; }

int openDescriptorCount() {
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int n = 0;
  while (dirent *e = readdir(dir))
    if (e->d_name[0] != '.')
      ++n;
  closedir(dir);
  return n - 1; // the directory stream's own descriptor
}

#if !defined(VT_TSAN)
namespace {

template <typename Record>
void appendRecord(std::vector<Record> *&log, const Record &r) {
  // Takes logMutex itself, so a wrapper must have released it before it logs here.
  std::lock_guard<std::mutex> lock(logMutex);
  if (log == nullptr)
    log = new std::vector<Record>;
  log->push_back(r);
}

// Whether a datagram to `addr` would leave the loopback. Outside a network
// namespace of the test's own, only 127.0.0.0/8 is a place to send to.
bool leavesLoopback(uint32_t addr) { return (ntohl(addr) >> 24) != 127; }

// The network namespace a path names, as readlink shows it ("" if unknown).
std::string namespaceOf(const char *path) {
  char buf[64];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Whether this process runs in a network namespace other than the
// machine's own: one it moved to after loading (a forked test child), or
// one that differs from init's. Unknown counts as the machine's own.
bool inSeparateNamespace() {
  // Set once, by the call locateLibrary makes at load. Without that early call, a process that had
  // moved before its first send would compare the new namespace with itself.
  static const std::string atLoad = namespaceOf("/proc/self/ns/net");
  std::string now = namespaceOf("/proc/self/ns/net");
  if (now.empty())
    return false;
  if (now != atLoad)
    return true;
  std::string init = namespaceOf("/proc/1/ns/net");
  return !init.empty() && init != now;
}

// The destination of a library send, or none for a plain send on an
// unconnected socket.
std::optional<sockaddr_in> sendDestination(int fd, const sockaddr *to,
                                           socklen_t tolen) {
  sockaddr_in sin{};
  if (to != nullptr) {
    // An address too short or of another family has no IPv4 destination to judge, so the guard
    // lets it through and the kernel decides.
    if (tolen < sizeof sin || to->sa_family != AF_INET)
      return std::nullopt;
    std::memcpy(&sin, to, sizeof sin);
    return sin;
  }
  // The real function is called directly, so this lookup leaves the wrapper's count and planned
  // failures alone.
  static auto real_getpeername =
      real<int (*)(int, sockaddr *, socklen_t *)>("getpeername");
  socklen_t len = sizeof sin;
  if (real_getpeername(fd, reinterpret_cast<sockaddr *>(&sin), &len) != 0 ||
      sin.sin_family != AF_INET)
    return std::nullopt;
  return sin;
}

// Logs a library send and tells whether the guard refuses it.
bool logAndGuardSend(int fd, const sockaddr *to, socklen_t tolen,
                     std::size_t len, uint32_t source = 0) {
  SendRecord r{fd, to != nullptr, 0, 0, 0, len, false, source};
  std::optional<sockaddr_in> dest = sendDestination(fd, to, tolen);
  // A send without an address keeps family, address and port at 0 in the log, although the guard
  // below still judges it by the connected peer.
  if (to != nullptr && to->sa_family == AF_INET && dest) {
    r.family = AF_INET;
    r.addr = dest->sin_addr.s_addr;
    r.port = ntohs(dest->sin_port);
  } else if (to != nullptr) {
    r.family = to->sa_family;
  }
  r.blocked = dest && leavesLoopback(dest->sin_addr.s_addr) &&
              !groupSendsAllowed && !inSeparateNamespace();
  appendRecord(sends, r);
  return r.blocked;
}

// The IP_PKTINFO source address a sendmsg asks for, or 0.
uint32_t pktinfoSource(const msghdr *msg) {
  if (msg->msg_control == nullptr || msg->msg_controllen == 0)
    return 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Control data is copied out rather than read through a cast, since its alignment is not
      // given for the type.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi_spec_dst.s_addr;
    }
  }
  return 0;
}

// Takes the one-shot hook out of `slot` and runs it, if one is set,
// keeping errno.
void runHook(std::function<void()> *&slot) {
  std::function<void()> *hook = nullptr;
  {
    // Swapping under the lock gives the hook to exactly one thread. It then runs with the lock
    // released, so it may call functions here that take it, and may even set the next hook.
    std::lock_guard<std::mutex> lock(logMutex);
    std::swap(hook, slot);
  }
  if (hook == nullptr)
    return;
  int saved = errno;
  (*hook)();
  delete hook;
  errno = saved;
}

// The hooks of afterNextRead and beforeNextSend.
void runReadHook() { runHook(readHook); }
void runSendHook() { runHook(sendHook); }

std::size_t messageLength(const msghdr *msg) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < msg->msg_iovlen; ++i)
    n += msg->msg_iov[i].iov_len;
  return n;
}

bool fromLibraryMessage(const void *ra, const msghdr *msg) {
  return fromLibrary(ra) ||
         (msg->msg_iovlen > 0 && isLibraryPacket(msg->msg_iov[0].iov_base));
}

// The UDP_SEGMENT size a sendmsg asks for, or 0.
std::size_t segmentSize(const msghdr *msg) {
  if (msg->msg_control == nullptr || msg->msg_controllen == 0)
    return 0;
  for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(msg), c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
      uint16_t size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size;
    }
  }
  return 0;
}

// Logs a library sendmsg or sendmmsg after it returned, keeping its errno.
template <typename Result>
Result logMessageCall(Call call, std::size_t messages, std::size_t segment,
                      Result result) {
  // errno is read before appendRecord, whose allocation could change it, and put back afterwards,
  // so the library sees the error of the send itself. A success is logged with error 0.
  const int err = result < 0 ? errno : 0;
  appendRecord(messageCalls, MessageCallRecord{call, messages, segment,
                                               static_cast<long>(result), err});
  errno = err != 0 ? err : errno;
  return result;
}

bool logAndGuardMessage(int fd, const msghdr *msg) {
  return logAndGuardSend(fd, static_cast<const sockaddr *>(msg->msg_name),
                         msg->msg_namelen, messageLength(msg),
                         pktinfoSource(msg));
}

} // namespace
#endif // !VT_TSAN

namespace {

// One heap block holding the whole fake list, so freeifaddrs frees it whole.
[[maybe_unused]] ifaddrs *
buildFakeList(const std::vector<FakeInterface> &list) {
  // An interface entry together with all that its pointers refer to, so one allocation serves the
  // whole list.
  struct Node {
    ifaddrs ifa;
    sockaddr_in addr;
    sockaddr_in mask;
    sockaddr_in bcast;
    char name[IFNAMSIZ];
  };
  if (list.empty())
    return nullptr;
  auto *nodes = static_cast<Node *>(std::calloc(list.size(), sizeof(Node)));
  if (nodes == nullptr)
    return nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const FakeInterface &in = list[i];
    Node &n = nodes[i];
    // Copies at most IFNAMSIZ - 1 characters. The last byte stays 0 from calloc, so a longer name
    // is cut but still ended.
    std::strncpy(n.name, in.name.c_str(), IFNAMSIZ - 1);
    n.addr.sin_family = AF_INET;
    n.addr.sin_addr.s_addr = in.addr;
    n.ifa.ifa_name = n.name;
    n.ifa.ifa_flags = in.flags;
    n.ifa.ifa_addr = reinterpret_cast<sockaddr *>(&n.addr);
    n.mask.sin_family = AF_INET;
    n.mask.sin_addr.s_addr = in.netmask;
    n.ifa.ifa_netmask = reinterpret_cast<sockaddr *>(&n.mask);
    // Without a broadcast address the pointer stays null, as calloc left it.
    if (in.broadaddr) {
      n.bcast.sin_family = static_cast<sa_family_t>(in.broadFamily);
      n.bcast.sin_addr.s_addr = *in.broadaddr;
      n.ifa.ifa_broadaddr = reinterpret_cast<sockaddr *>(&n.bcast);
    }
    n.ifa.ifa_next = i + 1 < list.size() ? &nodes[i + 1].ifa : nullptr;
  }
  // ifa is the first member of the first node, so this is also the start of the block and can be
  // given to free.
  return &nodes[0].ifa;
}

// Whether the library's read now offers a cut control room.
[[maybe_unused]] bool cutsControlNow() {
  // Decides once per read call and uses up one skip or one cut, under the same rules as
  // shouldFail.
  if (controlCutTimes.load() <= 0)
    return false;
  if (controlCutSkip.load() > 0) {
    controlCutSkip.fetch_sub(1);
    return false;
  }
  controlCutTimes.fetch_sub(1);
  return true;
}

[[maybe_unused]] void cutControl(msghdr &msg) {
  // Lowers the offered room and never raises it, so the kernel is not told of more space than the
  // caller's buffer has.
  if (msg.msg_controllen > controlCut.load())
    msg.msg_controllen = controlCut.load();
}

} // namespace
} // namespace vt

using vt::Call;

// A macro and not a function, because the return address has to be that of the wrapper's caller;
// inside a helper it would point into the wrapper.
#define VT_FAIL(call, value)                                                   \
  do {                                                                         \
    if (vt::available(call) &&                                                 \
        vt::shouldFail(call, __builtin_return_address(0)))                     \
      return value;                                                            \
  } while (0)

#if !defined(VT_TSAN)

extern "C" {

int socket(int domain, int type, int protocol) {
  VT_REAL(socket);
  VT_FAIL(Call::socket, -1);
  return real_socket(domain, type, protocol);
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t len) {
  VT_REAL(setsockopt);
  // Logged before the planned failure is applied, so an option that is made to fail appears in the
  // log too. The value's bytes are copied, since the caller's buffer may not outlive the call.
  if (vt::fromLibrary(__builtin_return_address(0))) {
    std::lock_guard<std::mutex> lock(vt::logMutex);
    if (vt::sockopts == nullptr)
      vt::sockopts = new std::vector<vt::SockoptRecord>;
    const auto *bytes = static_cast<const unsigned char *>(value);
    vt::sockopts->push_back({fd, level, name, {bytes, bytes + len}});
  }
  VT_FAIL(Call::setsockopt, -1);
  return real_setsockopt(fd, level, name, value, len);
}

int bind(int fd, const sockaddr *addr, socklen_t len) {
  VT_REAL(bind);
  VT_FAIL(Call::bind, -1);
  return real_bind(fd, addr, len);
}

int close(int fd) {
  VT_REAL(close);
  // A planned failure returns before the real close, so the descriptor stays open.
  VT_FAIL(Call::close, -1);
  return real_close(fd);
}

int connect(int fd, const sockaddr *addr, socklen_t len) {
  VT_REAL(connect);
  if (vt::fromLibrary(__builtin_return_address(0))) {
    // Family -1 stands for a null address. Address and port stay 0 unless a whole IPv4 address was
    // given.
    vt::ConnectRecord r{fd, addr != nullptr ? addr->sa_family : -1, 0, 0};
    if (addr != nullptr && addr->sa_family == AF_INET &&
        len >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      std::memcpy(&sin, addr, sizeof sin);
      r.addr = sin.sin_addr.s_addr;
      r.port = ntohs(sin.sin_port);
    }
    vt::appendRecord(vt::connects, r);
  }
  VT_FAIL(Call::connect, -1);
  return real_connect(fd, addr, len);
}

ssize_t send(int fd, const void *buf, size_t len, int flags) {
  VT_REAL(send);
  // Logging comes first, then a planned failure, then the guard, so a planned errno wins over
  // ENETUNREACH. The hook runs last, only for a send that really goes out.
  bool blocked = vt::fromLibrary(__builtin_return_address(0)) &&
                 vt::logAndGuardSend(fd, nullptr, 0, len);
  VT_FAIL(Call::send, -1);
  if (blocked) {
    errno = ENETUNREACH;
    return -1;
  }
  if (vt::fromLibrary(__builtin_return_address(0)))
    vt::runSendHook();
  return real_send(fd, buf, len, flags);
}

ssize_t sendto(int fd, const void *buf, size_t len, int flags,
               const sockaddr *to, socklen_t tolen) {
  VT_REAL(sendto);
  // Because a tail call hides the library's return address, the result of both tests is passed to
  // shouldFail here in place of VT_FAIL.
  bool fromLib =
      vt::fromLibrary(__builtin_return_address(0)) || vt::isLibraryPacket(buf);
  bool blocked = fromLib && vt::logAndGuardSend(fd, to, tolen, len);
  if (vt::shouldFail(Call::sendto, fromLib))
    return -1;
  if (blocked) {
    errno = ENETUNREACH;
    return -1;
  }
  if (fromLib)
    vt::runSendHook();
  return real_sendto(fd, buf, len, flags, to, tolen);
}

ssize_t sendmsg(int fd, const msghdr *msg, int flags) {
  VT_REAL(sendmsg);
  bool fromLib = vt::fromLibraryMessage(__builtin_return_address(0), msg);
  bool blocked = fromLib && vt::logAndGuardMessage(fd, msg);
  const std::size_t segment = fromLib ? vt::segmentSize(msg) : 0;
  // Rounds up to the number of datagrams the kernel will cut: 2500 bytes in segments of 1000 give
  // (2500 + 999) / 1000 = 3.
  const std::size_t messages =
      segment == 0 ? 1 : (vt::messageLength(msg) + segment - 1) / segment;
  ssize_t result;
  if (vt::shouldFail(Call::sendmsg, fromLib)) {
    result = -1;
  } else if (blocked) {
    errno = ENETUNREACH;
    result = -1;
  } else {
    if (fromLib)
      vt::runSendHook();
    result = real_sendmsg(fd, msg, flags);
  }
  if (!fromLib)
    return result;
  return vt::logMessageCall(Call::sendmsg, messages, segment, result);
}

int sendmmsg(int fd, mmsghdr *msgs, unsigned int n, int flags) {
  VT_REAL(sendmmsg);
  bool fromLib = vt::fromLibrary(__builtin_return_address(0));
  bool blocked = false;
  // Each message is logged even after one was refused, and a single refused destination stops the
  // whole batch. The hook of beforeNextSend is not run for a batch.
  if (fromLib)
    for (unsigned int i = 0; i < n; ++i)
      blocked = vt::logAndGuardMessage(fd, &msgs[i].msg_hdr) || blocked;
  int result;
  if (vt::shouldFail(Call::sendmmsg, fromLib)) {
    result = -1;
  } else if (blocked) {
    errno = ENETUNREACH;
    result = -1;
  } else {
    result = real_sendmmsg(fd, msgs, n, flags);
  }
  if (!fromLib)
    return result;
  return vt::logMessageCall(Call::sendmmsg, n, 0, result);
}

ssize_t recvmsg(int fd, msghdr *msg, int flags) {
  VT_REAL(recvmsg);
  // Noted before a planned failure, so lastReadFlags() also tells of a read that was made to fail.
  if (vt::fromLibrary(__builtin_return_address(0)))
    vt::readFlags = flags;
  VT_FAIL(Call::recvmsg, -1);
  const bool library = vt::fromLibrary(__builtin_return_address(0));
  // The caller's own header is changed, so the kernel sees the smaller room and sets MSG_CTRUNC
  // when the control messages do not fit.
  if (library && vt::cutsControlNow())
    vt::cutControl(*msg);
  ssize_t n = real_recvmsg(fd, msg, flags);
  // Runs after the real read whatever it returned, a failed one included; a planned failure
  // returns earlier and leaves the hook waiting.
  if (library)
    vt::runReadHook();
  return n;
}

int recvmmsg(int fd, mmsghdr *msgs, unsigned int n, int flags,
             timespec *timeout) {
  VT_REAL(recvmmsg);
  if (vt::fromLibrary(__builtin_return_address(0)))
    vt::readFlags = flags;
  VT_FAIL(Call::recvmmsg, -1);
  const bool library = vt::fromLibrary(__builtin_return_address(0));
  // One cut covers all n messages of the call and lowers the count by one.
  if (library && vt::cutsControlNow())
    for (unsigned i = 0; i < n; ++i)
      vt::cutControl(msgs[i].msg_hdr);
  int got = real_recvmmsg(fd, msgs, n, flags, timeout);
  if (library)
    vt::runReadHook();
  return got;
}

int getpeername(int fd, sockaddr *addr, socklen_t *len) {
  VT_REAL(getpeername);
  VT_FAIL(Call::getpeername, -1);
  return real_getpeername(fd, addr, len);
}

int getsockname(int fd, sockaddr *addr, socklen_t *len) {
  VT_REAL(getsockname);
  VT_FAIL(Call::getsockname, -1);
  return real_getsockname(fd, addr, len);
}

int getsockopt(int fd, int level, int name, void *value, socklen_t *len) {
  VT_REAL(getsockopt);
  VT_FAIL(Call::getsockopt, -1);
  return real_getsockopt(fd, level, name, value, len);
}

int select(int nfds, fd_set *r, fd_set *w, fd_set *e, timeval *tv) {
  VT_REAL(select);
  bool fromLib = vt::fromLibrary(__builtin_return_address(0));
  // Saved before the real call, because Linux writes the time left back into tv.
  if (fromLib) {
    std::lock_guard<std::mutex> lock(vt::logMutex);
    if (tv != nullptr)
      vt::selectTimeout = vt::SelectTimeout{tv->tv_sec, tv->tv_usec};
    else
      vt::selectTimeout.reset();
  }
  VT_FAIL(Call::select, -1);
  int rc = real_select(nfds, r, w, e, tv);
  // The hook waits for a select that reports something ready; a timeout or an error leaves it set.
  if (fromLib && rc > 0)
    vt::runHook(vt::selectHook);
  return rc;
}

int poll(pollfd *fds, nfds_t n, int timeout) {
  VT_REAL(poll);
  VT_FAIL(Call::poll, -1);
  return real_poll(fds, n, timeout);
}

int getifaddrs(ifaddrs **out) {
  VT_REAL(getifaddrs);
  VT_FAIL(Call::getifaddrs, -1);
  {
    std::lock_guard<std::mutex> lock(vt::logMutex);
    if (vt::fakeIfs != nullptr) {
      *out = vt::buildFakeList(*vt::fakeIfs);
      if (*out != nullptr) {
        // Remembers the block so that freeifaddrs can tell a fake list from a real one. An empty
        // list is null and is neither remembered nor counted, which matches the null test in
        // freeifaddrs.
        if (vt::fakeBlocks == nullptr)
          vt::fakeBlocks = new std::vector<void *>;
        vt::fakeBlocks->push_back(*out);
        ++vt::liveLists;
      }
      return 0;
    }
  }
  int rc = real_getifaddrs(out);
  // Real lists are counted from any caller, not just the library.
  if (rc == 0 && *out != nullptr)
    ++vt::liveLists;
  return rc;
}

void freeifaddrs(ifaddrs *list) {
  VT_REAL(freeifaddrs);
  if (list != nullptr)
    --vt::liveLists;
  {
    std::lock_guard<std::mutex> lock(vt::logMutex);
    if (vt::fakeBlocks != nullptr) {
      for (auto it = vt::fakeBlocks->begin(); it != vt::fakeBlocks->end();
           ++it) {
        // A fake list is one calloc block and goes back with a single free. Its entry is removed
        // first, since a later list may get the same address.
        if (*it == list) {
          vt::fakeBlocks->erase(it);
          std::free(list);
          return;
        }
      }
    }
  }
  if (list != nullptr)
    real_freeifaddrs(list);
}

} // extern "C"

#endif // !VT_TSAN

#if !defined(VT_SANITIZED)

extern "C" {

void *malloc(size_t size) {
  // Read in malloc itself, where level 0 is still the address of its caller.
  const void *ra = __builtin_return_address(0);
  if (vt::shouldFail(Call::malloc, ra))
    return nullptr;
  // Other callers get a plain block without a header, which free recognises by the missing tag.
  if (!vt::fromLibrary(ra))
    return __libc_malloc(size);
  void *p = vt::tagBlock(size);
  if (p != nullptr) {
    vt::libAllocs.fetch_add(1);
    vt::lastAllocSize = size;
  }
  return p;
}

void free(void *p) {
  if (p == nullptr)
    return;
  // A tagged pointer lies inside its real block, so the allocator must be given the address kept
  // in the header instead.
  if (void *raw = vt::untagBlock(p)) {
    vt::libFrees.fetch_add(1);
    p = raw;
  }
  __libc_free(p);
}

} // extern "C"

#endif // !VT_SANITIZED
