// SPDX-License-Identifier: MIT
// The measured loops of the batch road (veskRecvBatch, veskSendBatch,
// veskSendTo) and of the receive that keeps the datagram's destination, with
// the raw loops that make the same system calls. Same rules as loops.cpp:
// unmangled, never inlined, bounded by their count and a one-second wait.

#include "loops.h"

#include "common.h"
#include "loop_parts.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

namespace {

using vb::loop::kPattern;
using vb::loop::kReadFlags;
using vb::loop::kWaitMs;
using vb::loop::rawWaitReadable;

constexpr long kBatch = kBatchSize;

// Room for one IP_PKTINFO control message.
constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(in_pktinfo));
// The room a read gets: what the library gives each of its reads, for
// IP_PKTINFO and the options a program commonly adds (a receive time, the
// drop count, TTL, TOS), so that both hand the system the same buffers.
constexpr std::size_t kReadControlRoom =
    kControlRoom + CMSG_SPACE(sizeof(timespec)) +
    CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int)) +
    CMSG_SPACE(sizeof(uint8_t));

int batchFor(long left) {
  return static_cast<int>(left < kBatch ? left : kBatch);
}

// One datagram's receive buffers with the sender and, for the _pktinfo
// loops, room for the destination.
struct Slot {
  char payload[VESK_PAYLOAD_MAX];
  sockaddr_in from;
  alignas(cmsghdr) char control[kReadControlRoom];
  iovec iov;
};

// A sendmsg of `len` bytes to `to` from the local address `source`, as a
// reply from the address a request reached is sent (interface index 0).
ssize_t sendFrom(int fd, const void *buf, std::size_t len,
                 const sockaddr_in *to, uint32_t source) {
  alignas(cmsghdr) char control[kControlRoom] = {};
  iovec iov{const_cast<void *>(buf), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in *>(to);
  msg.msg_namelen = sizeof *to;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = source;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return ::sendmsg(fd, &msg, 0);
}

// A raw recvmsg of one datagram, its sender and its destination.
struct PktinfoRead {
  Slot slot{};
  msghdr msg{};
  PktinfoRead() {
    slot.iov = {slot.payload, sizeof slot.payload};
    msg.msg_iov = &slot.iov;
    msg.msg_iovlen = 1;
    msg.msg_name = &slot.from;
  }
  // Returns the length (or -1) and the destination.
  ssize_t read(int fd, uint32_t *dest) {
    msg.msg_namelen = sizeof slot.from;
    msg.msg_control = slot.control;
    msg.msg_controllen = sizeof slot.control;
    ssize_t len = ::recvmsg(fd, &msg, kReadFlags);
    *dest = len >= 0 ? vb::loop::destinationOf(msg) : 0;
    return len;
  }
};

// recvmmsg arrays of kBatch slots; `with_control` gives each a control
// buffer.
struct RawBatch {
  std::array<Slot, kBatch> slots{};
  std::array<mmsghdr, kBatch> msgs{};
  bool with_control;
  explicit RawBatch(bool control) : with_control(control) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      slots[i].iov = {slots[i].payload, sizeof slots[i].payload};
      msgs[i].msg_hdr.msg_iov = &slots[i].iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &slots[i].from;
    }
  }
  // One recvmmsg of up to `want` queued datagrams, after a select.
  int read(int fd, int want) {
    for (int i = 0; i < want; ++i) {
      msghdr &h = msgs[static_cast<std::size_t>(i)].msg_hdr;
      h.msg_namelen = sizeof(sockaddr_in);
      if (with_control) {
        h.msg_control = slots[static_cast<std::size_t>(i)].control;
        h.msg_controllen = kReadControlRoom;
      }
    }
    int got = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(want),
                         kReadFlags, nullptr);
    if (with_control)
      for (int i = 0; i < got; ++i)
        vb::keep(vb::loop::destinationOf(msgs[static_cast<std::size_t>(i)].msg_hdr));
    return got;
  }
};

long rawRecvmmsgDrain(int fd, long n, bool with_control) {
  static RawBatch plain(false), control(true);
  RawBatch &batch = with_control ? control : plain;
  long got = 0;
  while (got < n) {
    if (!rawWaitReadable(fd, 0))
      break;
    int now = batch.read(fd, batchFor(n - got));
    if (now <= 0)
      break;
    vb::keep(batch.slots[0].payload[0]);
    got += now;
  }
  return got;
}

} // namespace

