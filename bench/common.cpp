// SPDX-License-Identifier: MIT
#include "common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <latch>
#include <thread>

namespace vb {

// Prepares the sockets, processors, threads and child processes that the benchmark runs on. Where
// setup cannot go on, a SetupError is thrown, usually with the text for errno, so library return
// codes are first turned into errno values. The queue helpers build on one another: capacity is
// found by draining a socket, filling it and reading the kernel's drop counter. Parallel runs pin
// and warm their threads first, then release them together and time them.
void Fd::reset() noexcept {
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

void Endpoint::reset() noexcept {
  if (sd_ >= 0)
    veskClose(sd_);
  sd_ = -1;
}

namespace {
[[noreturn]] void fail(const std::string &what) {
  throw SetupError{what + ": " + std::strerror(errno)};
}
} // namespace

uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

sockaddr_in loopbackTo(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = loopbackAddress();
  sa.sin_port = htons(port);
  return sa;
}

Endpoint libraryEndpoint() {
  int sd = veskSocket(0);
  if (sd < 0) {
    // A result of -1 is mapped to EMFILE, since read as a negated errno it would say EPERM. Other
    // negative results are negated, so -13 becomes 13, EACCES.
    errno = sd == -1 ? EMFILE : -sd;
    fail("veskSocket");
  }
  return Endpoint(sd);
}

Fd rawEndpoint() {
  Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
  if (!fd.valid())
    fail("socket");
  // Port 0 lets the kernel pick a free port, which localPort can read back. If bind fails, the
  // throw destroys fd and so closes the socket.
  sockaddr_in local = loopbackTo(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
    fail("bind");
  return fd;
}

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    fail("getsockname");
  return ntohs(sa.sin_port);
}

void connectLoopback(int fd, uint16_t port) {
  sockaddr_in to = loopbackTo(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
    fail("connect");
}

void connectLibrary(int sd, uint16_t port) {
  int rc = veskConnect(sd, loopbackAddress(), port);
  if (rc != 0) {
    errno = -rc;
    fail("veskConnect");
  }
}

void enlargeReceiveBuffer(int fd, long datagrams) {
  // A queued loopback datagram is charged well under 2 KiB of buffer; the
  // kernel doubles the value asked for on top of that.
  long bytes = datagrams * 2048 + (1 << 20);
  // 1000 datagrams ask for 1000 * 2048 + 1048576 = 3096576 bytes. The cap at 1 GiB keeps the value
  // within an int.
  int ask = bytes > (1L << 30) ? (1 << 30) : static_cast<int>(bytes);
  // The forced option ignores the system limit but needs a privilege. The plain one below succeeds
  // even when the kernel cuts the size to that limit, so success does not prove the room is there;
  // queueCapacity measures it.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) == 0)
    return;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask) != 0)
    fail("SO_RCVBUF");
}

void setReceiveTimeout(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  // 1500 ms becomes 1 s and 500000 us. An ms of 0 gives an all-zero timeval, which the kernel
  // takes as no timeout.
  tv.tv_usec = (ms % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    fail("SO_RCVTIMEO");
}

uint32_t socketDrops(int fd) {
  std::array<uint32_t, SK_MEMINFO_VARS> info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info.data(), &len) != 0)
    fail("SO_MEMINFO");
  return info[SK_MEMINFO_DROPS];
}

namespace {
constexpr int kBatch = 256;
} // namespace

