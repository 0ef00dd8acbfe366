/* SPDX-License-Identifier: MIT */
// Small helpers the reliability tests (and the API fuzzer) share. Only system
// headers: the load test and sanitized fuzzer builds go without the
// interposer, so nothing here may rely on it.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace reliability {

// The local port a descriptor is bound to, in host byte order.
inline int portOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Raises the receive buffer past the system limit where we may (root), so a
// burst is queued rather than dropped; otherwise up to that limit.
inline void enlargeReceiveBuffer(int fd, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Open descriptors of this process (entries of /proc/self/fd), -1 if they
// cannot be listed.
inline int openDescriptorCount() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return -1;
  int n = 0;
  while (dirent *e = ::readdir(dir))
    if (e->d_name[0] != '.')
      ++n;
  ::closedir(dir);
  return n - 1; // the directory stream's own descriptor
}

} // namespace reliability
