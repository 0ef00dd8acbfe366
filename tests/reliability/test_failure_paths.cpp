// SPDX-License-Identifier: MIT
// Every way a call can fail leaves nothing behind.
//
// Each case sets up a situation, makes one call fail (by a real refusal of
// the system, or by an injected one), and checks three things: the exact
// error result or null, the state of the destination table the failure must
// leave, and that the process holds exactly the descriptors, library heap
// blocks and interface lists it held before the call (less a packet the call
// had to give back).
#include "interpose.h"
#include "reliability_util.h"
#include "vesk.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Addresses are in network byte order, as sockaddr_in holds them, while port numbers are passed in
// host order.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const uint32_t kGroup = inet_addr("239.1.2.3");

// dup gives the lowest free number, which is free again after the close. The answer holds until
// something else opens a descriptor, and it needs standard input to be open.
int lowestFreeDescriptor() {
  int fd = ::dup(STDIN_FILENO);
  ::close(fd);
  return fd;
}

// The time is split for select: 1500 ms becomes 1 s and 500000 us, and 0 ms merely polls. An error
// from select counts as not readable. The descriptor must be below FD_SETSIZE.
bool readableWithin(int fd, int ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

// A plain loopback socket of the test's own, to see what the library sends.
class LoopbackSink {
public:
  LoopbackSink() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    // The port stays zero, so the system picks a free one at bind and cases can't collide on a
    // fixed number.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY); // broadcasts on loopback too
    ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  }
  ~LoopbackSink() { ::close(fd_); }
  LoopbackSink(const LoopbackSink &) = delete;
  LoopbackSink &operator=(const LoopbackSink &) = delete;

  int port() const { return reliability::portOf(fd_); }
  int fd() const { return fd_; }
  // Takes one datagram if one arrives within `ms`.
  bool received(int ms = 300) {
    if (!readableWithin(fd_, ms))
      return false;
    char buf[64];
    // The datagram is removed, so a later check can't mistake it for a new one. An empty datagram
    // gives 0 and counts as received; one longer than the buffer is cut off and counts too.
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0;
  }

private:
  int fd_;
};