long discardQueued(int fd) {
  static char sink[kBatch][VESK_PAYLOAD_MAX];
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {sink[i], sizeof sink[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long total = 0;
  // Bounded: a queue never holds more than a few hundred thousand datagrams.
  for (int pass = 0; pass < 100000; ++pass) {
    // MSG_DONTWAIT makes an empty queue return -1 instead of blocking. Other errors end the loop
    // the same way and are not reported.
    int got = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0)
      break;
    total += got;
  }
  return total;
}

long fillQueue(int fd, long count) {
  static char payload[kPayload];
  std::memset(payload, 'q', sizeof payload);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> msgs{};
  for (int i = 0; i < kBatch; ++i) {
    // Every message points at the same 64 bytes, as sending only reads them. No destination is
    // set, so fd must be connected.
    iov[i] = {payload, sizeof payload};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long sent = 0;
  while (sent < count) {
    // A count of 600 goes out as 256, 256 and 88. When the kernel accepts only part of a batch,
    // the next pass asks for what is left.
    long want = count - sent < kBatch ? count - sent : kBatch;
    int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(want), 0);
    if (n <= 0)
      break;
    sent += n;
  }
  return sent;
}

long queueCapacity(int rx, int tx, long want) {
  // Leftover datagrams would take up room and make the queue look smaller than it is.
  discardQueued(rx);
  const uint32_t before = socketDrops(rx);
  const long sent = fillQueue(tx, want);
  // The unsigned subtraction stays right when the counter wraps between the two readings: from
  // 4294967290 to 4 gives 10.
  const long dropped = static_cast<long>(socketDrops(rx) - before);
  discardQueued(rx);
  if (sent == want && dropped == 0)
    return want;
  // With 1000 sent and 600 dropped, 400 were held and the result is 360. The tenth taken off
  // leaves a margin against drops in later fills.
  const long held = sent - dropped;
  if (held < 100)
    throw SetupError{"the receive queue holds fewer than 100 datagrams"};
  return held * 9 / 10;
}

int moveInheritedDescriptors() {
  int moved = 0;
  for (int fd = 3; fd < VESK_MAX_SD; ++fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
      continue; // not open
    // The duplicate is made before the old number is closed, so a descriptor that cannot be
    // duplicated stays where it is. Code still holding an old number would then use a closed one,
    // so call this before descriptors are stored.
    int cmd = (flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
    if (::fcntl(fd, cmd, 100) >= 0 && ::close(fd) == 0)
      ++moved;
  }
  return moved;
}

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return {0};
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set))
      cpus.push_back(cpu);
  if (cpus.empty())
    cpus.push_back(0);
  return cpus;
}

std::vector<int> preferredCpus() {
  std::vector<int> cpus = allowedCpus();
  std::reverse(cpus.begin(), cpus.end());
  return cpus;
}

bool pinCallingThread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

AffinityGuard::AffinityGuard() {
  CPU_ZERO(&saved_);
  // When the set cannot be read, have_ stays false and the destructor leaves the thread's affinity
  // alone.
  have_ =
      ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_) == 0;
}

AffinityGuard::~AffinityGuard() {
  if (have_)
    ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
}

// A forked child inherits an ignored or handled SIGALRM; restoring the default action first makes
// sure the alarm ends it.
void boundChildLife(unsigned seconds) {
  ::signal(SIGALRM, SIG_DFL);
  ::alarm(seconds);
}

bool reapChild(pid_t pid) {
  // Every child arms its own alarm, so this wait ends.
  int status = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // Only an interrupted wait is retried. A child killed by its alarm has not exited normally, so
    // it yields false.
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid)
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (r < 0 && errno != EINTR)
      return false;
  }
  return false;
}

} // namespace vb

namespace vb {

// Needs at least one thread, since the earliest start and latest end are read from the vectors. An
// exception leaving warm or measured ends the process, as nothing in the thread catches it.
ParallelResult runParallel(int threads, const std::vector<int> &cpus,
                           const std::function<void(int)> &warm,
                           const std::function<long(int)> &measured) {
  const auto n = static_cast<std::size_t>(threads);
  std::vector<Clock::time_point> starts(n), ends(n);
  std::vector<long> done(n, 0);
  std::latch ready(threads);
  {
    // The jthread destructors join at the end of this scope, so the vectors are read only after
    // all threads have written them. Each thread writes only its own slots and needs no lock.
    std::vector<std::jthread> pool;
    for (std::size_t i = 0; i < n; ++i)
      pool.emplace_back([&, i] {
        int index = static_cast<int>(i);
        if (i < cpus.size() && cpus[i] >= 0)
          pinCallingThread(cpus[i]);
        warm(index);
        ready.arrive_and_wait();
        starts[i] = Clock::now();
        done[i] = measured(index);
        ends[i] = Clock::now();
      });
  } // joins
  ParallelResult result;
  // Threads running from 0 to 90 and from 5 to 100 give 100, not the longest single run of 95.
  result.wall_ns = nanosBetween(*std::min_element(starts.begin(), starts.end()),
                                *std::max_element(ends.begin(), ends.end()));
  for (long d : done)
    result.done += d;
  return result;
}

} // namespace vb
