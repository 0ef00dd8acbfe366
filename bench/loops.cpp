// SPDX-License-Identifier: MIT
#include "loops.h"

#include "common.h"
#include "loop_parts.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

using vb::loop::kPattern;
using vb::loop::kReadFlags;
using vb::loop::kWaitMs;
using vb::loop::rawWaitReadable;

// Times ping-pong, draining, sending and packet handling through the library, beside loops that do
// similar work with raw sockets, malloc or an atomic counter. A loop makes up to n passes and
// returns how many operations it completed, so callers divide by work done rather than work asked
// for. Ping-pong clients need a server loop at the other end, drain loops need a queue filled
// beforehand, and the plain send loops need a connected descriptor. Packets passed to a send are
// not freed here, while received ones are.
ssize_t rawRead(int fd, char *buf, int flags, sockaddr_in *from) {
  // recvfrom overwrites the length with the sender's address size, so it is set afresh for each
  // call.
  socklen_t alen = sizeof *from;
  return ::recvfrom(fd, buf, VESK_PAYLOAD_MAX, flags,
                    reinterpret_cast<sockaddr *>(from), &alen);
}

} // namespace

extern "C" {

__attribute__((noinline)) long loop_pingpong_client_vesk(int sd, long n) {
  long replies = 0;
  for (long i = 0; i < n; ++i) {
    VeskPkt p = veskAllocPacket();
    // Running out of packets ends the loop, while a failed send or a missing reply only costs its
    // own pass.
    if (p == nullptr)
      break;
    std::memcpy(veskBufPtr(p), kPattern, vb::kPayload);
    // Skipping the receive avoids waiting up to kWaitMs for a reply to a datagram that never left.
    // The loop does not free p on either outcome; it counts on the send to give up the reference.
    if (veskSendPkt(sd, p, vb::kPayload) != vb::kPayload)
      continue;
    VeskPkt r = veskRecv(sd, kWaitMs);
    if (r != nullptr) {
      vb::keep(r);
      veskFreePacket(r);
      ++replies;
    }
  }
  return replies;
}

__attribute__((noinline)) long loop_pingpong_client_vesk_sendto(int sd,
                                                                long n) {
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  // The peer is looked up once, outside the loop, so the lookup adds nothing per operation. An
  // unconnected descriptor fails here and yields 0.
  if (::getpeername(sd, reinterpret_cast<sockaddr *>(&peer), &plen) != 0)
    return 0;
  // The port is converted to host order for veskSendPktTo, while the address is passed on in
  // network order.
  const int port = ntohs(peer.sin_port);
  long replies = 0;
  for (long i = 0; i < n; ++i) {
    VeskPkt p = veskAllocPacket();
    if (p == nullptr)
      break;
    std::memcpy(veskBufPtr(p), kPattern, vb::kPayload);
    if (veskSendPktTo(sd, p, vb::kPayload, peer.sin_addr.s_addr, port) !=
        vb::kPayload)
      continue;
    VeskPkt r = veskRecv(sd, kWaitMs);
    if (r != nullptr) {
      vb::keep(r);
      veskFreePacket(r);
      ++replies;
    }
  }
  return replies;
}

__attribute__((noinline)) long loop_pingpong_client_raw_select(int fd, long n) {
  char buf[VESK_PAYLOAD_MAX];
  sockaddr_in from{};
  long replies = 0;
  for (long i = 0; i < n; ++i) {
    // The last reply was read into the same buffer, so the pattern is copied again, which also
    // matches the copy per packet in the library loop.
    std::memcpy(buf, kPattern, vb::kPayload);
    if (::send(fd, buf, vb::kPayload, 0) != vb::kPayload)
      continue;
    // After a timeout the read is not attempted, and the pass goes uncounted.
    if (rawWaitReadable(fd, kWaitMs) &&
        rawRead(fd, buf, kReadFlags, &from) >= 0)
      ++replies;
  }
  return replies;
}

__attribute__((noinline)) long loop_pingpong_client_raw_blocking(int fd,
                                                                 long n) {
  char buf[VESK_PAYLOAD_MAX];
  sockaddr_in from{};
  long replies = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(buf, kPattern, vb::kPayload);
    if (::send(fd, buf, vb::kPayload, 0) != vb::kPayload)
      continue;
    // With no flags the read blocks, so fd needs a receive timeout (setReceiveTimeout) or one lost
    // datagram would stall the loop for good.
    if (rawRead(fd, buf, 0, &from) >= 0)
      ++replies;
  }
  return replies;
}

