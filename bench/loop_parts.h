/* SPDX-License-Identifier: MIT */
// Pieces shared by the measured loops of loops.cpp and loops_batch.cpp, so
// that the raw loops of both files wait and read exactly alike.
#pragma once

#include "common.h"

#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace vb::loop {

constexpr int kWaitMs = 1000;
// The library's read flags; the raw select loops use the same ones so that
// both make the same system calls with the same arguments.
constexpr int kReadFlags = MSG_DONTWAIT | MSG_TRUNC;

inline constexpr char kPattern[kPayload] =
    "vesk benchmark payload, 64 bytes of it";

// The destination a raw read's control data names (IP_PKTINFO); 0 without
// one.
inline uint32_t destinationOf(const msghdr &msg) {
  for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c)))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return info.ipi_spec_dst.s_addr;
    }
  return 0;
}

// The select a caller of raw sockets writes for a timed wait.
inline bool rawWaitReadable(int fd, int timeout_ms) {
  timeval tv{};
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  return ::select(fd + 1, &readable, nullptr, nullptr, &tv) > 0;
}

} // namespace vb::loop