// Puts a plain socket of the test's own at descriptor number `n` (free).
// It may broadcast, as endpoints may, since a remembered destination is
// loopback's broadcast address.
void placeSocketAt(int n) {
  // The new socket lands on `n` by itself when `n` is the lowest free number. Otherwise it is
  // duplicated there and the first number closed; the broadcast option belongs to the socket, so
  // the duplicate has it as well.
  int raw = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(raw, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (raw != n) {
    ::dup2(raw, n);
    ::close(raw);
  }
}

// An interface list in which loopback has the broadcast address of its
// subnet, 127.255.255.255, so that a remembered (group) destination can be
// a loopback sink the test reads: the system delivers it on loopback to the
// sink, which listens on every address.
const uint32_t kLoopbackBroadcast = htonl(0x7FFFFFFFu);
void loopbackIsBroadcast() {
  vt::setFakeInterfaces(
      {{"lo", IFF_UP | IFF_BROADCAST, htonl(INADDR_LOOPBACK + 1),
        kLoopbackBroadcast, AF_INET, htonl(0xFF000000u)}});
}

// Leaves descriptor number `n` closed, with its table entry remembering the
// sink as a group destination.
void rememberAt(int n, LoopbackSink &sink) {
  // The socket is closed with the plain system call rather than veskClose, so the library isn't
  // told and its table entry outlives the descriptor. That stale entry is what later cases look
  // for.
  placeSocketAt(n);
  loopbackIsBroadcast();
  EXPECT_EQ(veskConnect(n, kLoopbackBroadcast, sink.port()), 0);
  vt::clearFakeInterfaces();
  ::close(n);
}

// Whether the table entry of the free descriptor number `n` still holds the
// sink: a send on an unconnected socket there goes to the sink if it does,
// and fails for want of a destination if it does not.
bool remembers(int n, LoopbackSink &sink) {
  // The socket is made without veskSocket, which would touch the entry being examined.
  placeSocketAt(n);
  int sent = veskSend(n, "probe", 5);
  bool arrived = sent == 5 && sink.received();
  ::close(n);
  // Another error, such as a bad descriptor, would otherwise pass for a forgotten destination.
  EXPECT_TRUE(sent == 5 || sent == -EDESTADDRREQ) << "probe send gave " << sent;
  return arrived;
}

// What one case works with. It is built before the holdings are first counted and destroyed after
// the last comparison, so its sink and endpoints appear in both counts and cancel out.
struct Env {
  LoopbackSink sink;
  std::vector<int> owned; // closed at the end
  int sd = -1;            // an endpoint set up by the case
  int marked = -1;        // a free number whose entry remembers the sink
  VeskPkt pkt = nullptr;  // a packet set up by the case
  // Recognisable values that a failing call must leave in place; the cases compare against the
  // same numbers.
  uint32_t peerip = 0xDEADBEEF;
  uint16_t peerport = 0xBEEF;

  int endpoint() {
    int fd = veskSocket(0);
    EXPECT_GE(fd, 0);
    // A failed creation is reported above and its negative number is stored anyway; closing that
    // later merely fails.
    owned.push_back(fd);
    return fd;
  }
  // The number must still be the lowest free one when the failing call runs, so that a new socket
  // lands on the marked entry. Anything else that opens a descriptor has to come before this.
  void markLowestFree() {
    marked = lowestFreeDescriptor();
    rememberAt(marked, sink);
  }
  // A datagram queued on `sd`, from another endpoint.
  void queueDatagram() {
    // The sender stays open in `owned` until the case ends. The asserts here leave this function
    // alone; the test body notices them through HasFatalFailure.
    int from = endpoint();
    ASSERT_EQ(veskConnect(from, kLoopback, reliability::portOf(sd)), 0);
    ASSERT_EQ(veskSend(from, "queued", 6), 6);
    // Waiting until the datagram is readable means the failing call can't be explained by an empty
    // queue.
    ASSERT_TRUE(readableWithin(sd, 1000));
  }
  ~Env() {
    for (int fd : owned)
      ::close(fd);
    // The interface address for joins is shared by the whole process, so it is put back to zero
    // lest the next case inherit it.
    veskSetIfMcastInp(0);
    vt::reset();
  }
};

// Turns a packet into a number that can be compared, and frees it so that an unexpected success
// doesn't also show up as a leak.
int nullOrPacket(VeskPkt p) {
  if (p == nullptr)
    return 0;
  veskFreePacket(p);
  return 1;
}

// The interface address carried by the last membership request logged.
uint32_t lastMembershipInterface() {
  auto log = vt::sockoptLog();
  // Searched from the newest entry back, so earlier requests of the same case don't matter.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    if (it->level == IPPROTO_IP &&
        (it->name == IP_ADD_MEMBERSHIP || it->name == IP_DROP_MEMBERSHIP)) {
      // The logged value may be the 8-byte ip_mreq or the longer ip_mreqn. Both have the interface
      // address at offset 4, so copying no more than was logged into a zeroed struct reads either
      // form.
      ip_mreqn req{};
      std::memcpy(&req, it->value.data(),
                  std::min(it->value.size(), sizeof req));
      return req.imr_address.s_addr;
    }
  }
  return 0xFFFFFFFFu;
}