__attribute__((noinline)) long loop_pingpong_server_vesk(int sd, long n) {
  long echoed = 0;
  uint32_t peer_ip = 0;
  uint16_t peer_port = 0;
  for (long i = 0; i < n; ++i) {
    VeskPkt p = veskRecvFrom(sd, kWaitMs, &peer_ip, &peer_port);
    if (p == nullptr)
      break; // the client is gone or lost a datagram: stop after a second
    // The reply has the length of the request. Unlike the sends, this call leaves the reference
    // with the loop, which is why a free follows. The echo is counted without checking that the
    // reply went out.
    veskReturnPacket(p, veskPktLen(p));
    veskFreePacket(p);
    ++echoed;
  }
  // Marks the sender's address and port as used, though nothing else reads them.
  vb::keep(peer_ip);
  vb::keep(peer_port);
  return echoed;
}

__attribute__((noinline)) long loop_pingpong_server_raw_select(int fd, long n) {
  char buf[VESK_PAYLOAD_MAX];
  long echoed = 0;
  for (long i = 0; i < n; ++i) {
    sockaddr_in from{};
    if (!rawWaitReadable(fd, kWaitMs))
      break;
    ssize_t len = rawRead(fd, buf, kReadFlags, &from);
    // A socket reported readable can still have nothing to read, for instance when the kernel
    // discards a datagram with a bad checksum. That is no sign of a departed client, so the loop
    // goes on.
    if (len < 0)
      continue;
    ::sendto(fd, buf, static_cast<size_t>(len), 0,
             reinterpret_cast<sockaddr *>(&from), sizeof from);
    ++echoed;
  }
  return echoed;
}

__attribute__((noinline)) long loop_pingpong_server_raw_blocking(int fd,
                                                                 long n) {
  char buf[VESK_PAYLOAD_MAX];
  long echoed = 0;
  for (long i = 0; i < n; ++i) {
    sockaddr_in from{};
    ssize_t len = rawRead(fd, buf, 0, &from); // SO_RCVTIMEO bounds it
    // There is no separate wait here, so a timeout shows up as a failed read, and any failure ends
    // the loop.
    if (len < 0)
      break;
    ::sendto(fd, buf, static_cast<size_t>(len), 0,
             reinterpret_cast<sockaddr *>(&from), sizeof from);
    ++echoed;
  }
  return echoed;
}

__attribute__((noinline)) long loop_drain_vesk(int sd, long n) {
  long got = 0;
  for (; got < n; ++got) {
    // A timeout of 0 makes null mean that nothing is queued, so the loop ends early with fewer
    // than n when the queue runs dry.
    VeskPkt p = veskRecv(sd, 0);
    if (p == nullptr)
      break;
    vb::keep(p);
    veskFreePacket(p);
  }
  return got;
}

__attribute__((noinline)) long loop_drain_raw_select(int fd, long n) {
  char buf[VESK_PAYLOAD_MAX];
  sockaddr_in from{};
  long got = 0;
  for (; got < n; ++got) {
    // Each datagram costs two system calls, a select that does not wait and the read. The pass
    // that finds the queue empty stops at the select.
    if (!rawWaitReadable(fd, 0) || rawRead(fd, buf, kReadFlags, &from) < 0)
      break;
    vb::keep(buf[0]);
  }
  return got;
}

__attribute__((noinline)) long loop_drain_raw_select_malloc(int fd, long n) {
  sockaddr_in from{};
  long got = 0;
  for (; got < n; ++got) {
    if (!rawWaitReadable(fd, 0))
      break;
    // Adds one heap allocation and release per datagram to the plain select loop, with a block of
    // the size the library uses.
    auto *block = static_cast<char *>(std::malloc(vb::kPacketBlock));
    if (block == nullptr)
      break;
    // With the 1472-byte payload given in common.h, the read ends at most at 12 + 1472 = 1484,
    // inside the 1543-byte block. Changing the offset or the block size must keep that true.
    ssize_t len = rawRead(fd, block + 12, kReadFlags, &from);
    vb::keep(block[12]);
    // Freed before the length is checked, so a failed read does not leak the block.
    std::free(block);
    if (len < 0)
      break;
  }
  return got;
}

__attribute__((noinline)) long loop_drain_raw_recvfrom(int fd, long n) {
  char buf[VESK_PAYLOAD_MAX];
  sockaddr_in from{};
  long got = 0;
  for (; got < n; ++got) {
    // MSG_DONTWAIT among the flags lets the read itself report an empty queue, so this loop saves
    // the select of the one above.
    if (rawRead(fd, buf, kReadFlags, &from) < 0)
      break;
    vb::keep(buf[0]);
  }
  return got;
}

