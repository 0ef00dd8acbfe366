// SPDX-License-Identifier: MIT
#include "net.h"

#include "args.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vesk::cli {

namespace {

// volatile sig_atomic_t is a type that a signal handler may write. The flag goes from 0 to 1 and
// is not reset here, so after one signal the receive loops below give up at their next check.
volatile std::sig_atomic_t stopFlag = 0;

// Only sets the flag, since few functions may be called from a handler.
extern "C" void raiseStopFlag(int) { stopFlag = 1; }

} // namespace

void installStopHandlers() {
  struct sigaction sa {};
  sa.sa_handler = raiseStopFlag;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: interrupt the wait in progress
  // This replaces the default action, which ends the process: from here on a command ends on
  // SIGINT or SIGTERM only if it looks at stopRequested().
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool stopRequested() { return stopFlag != 0; }

// A failed Result becomes an exception, so callers hold a working Endpoint; it is moved out of the
// Result rather than copied.
Endpoint openEndpoint(std::uint16_t port, PortUse use) {
  auto endpoint = use == PortUse::shared ? Endpoint::open_shared(port)
                                         : Endpoint::open(port);
  if (!endpoint)
    throw NetworkError("cannot open UDP port " + std::to_string(port) + ": " +
                       endpoint.error().message());
  return std::move(*endpoint);
}

// Needed after opening port 0, where the number is known only once the system has picked it.
std::uint16_t boundPort(const Endpoint &endpoint) {
  auto port = endpoint.local_port();
  if (!port)
    throw NetworkError("cannot read the endpoint's port: " +
                       port.error().message());
  return *port;
}

bool isTimeOut(std::error_code error) { return error == std::errc::timed_out; }

bool isRefusal(std::error_code error) {
  return error == std::errc::connection_refused;
}

// Returns quietly for the two errors that callers handle, so it can stand right after a failed
// receive.
void throwUnlessTimeOutOrRefusal(std::error_code error) {
  if (!isTimeOut(error) && !isRefusal(error))
    throw NetworkError("receive failed: " + error.message());
}

// Waits in slices of at most kWaitSlice: with 120 ms left and nothing arriving, about 50, 50 and
// 20 ms, then one look without waiting.
Result<Received> receiveUntil(Endpoint &endpoint, Clock::time_point deadline) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (;;) {
    // A stop is reported as a time-out; a caller that must tell them apart asks stopRequested().
    if (stopRequested())
      return std::make_error_code(std::errc::timed_out);
    auto left = duration_cast<milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than 1 ms left counts as none. A deadline already past
    // still returns a datagram that is queued.
    if (left <= milliseconds::zero())
      return receiveQueued(endpoint);
    auto got = endpoint.receive(std::min(left, kWaitSlice));
    // A time-out of one slice, a signal or a passing shortage of memory:
    // look at the clock and the stop flag again.
    if (got ||
        !(isTimeOut(got.error()) || got.error() == std::errc::interrupted ||
          got.error() == std::errc::not_enough_memory))
      return got;
  }
}

Result<Received> receiveQueued(Endpoint &endpoint) {
  return endpoint.receive(std::chrono::milliseconds::zero());
}

Result<std::size_t> receiveBatchUntil(Endpoint &endpoint,
                                      std::span<Packet> packets,
                                      Clock::time_point deadline) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (;;) {
    if (stopRequested())
      return std::make_error_code(std::errc::timed_out);
    // Clamped to zero instead of returning early, so that a past deadline still gets one pass over
    // what is queued.
    auto left = std::max(duration_cast<milliseconds>(deadline - Clock::now()),
                         milliseconds::zero());
    auto got = endpoint.receive_batch(packets, std::min(left, kWaitSlice));
    if (!got) {
      // A signal: look at the clock and the stop flag again.
      if (got.error() != std::errc::interrupted)
        return got;
    } else if (*got > 0) {
      return got;
    }
    // `left` was measured before the receive, so the loop times out only after a receive that was
    // given no time to wait.
    if (left == milliseconds::zero())
      return std::make_error_code(std::errc::timed_out);
  }
}

void requestReceiveBuffer(Endpoint &endpoint, int bytes) {
  // Best effort: the default still works, only with less slack.
  (void)::setsockopt(endpoint.descriptor(), SOL_SOCKET, SO_RCVBUF, &bytes,
                     sizeof bytes);
}

// The result says what the endpoint does, not what was asked: false both when coalescing was not
// wanted and when it was refused. Only the refusal prints a message.
bool chooseCoalescing(Endpoint &endpoint, bool on, const char *command) {
  if (!on) // a new endpoint does not coalesce
    return false;
  if (auto done = endpoint.set_coalescing(true); !done) {
    std::fprintf(stderr,
                 "vesk %s: coalescing not available (%s); reading one "
                 "datagram at a time\n",
                 command, done.error().message().c_str());
    return false;
  }
  return true;
}

// Starts at 3, leaving the standard streams in place. The result lists only the descriptors that
// really moved.
std::vector<MovedDescriptor> moveInheritedDescriptors() {
  std::vector<MovedDescriptor> moved;
  for (int fd = 3; fd < VESK_MAX_SD; ++fd) {
    // F_GETFD changes nothing and fails on a number that is not open, so it serves both as the
    // test and to read the flag.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
      continue; // not open
    // A copy made by plain F_DUPFD has close-on-exec cleared, so a descriptor that had it needs
    // the other command.
    int command = (flags & FD_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
    // Gives the lowest free number from VESK_MAX_SD up, so a copy never lands in the range being
    // scanned. The original is closed only once the copy exists; after a failure it stays open and
    // usable.
    int to = ::fcntl(fd, command, VESK_MAX_SD);
    if (to < 0)
      continue;
    ::close(fd);
    moved.push_back({fd, to});
  }
  return moved;
}

GroupMembership::GroupMembership(Endpoint &endpoint, Ipv4 group, Ipv4 iface)
    : endpoint_(endpoint), group_(group), iface_(iface) {
  // The interface is set apart from the endpoint, so it has to be chosen just before the join. If
  // the join throws, the destructor does not run and no leave is tried.
  set_group_interface(iface);
  if (auto error = endpoint_.join(group))
    throw NetworkError("cannot join group " + group.to_string() + " on " +
                       (iface != Ipv4::any()
                            ? iface.to_string()
                            : std::string("the default interface")) +
                       ": " + error.message());
}

// Sets the interface again because another membership may have changed it since. The endpoint is
// held by reference and must outlive this object.
GroupMembership::~GroupMembership() {
  set_group_interface(iface_);
  (void)endpoint_.leave(group_);
}

// An unset ttl and a true loop make no call at all, leaving the endpoint's settings as they were.
void applyGroupSending(Endpoint &endpoint, const GroupSending &sending) {
  if (sending.ttl) {
    if (auto done = endpoint.set_multicast_ttl(*sending.ttl); !done)
      throw NetworkError("cannot set the time-to-live " +
                         std::to_string(*sending.ttl) + ": " +
                         done.error().message());
  }
  if (!sending.loop) {
    if (auto done = endpoint.set_multicast_loop(false); !done)
      throw NetworkError("cannot turn the loopback of group datagrams off: " +
                         done.error().message());
  }
}

} // namespace vesk::cli