// One row of the table. `arrange` runs before the holdings are counted, `act` between the two
// counts, and `checkState` after them, so what the first and last allocate isn't charged to the
// failing call. `arrange` and `checkState` may be null; `act` may not.
struct FailureCase {
  const char *name;
  // If one of these isn't available in the build, the case is skipped, since its failure or its
  // setup couldn't be produced.
  std::vector<vt::Call> needs; // interposed calls the case cannot do without
  std::function<void(Env &)> arrange;
  std::function<int(Env &)> act; // the failing call; packets as 0 (null) or 1
  int expected;
  std::function<void(Env &)> checkState; // what the failure must leave
  // With -1 the failing call takes the last reference to the packet. With 0 the packet, if there
  // is one, still belongs to the case and the test body frees it.
  int packetDelta = 0; // library blocks the call must give back (negative)
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

const std::vector<FailureCase> &cases() {
  static const std::vector<FailureCase> table = {
      // --- creating an endpoint ---
      {"SocketRefusedAtDescriptorLimit",
       {vt::Call::getifaddrs},
       [](Env &e) { e.markLowestFree(); },
       [](Env &e) {
         rlimit old{};
         ::getrlimit(RLIMIT_NOFILE, &old);
         rlimit low = old;
         // The limit is one more than the highest number allowed. If `marked` is 7, numbers 0 to 6
         // are taken and 7 is out of bounds, so no socket can be made. The old limit is restored
         // before returning because the probe needs that number.
         low.rlim_cur = static_cast<rlim_t>(e.marked);
         ::setrlimit(RLIMIT_NOFILE, &low);
         int r = veskSocket(0);
         ::setrlimit(RLIMIT_NOFILE, &old);
         return r;
       },
       -EMFILE,
       [](Env &e) { EXPECT_TRUE(remembers(e.marked, e.sink)); }},
      {"SocketRefusedBySystem",
       {vt::Call::socket, vt::Call::getifaddrs},
       [](Env &e) { e.markLowestFree(); },
       [](Env &) {
         // No descriptor was obtained, so no table entry may be cleared: the marked one must still
         // hold the sink.
         vt::failNext(vt::Call::socket, ENFILE);
         return veskSocket(0);
       },
       -ENFILE,
       [](Env &e) { EXPECT_TRUE(remembers(e.marked, e.sink)); }},
      {"SocketRefusedWithoutErrno",
       {vt::Call::socket},
       nullptr,
       [](Env &) {
         // With errno at 0, a negated errno would be 0 and look like a valid descriptor. The
         // result has to be -1 instead.
         vt::failNext(vt::Call::socket, 0);
         return veskSocket(0);
       },
       -1,
       nullptr},
      {"BroadcastRefused",
       {vt::Call::setsockopt, vt::Call::getifaddrs},
       [](Env &e) { e.markLowestFree(); },
       [](Env &) {
         // Here the socket does exist, at the marked number, before the option is refused. The
         // descriptor must be closed again, and the stale destination is already gone from its
         // entry.
         vt::failNext(vt::Call::setsockopt, EPERM);
         return veskSocket(0);
       },
       -EPERM,
       [](Env &e) { EXPECT_FALSE(remembers(e.marked, e.sink)); }},
      {"BindPortInUse",
       {vt::Call::getifaddrs},
       [](Env &e) {
         // The endpoint comes first; made after the marking, it would take the marked number
         // itself.
         e.sd = e.endpoint();
         e.markLowestFree();
       },
       [](Env &e) { return veskSocket(reliability::portOf(e.sd)); },
       -EADDRINUSE,
       [](Env &e) { EXPECT_FALSE(remembers(e.marked, e.sink)); }},
      {"DescriptorTableFull",
       {},
       [](Env &e) {
         // Each open takes the lowest free number, so the loop ends when the numbers below
         // VESK_MAX_SD are used up and the next socket falls outside the library's table.
         while (lowestFreeDescriptor() < VESK_MAX_SD)
           e.owned.push_back(::open("/dev/null", O_RDONLY));
       },
       [](Env &) {
         // The capture opens and closes its own descriptors within the call, so they don't disturb
         // the count.
         testing::internal::CaptureStderr();
         int r = veskSocket(0);
         EXPECT_EQ(testing::internal::GetCapturedStderr(),
                   "INTERNAL ERROR sd > OPEN_MAX\n");
         return r;
       },
       -1,
       nullptr},

      // --- receiving ---
      {"ReceiveAllocationFails",
       {vt::Call::malloc},
       [](Env &e) {
         e.sd = e.endpoint();
         e.queueDatagram();
       },
       [](Env &e) {
         vt::failNext(vt::Call::malloc, ENOMEM);
         return nullOrPacket(veskRecvFrom(e.sd, 100, &e.peerip, &e.peerport));
       },
       0,
       [](Env &e) {
         // The sender's address may be written only once a packet is really returned.
         EXPECT_EQ(e.peerip, 0xDEADBEEF);
         EXPECT_EQ(e.peerport, 0xBEEF);
         // The datagram stays queued for the next receive.
         EXPECT_EQ(nullOrPacket(veskRecv(e.sd, 0)), 1);
       }},
      {"ReceiveReadFails",
       {vt::Call::recvmsg},
       [](Env &e) {
         e.sd = e.endpoint();
         e.queueDatagram();
       },
       [](Env &e) {
         vt::failNext(vt::Call::recvmsg, EIO);
         return nullOrPacket(veskRecvFrom(e.sd, 100, &e.peerip, &e.peerport));
       },
       0,
       [](Env &e) {
         EXPECT_EQ(e.peerip, 0xDEADBEEF);
         EXPECT_EQ(e.peerport, 0xBEEF);
       }},
      {"ReceiveWaitInterrupted",
       {vt::Call::select},
       [](Env &e) {
         e.sd = e.endpoint();
         e.queueDatagram();
       },
       [](Env &e) {
         vt::failNext(vt::Call::select, EINTR);
         return nullOrPacket(veskRecvFrom(e.sd, 100, &e.peerip, &e.peerport));
       },
       0,
       [](Env &e) {
         // A datagram was waiting, yet the interrupted wait ends the call before a read is tried.
         EXPECT_EQ(vt::calls(vt::Call::recvmsg), 0);
         EXPECT_EQ(e.peerip, 0xDEADBEEF);
       }},
      {"ReceiveOnClosedDescriptor",
       {},
       [](Env &e) { e.sd = lowestFreeDescriptor(); },
       [](Env &e) {
         return nullOrPacket(veskRecvFrom(e.sd, 5, &e.peerip, &e.peerport));
       },
       0,
       [](Env &e) { EXPECT_EQ(e.peerip, 0xDEADBEEF); }},

      // --- connecting ---
      {"InterfaceListFails",
       {vt::Call::getifaddrs},
       [](Env &e) {
         e.sd = e.endpoint();
         // The list would be usable if it could be fetched; the injected failure is what keeps the
         // library from consulting it.
         loopbackIsBroadcast();
       },
       [](Env &e) {
         vt::failNext(vt::Call::getifaddrs, ENOMEM);
         return veskConnect(e.sd, kLoopback, e.sink.port());
       },
       0,
       [](Env &e) {
         // Taken as unicast: the system holds the association.
         sockaddr_in peer{};
         socklen_t len = sizeof peer;
         // getpeername succeeds only on a connected socket, so this proves that the system's
         // connect was really made.
         ASSERT_EQ(
             ::getpeername(e.sd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
         EXPECT_EQ(ntohs(peer.sin_port), e.sink.port());
       }},
      {"ConnectRefusedUnicast",
       {vt::Call::connect},
       [](Env &e) {
         e.sd = e.endpoint();
         // Gives the endpoint a remembered group destination first, so that there is something for
         // the failed connect to wipe out.
         ASSERT_EQ(veskConnect(e.sd, kGroup, 600), 0);
       },
       [](Env &e) {
         vt::failNext(vt::Call::connect, ENETUNREACH);
         return veskConnect(e.sd, kLoopback, e.sink.port());
       },
       -ENETUNREACH,
       [](Env &e) {
         // The group destination is gone although connect failed.
         EXPECT_EQ(veskSend(e.sd, "x", 1), -EDESTADDRREQ);
       }},
      {"ConnectRefusedGroup",
       {vt::Call::connect, vt::Call::getifaddrs},
       [](Env &e) {
         // Only an association is dissolved, so there must be one.
         e.sd = e.endpoint();
         // Connected before the fake interface list is installed, as a plain unicast association.
         ASSERT_EQ(veskConnect(e.sd, kLoopback, e.sink.port()), 0);
         loopbackIsBroadcast();
       },
       [](Env &e) {
         vt::failNext(vt::Call::connect, EIO);
         return veskConnect(e.sd, kLoopbackBroadcast, e.sink.port());
       },
       -EIO,
       [](Env &e) {
         // Remembered although connect failed.
         EXPECT_EQ(veskSend(e.sd, "x", 1), 1);
         EXPECT_TRUE(e.sink.received());
       }},
      {"ConnectClosedDescriptor",
       {vt::Call::getifaddrs},
       [](Env &e) { e.markLowestFree(); },
       [](Env &e) { return veskConnect(e.marked, kLoopback, e.sink.port()); },
       -EBADF,
       [](Env &e) { EXPECT_FALSE(remembers(e.marked, e.sink)); }},

      // --- sending ---
      {"SendUnconnected",
       {},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) { return veskSend(e.sd, "x", 1); },
       -EDESTADDRREQ,
       nullptr},
      {"SendRefused",
       {vt::Call::send},
       [](Env &e) {
         e.sd = e.endpoint();
         ASSERT_EQ(veskConnect(e.sd, kLoopback, e.sink.port()), 0);
       },
       [](Env &e) {
         vt::failNext(vt::Call::send, ENOBUFS);
         // The check that follows waits out its full time when nothing arrives, hence 50 ms there
         // instead of the default 300.
         return veskSend(e.sd, "x", 1);
       },
       -ENOBUFS,
       [](Env &e) { EXPECT_FALSE(e.sink.received(50)); }},
      {"SendToGroupRefused",
       {vt::Call::sendto, vt::Call::getifaddrs},
       [](Env &e) {
         e.sd = e.endpoint();
         loopbackIsBroadcast();
         ASSERT_EQ(veskConnect(e.sd, kLoopbackBroadcast, e.sink.port()), 0);
       },
       [](Env &e) {
         // The injected failure applies to one call, so the send in the state check reaches the
         // system.
         vt::failNext(vt::Call::sendto, EPERM);
         return veskSend(e.sd, "x", 1);
       },
       -EPERM,
       [](Env &e) {
         // Still remembered: the next send arrives.
         EXPECT_EQ(veskSend(e.sd, "x", 1), 1);
         EXPECT_TRUE(e.sink.received());
       }},
      {"SendPktRefused",
       {vt::Call::send},
       [](Env &e) {
         e.sd = e.endpoint();
         ASSERT_EQ(veskConnect(e.sd, kLoopback, e.sink.port()), 0);
         // Allocated before the first count, so the failed send, which gives the packet back,
         // shows as one block fewer.
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         vt::failNext(vt::Call::send, ENOBUFS);
         return veskSendPkt(e.sd, e.pkt, 10);
       },
       -ENOBUFS,
       nullptr,
       -1},
      {"SendPktTooLong",
       {},
       [](Env &e) {
         e.sd = e.endpoint();
         ASSERT_EQ(veskConnect(e.sd, kLoopback, e.sink.port()), 0);
         // The length used is one byte past the limit. The refusal happens without a datagram
         // going out, and the packet is still taken from the caller.
         e.pkt = veskAllocPacket();
       },
       [](Env &e) { return veskSendPkt(e.sd, e.pkt, VESK_PAYLOAD_MAX + 1); },
       -EMSGSIZE,
       [](Env &e) { EXPECT_FALSE(e.sink.received(50)); },
       -1},
      {"SendPktToRefused",
       {vt::Call::sendto},
       [](Env &e) {
         e.sd = e.endpoint();
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         vt::failNext(vt::Call::sendto, EACCES);
         return veskSendPktTo(e.sd, e.pkt, 10, kLoopback, e.sink.port());
       },
       -EACCES,
       nullptr,
       -1},
      {"SendPktToPortZero",
       {},
       [](Env &e) {
         e.sd = e.endpoint();
         // Port 0 is no destination and is refused; the packet is given back on this path as well.
         e.pkt = veskAllocPacket();
       },
       [](Env &e) { return veskSendPktTo(e.sd, e.pkt, 10, kLoopback, 0); },
       -EINVAL,
       nullptr,
       -1},
      {"SharedPacketSurvivesFailedSend",
       {vt::Call::sendto},
       [](Env &e) {
         e.sd = e.endpoint();
         e.pkt = veskAllocPacket();
         // The count goes from one to two. The failed send drops it to one, so the block survives
         // and the expected change in blocks is 0.
         veskRefPacket(e.pkt);
       },
       [](Env &e) {
         vt::failNext(vt::Call::sendto, EACCES);
         return veskSendPktTo(e.sd, e.pkt, 10, kLoopback, e.sink.port());
       },
       -EACCES,
       [](Env &e) {
         // One reference is left: the packet is still writable and sendable.
         std::memcpy(veskBufPtr(e.pkt), "alive", 5);
         EXPECT_EQ(veskSendPktTo(e.sd, e.pkt, 5, kLoopback, e.sink.port()), 5);
         e.pkt = nullptr; // that send gave the last reference back
         EXPECT_TRUE(e.sink.received());
       }},

      // --- multicast control ---
      {"JoinRefused",
       {vt::Call::setsockopt},
       [](Env &e) {
         e.sd = e.endpoint();
         // A known interface address, so that the logged membership request can be told from one
         // with the default.
         veskSetIfMcastInp(kLoopback);
       },
       [](Env &e) {
         vt::failNext(vt::Call::setsockopt, ENOBUFS);
         return veskJoinMcast(e.sd, kGroup);
       },
       -ENOBUFS,
       [](Env &e) {
         EXPECT_EQ(lastMembershipInterface(), kLoopback);
         // The module's interface address is unchanged for the next request.
         vt::failNext(vt::Call::setsockopt, ENOBUFS);
         EXPECT_EQ(veskLeaveMcast(e.sd, kGroup), -ENOBUFS);
         EXPECT_EQ(lastMembershipInterface(), kLoopback);
       }},
      {"LeaveRefused",
       {vt::Call::setsockopt},
       [](Env &e) {
         e.sd = e.endpoint();
         veskSetIfMcastInp(kLoopback);
       },
       [](Env &e) {
         vt::failNext(vt::Call::setsockopt, EADDRNOTAVAIL);
         return veskLeaveMcast(e.sd, kGroup);
       },
       -EADDRNOTAVAIL,
       [](Env &) { EXPECT_EQ(lastMembershipInterface(), kLoopback); }},
      {"LeaveOfGroupNotJoined",
       {},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) { return veskLeaveMcast(e.sd, kGroup); },
       -EADDRNOTAVAIL,
       nullptr},
      {"JoinOnNonSocket",
       {},
       [](Env &e) {
         // An open descriptor that isn't a socket, so the error is ENOTSOCK and not EBADF.
         e.sd = ::open("/dev/null", O_RDONLY);
         e.owned.push_back(e.sd);
       },
       [](Env &e) { return veskJoinMcast(e.sd, kGroup); },
       -ENOTSOCK,
       nullptr},
      {"OutgoingInterfaceRefused",
       {vt::Call::setsockopt},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) {
         vt::failNext(vt::Call::setsockopt, ENOPROTOOPT);
         return veskSetIfMcastOut(e.sd, kLoopback);
       },
       -ENOPROTOOPT,
       nullptr},
      {"OutgoingInterfaceNotLocal",
       {},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) { return veskSetIfMcastOut(e.sd, inet_addr("198.18.7.7")); },
       -EADDRNOTAVAIL,
       nullptr},

