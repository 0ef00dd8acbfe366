/* SPDX-License-Identifier: MIT */
// Pieces shared by the measured loops of loops.cpp and loops_batch.cpp, so
// that the raw loops of both files wait and read exactly alike.
#pragma once

#include "common.h"

#include <sys/select.h>
#include <sys/socket.h>

namespace vb::loop {

constexpr int kWaitMs = 1000;
// The library's read flags; the raw select loops use the same ones so that
// both make the same system calls with the same arguments.
constexpr int kReadFlags = MSG_DONTWAIT | MSG_TRUNC;

inline constexpr char kPattern[kPayload] =
    "vesk benchmark payload, 64 bytes of it";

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