__attribute__((noinline)) long loop_send_vesk(int sd, long n) {
  char buf[vb::kPayload];
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    // Copied on every pass although buf does not change, so that filling the payload costs the
    // same as in the packet loops.
    std::memcpy(buf, kPattern, sizeof buf);
    // Only a send of all 64 bytes counts. Failures do not stop the loop, so n attempts are made
    // and the result may be lower.
    if (veskSend(sd, buf, vb::kPayload) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_send_vesk_pkt(int sd, long n) {
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    VeskPkt p = veskAllocPacket();
    if (p == nullptr)
      break;
    std::memcpy(veskBufPtr(p), kPattern, vb::kPayload);
    if (veskSendPkt(sd, p, vb::kPayload) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_send_vesk_pkt_reuse(int sd, VeskPkt p,
                                                        long n) {
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(veskBufPtr(p), kPattern, vb::kPayload);
    // The caller's own reference must last through the loop: a count of 1 goes to 2 here and back
    // to 1 in the send. Without this line the first send would give up the caller's reference, and
    // the next pass would write to a packet it no longer holds.
    veskRefPacket(p); // the send gives this reference back
    if (veskSendPkt(sd, p, vb::kPayload) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_send_raw(int fd, long n) {
  char buf[vb::kPayload];
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(buf, kPattern, sizeof buf);
    if (::send(fd, buf, vb::kPayload, 0) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_sendto_vesk_pkt(int sd, long n,
                                                    const sockaddr_in *to) {
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    VeskPkt p = veskAllocPacket();
    if (p == nullptr)
      break;
    std::memcpy(veskBufPtr(p), kPattern, vb::kPayload);
    // The destination goes with every call, so sd need not be connected.
    if (veskSendPktTo(sd, p, vb::kPayload, to->sin_addr.s_addr,
                      ntohs(to->sin_port)) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long
loop_sendto_vesk_pkt_reuse(int sd, VeskPkt p, long n, const sockaddr_in *to) {
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(veskBufPtr(p), kPattern, vb::kPayload);
    veskRefPacket(p); // the send gives this reference back
    if (veskSendPktTo(sd, p, vb::kPayload, to->sin_addr.s_addr,
                      ntohs(to->sin_port)) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_sendto_raw(int fd, long n,
                                               const sockaddr_in *to) {
  char buf[vb::kPayload];
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(buf, kPattern, sizeof buf);
    if (::sendto(fd, buf, vb::kPayload, 0,
                 reinterpret_cast<const sockaddr *>(to),
                 sizeof *to) == vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_packet_alloc_free_vesk(long n) {
  long done = 0;
  for (; done < n; ++done) {
    VeskPkt p = veskAllocPacket();
    if (p == nullptr)
      break;
    *static_cast<char *>(veskBufPtr(p)) = 1;
    // Hands the pointer to code the compiler cannot see through, so the byte written above must
    // really reach memory.
    vb::keep(p);
    veskFreePacket(p);
  }
  return done;
}

__attribute__((noinline)) long loop_packet_alloc_free_malloc(long n) {
  long done = 0;
  for (; done < n; ++done) {
    void *p = std::malloc(vb::kPacketBlock);
    if (p == nullptr)
      break;
    *static_cast<char *>(p) = 1;
    // Compilers may remove a malloc and free pair whose block is never used; letting the pointer
    // escape here prevents that.
    vb::keep(p);
    std::free(p);
  }
  return done;
}

// The caller must hold a reference, so the count moves from 1 to 2 and back and the packet is
// never released here. Nothing in the loop can stop it early, so n is returned as it is.
__attribute__((noinline)) long loop_packet_ref_free_vesk(VeskPkt p, long n) {
  for (long i = 0; i < n; ++i) {
    veskRefPacket(p);
    veskFreePacket(p);
  }
  return n;
}

__attribute__((noinline)) long
loop_packet_ref_free_atomic(std::atomic<int> *count, long n) {
  long released = 0;
  for (long i = 0; i < n; ++i) {
    count->fetch_add(1);
    // fetch_sub returns the value before the subtraction, so 1 would mean the last reference went.
    // With the caller's reference it sees 2, and the test stands in for the check a real release
    // has to make.
    if (count->fetch_sub(1) == 1)
      ++released; // never: the caller holds a reference throughout
  }
  // Using the total keeps the compiler from dropping the comparison in the loop.
  vb::keep(released);
  return n;
}

} // extern "C"
