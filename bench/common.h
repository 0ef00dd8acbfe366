/* SPDX-License-Identifier: MIT */
// Helpers shared by the benchmark's workloads: descriptors, loopback
// addresses, processor pinning, clocks and a barrier against the optimiser.
#pragma once

#include "vesk.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vb {

// Payload of every benchmark datagram.
constexpr int kPayload = 64;

// Bytes of one packet's heap block in the library on LP64: the record (1472
// payload, 16 sender, 4 descriptor, 8 block pointer, 4 count, 4 length, 4
// destination, 4 destination flag) plus the 27-byte placement margin. The
// malloc counterpart asks for the same.
constexpr std::size_t kPacketBlock = 1543;

// Keeps a value alive and memory written, so that a measured loop cannot be
// folded away by the compiler.
template <typename T> inline void keep(T const &value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// A raw descriptor closed with close(2) on every way out.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() noexcept;

private:
  int fd_ = -1;
};

// A library endpoint closed with veskClose.
class Endpoint {
public:
  Endpoint() = default;
  explicit Endpoint(int sd) noexcept : sd_(sd) {}
  ~Endpoint() { reset(); }
  Endpoint(Endpoint &&other) noexcept : sd_(other.sd_) { other.sd_ = -1; }
  Endpoint &operator=(Endpoint &&other) noexcept {
    if (this != &other) {
      reset();
      sd_ = other.sd_;
      other.sd_ = -1;
    }
    return *this;
  }
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  int get() const noexcept { return sd_; }
  bool valid() const noexcept { return sd_ >= 0; }
  void reset() noexcept;

private:
  int sd_ = -1;
};

// Thrown by setup code (never inside a measured loop) when the machine does
// not let a workload be built; the workload is then reported as skipped.
struct SetupError {
  std::string what;
};

uint32_t loopbackAddress(); // 127.0.0.1, network byte order
sockaddr_in loopbackTo(uint16_t port);

// A library endpoint on a port the system picks (the library binds it to
// every address; the benchmark only ever sends to 127.0.0.1).
Endpoint libraryEndpoint();
// A raw UDP socket bound to 127.0.0.1 on a port the system picks.
Fd rawEndpoint();
uint16_t localPort(int fd);
void connectLoopback(int fd, uint16_t port);
void connectLibrary(int sd, uint16_t port);
// Room for at least `datagrams` queued 64-byte datagrams (forced past the
// system limit when allowed, which root is).
void enlargeReceiveBuffer(int fd, long datagrams);
// Bounds blocking reads, so that a lost datagram cannot stall a raw loop.
void setReceiveTimeout(int fd, int ms);
// Datagrams the socket dropped for want of room since it was made.
uint32_t socketDrops(int fd);
// How many of `want` datagrams sent through `tx` the socket `rx` behind it
// can hold without dropping any (somewhat less than it held, when it could
// not hold them all: a receive buffer that could not be forced is small).
long queueCapacity(int rx, int tx, long want);
// Throws away whatever is queued on fd; returns how many datagrams.
long discardQueued(int fd);
// Queues `count` 64-byte datagrams on the socket behind connected `fd` in
// batches (one sendmmsg per 256); returns how many were accepted.
long fillQueue(int fd, long count);

// Library endpoints must be below descriptor 20, and a run started by a
// build tool inherits descriptors of its own; this moves every open one
// between 3 and 19 to 100 or above (same close-on-exec flag), so that the
// workloads with many endpoints have room. Returns how many were moved.
int moveInheritedDescriptors();

// Processors this process may run on, and pinning the calling thread.
std::vector<int> allowedCpus();
// The same, highest number first: the first processors of a machine tend
// to take device interrupts, so the suite pins its threads from the other
// end.
std::vector<int> preferredCpus();
bool pinCallingThread(int cpu);

// Restores the calling thread's processor set when it goes out of scope.
class AffinityGuard {
public:
  AffinityGuard();
  ~AffinityGuard();
  AffinityGuard(const AffinityGuard &) = delete;
  AffinityGuard &operator=(const AffinityGuard &) = delete;

private:
  cpu_set_t saved_;
  bool have_;
};

using Clock = std::chrono::steady_clock;
inline double nanosBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

// Waits for a child process (which bounds its own life with an alarm);
// true when it exited with status 0.
bool reapChild(pid_t pid);
// In a child process: ends it by signal after `seconds` whatever happens.
void boundChildLife(unsigned seconds);

// Runs `threads` threads at once, thread i pinned to cpus[i] when cpus has
// an entry for it (>= 0). Each runs warm(i), waits for all the others, then
// runs measured(i), which returns the operations it completed. The wall time
// runs from the first measured start to the last measured end.
struct ParallelResult {
  double wall_ns = 0;
  long done = 0;
};
ParallelResult runParallel(int threads, const std::vector<int> &cpus,
                           const std::function<void(int)> &warm,
                           const std::function<long(int)> &measured);

} // namespace vb
