// SPDX-License-Identifier: MIT
// The measured loops of segmentation offload and coalesced reads: the raw
// UDP_SEGMENT send that veskSendBatch stands against, the fill of a queue
// with segmented sends, and the raw recvmmsg + UDP_GRO drain that copies
// each segment into its own payload-sized buffer, as a program that wants
// one datagram per buffer must. Same rules as loops.cpp: unmangled, never
// inlined, bounded by their count and a one-second wait.

#include "loops.h"

#include "common.h"
#include "loop_parts.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using vb::loop::kPattern;
using vb::loop::kReadFlags;
using vb::loop::rawWaitReadable;

constexpr int kSegments = kBatchSize;

// One sendmsg of `count` segments of `len` bytes from `buf` (count times
// len bytes) with UDP_SEGMENT = len; true when all left.
bool sendSegments(int fd, const char *buf, int count, int len) {
  std::array<iovec, kSegments> iov{};
  for (int i = 0; i < count; ++i)
    iov[static_cast<std::size_t>(i)] = {
        const_cast<char *>(buf) + static_cast<std::ptrdiff_t>(i) * len,
        static_cast<std::size_t>(len)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = static_cast<std::size_t>(count);
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto segment = static_cast<uint16_t>(len);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  return ::sendmsg(fd, &msg, 0) ==
         static_cast<ssize_t>(count) * static_cast<ssize_t>(len);
}

// Coalesced reads of up to 64 KiB each, several per recvmmsg, with room for
// the destination and the segment size.
constexpr std::size_t kReadRoom = 64 * 1024;
constexpr std::size_t kReads = 8;
// The same room as the library's coalesced reads: IP_PKTINFO, the options a
// program commonly adds (receive time, drop count, TTL, TOS) and UDP_GRO.
constexpr std::size_t kControl =
    CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(timespec)) +
    CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(int)) +
    CMSG_SPACE(sizeof(uint8_t)) + CMSG_SPACE(sizeof(int));

struct GroRead {
  char data[kReadRoom];
  sockaddr_in from;
  alignas(cmsghdr) char control[kControl];
  iovec iov;
};

// The segment size and destination of a read; a read without a segment
// size is one datagram.
void readControl(const msghdr &msg, std::size_t len, std::size_t &segment,
                 uint32_t &dest) {
  segment = len;
  dest = 0;
  for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c))) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0)
        segment = static_cast<std::size_t>(size);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      dest = info.ipi_spec_dst.s_addr;
    }
  }
}

} // namespace

extern "C" {

__attribute__((noinline)) long loop_send_raw_udp_segment(int fd, long n) {
  static char payload[kSegments * vb::kPayload];
  long sent = 0;
  while (sent < n) {
    const int now =
        static_cast<int>(n - sent < kSegments ? n - sent : kSegments);
    for (int i = 0; i < now; ++i)
      std::memcpy(payload + i * vb::kPayload, kPattern, vb::kPayload);
    // A single datagram left goes segmented too: UDP_SEGMENT with one
    // segment is a plain send.
    if (!sendSegments(fd, payload, now, vb::kPayload))
      break;
    sent += now;
  }
  return sent;
}

long fill_queue_segmented(int fd, long count) {
  static char payload[kSegments * vb::kPayload];
  std::memset(payload, 'q', sizeof payload);
  long sent = 0;
  while (sent < count) {
    const int now =
        static_cast<int>(count - sent < kSegments ? count - sent : kSegments);
    if (!sendSegments(fd, payload, now, vb::kPayload))
      break;
    sent += now;
  }
  return sent;
}

} // extern "C"

namespace {

// Drains n datagrams with `per_call` coalesced reads per recvmmsg.
long drainGro(int fd, long n, unsigned per_call) {
  static std::vector<GroRead> reads(kReads);
  static std::array<mmsghdr, kReads> msgs{};
  // Each datagram in a buffer of its own, as the library's packets are.
  static std::array<std::array<char, VESK_PAYLOAD_MAX>, kBatchSize> out{};
  long got = 0;
  std::size_t slot = 0;
  while (got < n) {
    if (!rawWaitReadable(fd, 0))
      break;
    for (std::size_t i = 0; i < per_call; ++i) {
      reads[i].iov = {reads[i].data, sizeof reads[i].data};
      msghdr &h = msgs[i].msg_hdr;
      h.msg_iov = &reads[i].iov;
      h.msg_iovlen = 1;
      h.msg_name = &reads[i].from;
      h.msg_namelen = sizeof reads[i].from;
      h.msg_control = reads[i].control;
      h.msg_controllen = sizeof reads[i].control;
    }
    int now = ::recvmmsg(fd, msgs.data(), per_call, kReadFlags, nullptr);
    if (now <= 0)
      break;
    for (int r = 0; r < now; ++r) {
      const msghdr &h = msgs[static_cast<std::size_t>(r)].msg_hdr;
      const std::size_t len = msgs[static_cast<std::size_t>(r)].msg_len;
      std::size_t segment;
      uint32_t dest;
      readControl(h, len, segment, dest);
      vb::keep(dest);
      const char *data = reads[static_cast<std::size_t>(r)].data;
      for (std::size_t at = 0; at < len || (len == 0 && at == 0);
           at += segment) {
        const std::size_t part = len - at < segment ? len - at : segment;
        std::memcpy(out[slot].data(), data + at,
                    part < VESK_PAYLOAD_MAX ? part : VESK_PAYLOAD_MAX);
        vb::keep(out[slot][0]);
        slot = (slot + 1) % out.size();
        ++got;
        if (segment == 0)
          break;
      }
    }
  }
  return got;
}

} // namespace

extern "C" {

// One coalesced read per call into one 64 KiB buffer: the library's calls.
__attribute__((noinline)) long loop_drain_raw_recvmmsg_gro(int fd, long n) {
  return drainGro(fd, n, 1);
}

// Eight reads per call, 512 KiB of buffers: fewer calls than the library's
// one buffer of an endpoint can make.
__attribute__((noinline)) long loop_drain_raw_recvmmsg_gro8(int fd, long n) {
  return drainGro(fd, n, kReads);
}

} // extern "C"