      // --- closing ---
      {"CloseOfClosedDescriptor",
       {},
       [](Env &e) { e.sd = lowestFreeDescriptor(); },
       [](Env &e) { return veskClose(e.sd); },
       -EBADF,
       nullptr},

      // --- batch receive into the caller's packet ---
      {"RecvBatchReadFails",
       {vt::Call::recvmmsg},
       [](Env &e) {
         e.sd = e.endpoint();
         e.queueDatagram();
         // In batch calls the packet stays with the caller when the call fails, so the expected
         // change in blocks is 0 and the test body frees it.
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         vt::failNext(vt::Call::recvmmsg, EIO);
         return veskRecvBatch(e.sd, 100, &e.pkt, 1);
       },
       -EIO,
       [](Env &e) {
         // A length of -1 marks a packet that holds nothing received.
         EXPECT_EQ(veskPktLen(e.pkt), -1) << "the packet was filled";
         // The datagram stays queued for the next receive.
         EXPECT_EQ(veskRecvBatch(e.sd, 0, &e.pkt, 1), 1);
       }},
      {"RecvBatchWaitInterrupted",
       {vt::Call::select},
       [](Env &e) {
         e.sd = e.endpoint();
         e.queueDatagram();
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         vt::failNext(vt::Call::select, EINTR);
         return veskRecvBatch(e.sd, 100, &e.pkt, 1);
       },
       -EINTR,
       [](Env &) { EXPECT_EQ(vt::calls(vt::Call::recvmmsg), 0); }},
      {"RecvBatchSharedPacket",
       {},
       [](Env &e) {
         e.sd = e.endpoint();
         e.queueDatagram();
         e.pkt = veskAllocPacket();
         // A second holder might be reading the packet, so it may not be filled in place. The call
         // is refused before the queue is touched.
         veskRefPacket(e.pkt);
       },
       [](Env &e) { return veskRecvBatch(e.sd, 100, &e.pkt, 1); },
       -EBUSY,
       [](Env &e) {
         EXPECT_TRUE(readableWithin(e.sd, 0)) << "the datagram was taken";
         EXPECT_EQ(veskPktLen(e.pkt), -1);
         // Takes the count from two to one; the test body gives back the other reference.
         veskFreePacket(e.pkt); // the second holder's reference
       }},
      {"RecvBatchOnClosedDescriptor",
       {},
       [](Env &e) {
         e.sd = lowestFreeDescriptor();
         e.pkt = veskAllocPacket();
       },
       [](Env &e) { return veskRecvBatch(e.sd, 5, &e.pkt, 1); },
       -EBADF,
       nullptr},
      {"RecvBatchNullArray",
       {},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) { return veskRecvBatch(e.sd, 5, nullptr, 1); },
       -EINVAL,
       nullptr},

      // --- batch send of the caller's packet ---
      {"SendBatchRefused",
       {vt::Call::sendmmsg},
       [](Env &e) {
         e.sd = e.endpoint();
         ASSERT_EQ(veskConnect(e.sd, kLoopback, e.sink.port()), 0);
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         vt::failNext(vt::Call::sendmmsg, ENOBUFS);
         const int len = 10;
         return veskSendBatch(e.sd, &e.pkt, &len, 1);
       },
       -ENOBUFS,
       [](Env &e) { EXPECT_FALSE(e.sink.received(50)); }},
      {"SendBatchToGroupRefused",
       {vt::Call::sendmmsg, vt::Call::getifaddrs},
       [](Env &e) {
         e.sd = e.endpoint();
         loopbackIsBroadcast();
         ASSERT_EQ(veskConnect(e.sd, kLoopbackBroadcast, e.sink.port()), 0);
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         // One message that fails out of a batch of one gives the negative error, not a count of
         // 0.
         vt::failNext(vt::Call::sendmmsg, EPERM);
         const int len = 1;
         return veskSendBatch(e.sd, &e.pkt, &len, 1);
       },
       -EPERM,
       [](Env &e) {
         // Still remembered: the next batch arrives.
         const int len = 1;
         EXPECT_EQ(veskSendBatch(e.sd, &e.pkt, &len, 1), 1);
         EXPECT_TRUE(e.sink.received());
       }},
      {"SendBatchUnconnected",
       {},
       [](Env &e) {
         e.sd = e.endpoint();
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         const int len = 1;
         return veskSendBatch(e.sd, &e.pkt, &len, 1);
       },
       -EDESTADDRREQ,
       nullptr},
      {"SendBatchTooLong",
       {},
       [](Env &e) {
         e.sd = e.endpoint();
         ASSERT_EQ(veskConnect(e.sd, kLoopback, e.sink.port()), 0);
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         // One byte past the limit, as with veskSendPkt, but here the packet remains the caller's.
         const int len = VESK_PAYLOAD_MAX + 1;
         return veskSendBatch(e.sd, &e.pkt, &len, 1);
       },
       -EMSGSIZE,
       [](Env &e) { EXPECT_FALSE(e.sink.received(50)); }},
      {"SendBatchClosedDescriptor",
       {},
       [](Env &e) {
         e.sd = lowestFreeDescriptor();
         e.pkt = veskAllocPacket();
       },
       [](Env &e) {
         const int len = 1;
         return veskSendBatch(e.sd, &e.pkt, &len, 1);
       },
       -EBADF,
       nullptr},

      // --- send from a buffer ---
      {"SendToRefused",
       {vt::Call::sendto},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) {
         vt::failNext(vt::Call::sendto, EACCES);
         return veskSendTo(e.sd, "x", 1, kLoopback, e.sink.port());
       },
       -EACCES,
       [](Env &e) { EXPECT_FALSE(e.sink.received(50)); }},
      {"SendToPortZero",
       {},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) { return veskSendTo(e.sd, "x", 1, kLoopback, 0); },
       -EINVAL,
       nullptr},
      {"SendToNegativeLength",
       {},
       [](Env &e) { e.sd = e.endpoint(); },
       [](Env &e) {
         // The negative length must be refused before it can be converted to a huge unsigned size.
         return veskSendTo(e.sd, "x", -1, kLoopback, e.sink.port());
       },
       -EINVAL,
       [](Env &e) { EXPECT_FALSE(e.sink.received(50)); }},
      {"SendToClosedDescriptor",
       {},
       [](Env &e) { e.sd = lowestFreeDescriptor(); },
       [](Env &e) {
         return veskSendTo(e.sd, "x", 1, kLoopback, e.sink.port());
       },
       -EBADF,
       nullptr},

      // --- sender of a packet ---
      {"PktSenderOfAllocatedPacket",
       {},
       [](Env &e) { e.pkt = veskAllocPacket(); },
       [](Env &e) { return veskPktSender(e.pkt, &e.peerip, &e.peerport); },
       -1,
       [](Env &e) {
         // A packet that was allocated rather than received has no sender, and the outputs are
         // left as they were.
         EXPECT_EQ(e.peerip, 0xDEADBEEF);
         EXPECT_EQ(e.peerport, 0xBEEF);
       }},
      {"PktSenderOfNull",
       {},
       nullptr,
       [](Env &e) { return veskPktSender(nullptr, &e.peerip, &e.peerport); },
       -1,
       [](Env &e) { EXPECT_EQ(e.peerip, 0xDEADBEEF); }},
  };
  return table;
}

