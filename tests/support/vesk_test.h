/* SPDX-License-Identifier: MIT */
// Shared pieces of the unit tests: a fixture that proves a test leaked no
// descriptor and no packet, owners for endpoints, packets and the tests' own
// peer sockets, and address helpers. Everything stays on loopback.
#pragma once

#include "interpose.h"
#include "vesk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vt {

// An IPv4 address a.b.c.d in network byte order.
inline uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return htonl((a << 24) | (b << 16) | (c << 8) | d);
}
inline const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// The local port a descriptor is bound to, in host byte order (0 on error).
// For the test's own sockets; endpoints ask the library (veskLocalPort).
inline int boundPort(int sd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return 0;
  return ntohs(sa.sin_port);
}

// What veskSocket gave: a descriptor, or the error with its name, for the
// message of a test that could not make its endpoint.
inline std::string socketResult(int port, int result) {
  std::string text =
      "veskSocket(" + std::to_string(port) + ") = " + std::to_string(result);
  if (result < -1)
    text += std::string(" (") + std::strerror(-result) + ")";
  return text;
}

// The number the next new descriptor will get.
inline int lowestFreeDescriptor() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

// Owns a descriptor made by veskSocket. Tests take their ports from
// endpoints that stay bound (port 0, then port()), never from a port that
// was free a moment ago: another process, or a second such call, could take
// it in between.
class Endpoint {
public:
  explicit Endpoint(int port = 0) : asked_(port), sd_(veskSocket(port)) {}
  ~Endpoint() {
    if (sd_ >= 0)
      veskClose(sd_);
  }
  Endpoint(const Endpoint &) = delete;
  Endpoint &operator=(const Endpoint &) = delete;
  int sd() const { return sd_; }
  // The bound port (the system's choice for port 0); 0 if there is none.
  int port() const {
    int port = veskLocalPort(sd_);
    return port > 0 ? port : 0;
  }
  bool ok() const { return sd_ >= 0; }
  // For failure messages: what veskSocket returned.
  std::string result() const { return socketResult(asked_, sd_); }

private:
  int asked_;
  int sd_;
};

// Holds one packet reference until destruction or release().
class Packet {
public:
  explicit Packet(VeskPkt p = nullptr) : p_(p) {}
  ~Packet() { veskFreePacket(p_); }
  Packet(const Packet &) = delete;
  Packet &operator=(const Packet &) = delete;
  Packet(Packet &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  VeskPkt get() const { return p_; }
  VeskPkt release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }
  const char *bytes() const { return static_cast<const char *>(p_); }
  std::string text(int len) const {
    return std::string(bytes(), static_cast<std::size_t>(len));
  }

private:
  VeskPkt p_;
};

// n packets allocated for a test, each held by it alone, for the batch
// calls; all given back at destruction.
class PacketArray {
public:
  explicit PacketArray(std::size_t n) : pkts_(n) {
    for (VeskPkt &p : pkts_)
      p = veskAllocPacket();
  }
  ~PacketArray() {
    for (VeskPkt p : pkts_)
      veskFreePacket(p);
  }
  PacketArray(const PacketArray &) = delete;
  PacketArray &operator=(const PacketArray &) = delete;
  bool ok() const {
    return std::all_of(pkts_.begin(), pkts_.end(),
                       [](VeskPkt p) { return p != nullptr; });
  }
  VeskPkt *data() { return pkts_.data(); }
  VeskPkt operator[](std::size_t i) const { return pkts_[i]; }

private:
  std::vector<VeskPkt> pkts_;
};

// The test's own UDP socket on loopback, bypassing the library, to play the
// peer of an endpoint.
class Peer {
public:
  explicit Peer(uint32_t addr = htonl(INADDR_LOOPBACK), int port = 0)
      : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0 && bound_; }
  int port() const { return boundPort(fd_); }

  // Sends to 127.0.0.1:port (or addr:port); true if the whole datagram left.
  bool sendTo(int port, const std::string &bytes,
              uint32_t addr = htonl(INADDR_LOOPBACK)) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr;
    to.sin_port = htons(static_cast<uint16_t>(port));
    return ::sendto(fd_, bytes.data(), bytes.size(), 0,
                    reinterpret_cast<sockaddr *>(&to),
                    sizeof to) == static_cast<ssize_t>(bytes.size());
  }

  struct Datagram {
    bool received = false;
    std::string bytes;
    uint32_t from = 0; // network byte order
    int fromPort = 0;  // host byte order
  };
  // Waits up to timeout_ms for one datagram.
  Datagram receive(int timeout_ms = 1000) const {
    Datagram d;
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) != 1)
      return d;
    std::vector<char> buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&from), &len);
    if (n < 0)
      return d;
    d.received = true;
    d.bytes.assign(buf.data(), static_cast<std::size_t>(n));
    d.from = from.sin_addr.s_addr;
    d.fromPort = ntohs(from.sin_port);
    return d;
  }

private:
  int fd_;
  bool bound_ = false;
};

// A port on 127.0.0.1 that accepts no datagram from anyone else: held by
// the test's own socket, so no other process can bind it, and associated
// with itself, so the system answers every other sender with a port
// unreachable (ECONNREFUSED on a connected sender).
class RefusingPort {
public:
  RefusingPort() {
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    self.sin_port = htons(static_cast<uint16_t>(holder_.port()));
    connected_ = ::connect(holder_.fd(), reinterpret_cast<sockaddr *>(&self),
                           sizeof self) == 0;
  }
  bool ok() const { return holder_.ok() && connected_; }
  int port() const { return holder_.port(); }

private:
  Peer holder_;
  bool connected_ = false;
};

// Waits until a datagram is queued on sd without taking it.
inline bool waitQueued(int sd, int timeout_ms = 1000) {
  pollfd pfd{sd, POLLIN, 0};
  return ::poll(&pfd, 1, timeout_ms) == 1;
}

// The peer an endpoint is associated with, or the errno of getpeername.
struct PeerName {
  int err;       // 0 when associated
  uint32_t addr; // network byte order
  int port;      // host byte order
};
inline PeerName peerOf(int sd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getpeername(sd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return {errno, 0, 0};
  return {0, sa.sin_addr.s_addr, ntohs(sa.sin_port)};
}

// Every test starts from a clean interposer and must end with as many open
// descriptors and live library heap blocks as it began with.
class LeakCheckedTest : public ::testing::Test {
protected:
  void SetUp() override {
    reset();
    descriptorsBefore_ = openDescriptorCount();
    blocksBefore_ = libraryLiveBlocks();
  }
  void TearDown() override {
    reset();
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore_)
        << "a descriptor was left open";
    EXPECT_EQ(libraryLiveBlocks(), blocksBefore_) << "a packet was leaked";
  }
  long blocksBefore() const { return blocksBefore_; }

private:
  int descriptorsBefore_ = 0;
  long blocksBefore_ = 0;
};

} // namespace vt

// Skips the running test when the interposer cannot fake `call` in this
// build (sanitizer runtimes own the allocator, and under the thread
// sanitizer every interposed call).
#define VT_REQUIRE(call)                                                       \
  do {                                                                         \
    if (!::vt::available(call))                                                \
      GTEST_SKIP() << "this build cannot interpose " #call                     \
                      " (sanitizer runtime owns it)";                          \
  } while (0)