extern "C" {

__attribute__((noinline)) long loop_drain_vesk_batch(int sd, long n,
                                                     VeskPkt *pkts) {
  long got = 0;
  while (got < n) {
    int now = veskRecvBatch(sd, 0, pkts, batchFor(n - got));
    if (now <= 0)
      break;
    vb::keep(pkts[0]);
    got += now;
  }
  return got;
}

__attribute__((noinline)) long loop_drain_raw_recvmmsg(int fd, long n) {
  return rawRecvmmsgDrain(fd, n, false);
}

__attribute__((noinline)) long loop_drain_raw_recvmmsg_pktinfo(int fd, long n) {
  return rawRecvmmsgDrain(fd, n, true);
}

__attribute__((noinline)) long loop_drain_raw_select_pktinfo(int fd, long n) {
  PktinfoRead reader;
  long got = 0;
  for (; got < n; ++got) {
    uint32_t dest = 0;
    if (!rawWaitReadable(fd, 0) || reader.read(fd, &dest) < 0)
      break;
    vb::keep(dest);
  }
  return got;
}

__attribute__((noinline)) long loop_pingpong_server_vesk_batch(int sd, long n) {
  VeskPkt p = veskAllocPacket();
  if (p == nullptr)
    return 0;
  long echoed = 0;
  for (long i = 0; i < n; ++i) {
    if (veskRecvBatch(sd, kWaitMs, &p, 1) != 1)
      break; // the client is gone or lost a datagram: stop after a second
    veskReturnPacket(p, veskPktLen(p));
    ++echoed;
  }
  veskFreePacket(p);
  return echoed;
}

__attribute__((noinline)) long loop_pingpong_client_vesk_batch(int sd, long n) {
  VeskPkt r = veskAllocPacket();
  if (r == nullptr)
    return 0;
  char buf[vb::kPayload];
  long replies = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(buf, kPattern, sizeof buf);
    if (veskSend(sd, buf, vb::kPayload) != vb::kPayload)
      continue;
    if (veskRecvBatch(sd, kWaitMs, &r, 1) == 1)
      ++replies;
  }
  veskFreePacket(r);
  return replies;
}

__attribute__((noinline)) long loop_pingpong_server_raw_pktinfo(int fd,
                                                                long n) {
  PktinfoRead reader;
  long echoed = 0;
  for (long i = 0; i < n; ++i) {
    if (!rawWaitReadable(fd, kWaitMs))
      break;
    uint32_t dest = 0;
    ssize_t len = reader.read(fd, &dest);
    if (len < 0)
      continue;
    // The reply leaves from the address the request reached.
    sendFrom(fd, reader.slot.payload, static_cast<std::size_t>(len),
             &reader.slot.from, dest);
    ++echoed;
  }
  return echoed;
}

__attribute__((noinline)) long loop_pingpong_client_raw_pktinfo(int fd,
                                                                long n) {
  PktinfoRead reader;
  long replies = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(reader.slot.payload, kPattern, vb::kPayload);
    if (::send(fd, reader.slot.payload, vb::kPayload, 0) != vb::kPayload)
      continue;
    uint32_t dest = 0;
    if (rawWaitReadable(fd, kWaitMs) && reader.read(fd, &dest) >= 0)
      ++replies;
    vb::keep(dest);
  }
  return replies;
}

__attribute__((noinline)) long loop_send_vesk_batch(int sd, const VeskPkt *pkts,
                                                    long n) {
  static const std::array<int, kBatch> lens = [] {
    std::array<int, kBatch> all{};
    all.fill(vb::kPayload);
    return all;
  }();
  long sent = 0;
  while (sent < n) {
    const int now = batchFor(n - sent);
    for (int i = 0; i < now; ++i)
      std::memcpy(veskBufPtr(pkts[i]), kPattern, vb::kPayload);
    int done = veskSendBatch(sd, pkts, lens.data(), now);
    if (done <= 0)
      break;
    sent += done;
  }
  return sent;
}

__attribute__((noinline)) long loop_send_raw_sendmmsg(int fd, long n) {
  struct Out {
    char payload[vb::kPayload];
    iovec iov;
  };
  std::array<Out, kBatch> out{};
  std::array<mmsghdr, kBatch> msgs{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].iov = {out[i].payload, sizeof out[i].payload};
    msgs[i].msg_hdr.msg_iov = &out[i].iov;
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long sent = 0;
  while (sent < n) {
    const int now = batchFor(n - sent);
    for (int i = 0; i < now; ++i)
      std::memcpy(out[static_cast<std::size_t>(i)].payload, kPattern,
                  vb::kPayload);
    int done = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(now), 0);
    if (done <= 0)
      break;
    sent += done;
  }
  return sent;
}

__attribute__((noinline)) long loop_sendto_vesk_buf(int sd, long n,
                                                    const sockaddr_in *to) {
  char buf[vb::kPayload];
  long sent = 0;
  const int port = ntohs(to->sin_port);
  for (long i = 0; i < n; ++i) {
    std::memcpy(buf, kPattern, sizeof buf);
    if (veskSendTo(sd, buf, vb::kPayload, to->sin_addr.s_addr, port) ==
        vb::kPayload)
      ++sent;
  }
  return sent;
}

__attribute__((noinline)) long loop_sendto_raw_pktinfo(int fd, long n,
                                                       const sockaddr_in *to) {
  char buf[vb::kPayload];
  long sent = 0;
  for (long i = 0; i < n; ++i) {
    std::memcpy(buf, kPattern, sizeof buf);
    if (sendFrom(fd, buf, sizeof buf, to, to->sin_addr.s_addr) == vb::kPayload)
      ++sent;
  }
  return sent;
}

} // extern "C"