// A snapshot of what the process holds, taken on both sides of the failing call and compared field
// by field.
struct Holdings {
  int descriptors;
  long blocks;
  long interfaceLists;
};

Holdings holdings() {
  return {vt::openDescriptorCount(), vt::libraryLiveBlocks(),
          vt::liveInterfaceLists()};
}

class FailurePath : public testing::TestWithParam<FailureCase> {};

// Runs one row: skip if the build can't inject, reset, arrange, count, fail, count again, compare,
// then look at the state left behind.
TEST_P(FailurePath, GivesExactResultAndLeaksNothing) {
  const FailureCase &c = GetParam();
  for (vt::Call call : c.needs) {
    if (!vt::available(call)) {
      GTEST_SKIP() << "needs an interposed system call, which this "
                      "sanitizer build does not have";
    }
  }
  // Clears call counts, logs and pending failures of earlier tests, which cases such as the
  // interrupted waits depend on.
  vt::reset();
  {
    // The inner block destroys the environment before the final check for leftover library blocks.
    Env env;
    if (c.arrange)
      c.arrange(env);
    // An ASSERT inside `arrange` only leaves that lambda, so the test has to stop here itself.
    ASSERT_FALSE(HasFatalFailure());
    Holdings before = holdings();
    int result = c.act(env);
    Holdings after = holdings();
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(after.descriptors, before.descriptors) << "descriptor leaked";
    if (vt::available(vt::Call::malloc)) {
      // For a consumed packet, one block before and none after gives -1, which must match the row.
      EXPECT_EQ(after.blocks - before.blocks, c.packetDelta)
          << "packet references not balanced";
    }
    EXPECT_EQ(after.interfaceLists, before.interfaceLists)
        << "interface list not freed";
    // Run after the comparisons because it may open sockets, send, or give back references.
    if (c.checkState)
      c.checkState(env);
    // Rows with a negative change have had their packet taken, and freeing it here would be a
    // second release.
    if (c.packetDelta == 0 && env.pkt != nullptr)
      veskFreePacket(env.pkt);
  }
  if (vt::available(vt::Call::malloc)) {
    // By now the packets of the case have been given back one way or another, so a remaining block
    // is a lost reference.
    EXPECT_EQ(vt::libraryLiveBlocks(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCase, FailurePath, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FailureCase> &param) {
                           // The name becomes part of the test name, so it must be unique in the
                           // table and made of letters, digits and underscores.
                           return std::string(param.param.name);
                         });

// Binding a privileged port needs a process without the privilege: a child
// that gives up root tries, and reports what it saw through a pipe.
TEST(FailurePathChild, PrivilegedPortAsNonRootIsRefusedWithoutLeak) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to fork a child that drops to nobody";
  // Stays at 1024, the usual Linux boundary, when the file can't be opened.
  int start = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
  // A boundary of 1 would give port 0, which asks for a free port instead of a privileged one.
  if (start <= 1)
    GTEST_SKIP() << "no privileged ports on this host "
                    "(ip_unprivileged_port_start is "
                 << start << ")";
  // The highest port that still needs the privilege, 1023 with the usual boundary.
  const int port = start - 1;

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // Holds the result, then the descriptor counts before and after. A middle value left at -1
    // tells the parent that the child couldn't drop its privilege.
    int seen[3] = {1, -1, -1};
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      seen[1] = vt::openDescriptorCount();
      seen[0] = veskSocket(port);
      seen[2] = vt::openDescriptorCount();
    }
    // A dozen or so bytes go through a pipe in one piece. The child then leaves by _exit, so it
    // doesn't run the parent's exit handlers or go on with the remaining tests.
    ssize_t ignored = ::write(report[1], seen, sizeof seen);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  int seen[3] = {};
  // The parent has closed its own write end by now; otherwise this read would block forever if the
  // child died without reporting.
  ssize_t got = ::read(report[0], seen, sizeof seen);
  ::close(report[0]);
  // The child is reaped here so that no zombie remains. Whether it finished properly is judged by
  // the length of its report.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof seen));
  ASSERT_NE(seen[1], -1) << "child could not drop to nobody";
  EXPECT_EQ(seen[0], -EACCES) << "port " << port;
  EXPECT_EQ(seen[2], seen[1]) << "descriptor leaked in the child";
}

} // namespace
