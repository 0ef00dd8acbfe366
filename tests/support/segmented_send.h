// SPDX-License-Identifier: MIT
// What the segmentation and coalescing tests send: numbered payloads of a
// given length, and the test's own segmented send of them (one sendmsg with
// UDP_SEGMENT), so that the library's receive meets a coalesced read that
// no code of its own made.
#pragma once

#include "vesk_test.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vt {

// Datagram i of `len` bytes: "iiiii:" and then a letter of i, so that a
// datagram glued to or cut from another shows.
inline std::string payload(std::size_t i, std::size_t len) {
  char head[16];
  std::snprintf(head, sizeof head, "%05zu:", i % 100000);
  std::string s(head);
  s.resize(std::max(len, s.size()), static_cast<char>('a' + i % 26));
  s.resize(len);
  return s;
}

// `count` datagrams of `len` bytes numbered from `first`.
inline std::vector<std::string> numbered(std::size_t first, std::size_t count,
                                         std::size_t len) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < first + count; ++i)
    out.push_back(payload(i, len));
  return out;
}

// One sendmsg from the test's own socket to loopback `port` with
// UDP_SEGMENT = `segment`: the system cuts it into the datagrams given.
inline bool sendSegmentedRaw(int fd, int port, std::size_t segment,
                             const std::vector<std::string> &datagrams) {
  std::vector<iovec> iov;
  std::size_t total = 0;
  for (const std::string &d : datagrams) {
    iov.push_back({const_cast<char *>(d.data()), d.size()});
    total += d.size();
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = kLoopback;
  to.sin_port = htons(static_cast<uint16_t>(port));
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = sizeof to;
  msg.msg_iov = iov.data();
  msg.msg_iovlen = iov.size();
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  return ::sendmsg(fd, &msg, 0) == static_cast<ssize_t>(total);
}

} // namespace vt
