// SPDX-License-Identifier: MIT
// control_data.h - what a read's control data and the records of an
// endpoint's error queue say, read into plain values.
//
// Internal to libveskBSD and never installed; the control-data fuzzer
// compiles it too, so every function here must hold against any bytes: a
// header whose length is shorter than a header or runs past the buffer
// ends the walk, a message shorter than its type's value is skipped.
#ifndef VESK_CONTROL_DATA_H
#define VESK_CONTROL_DATA_H

#include "vesk.h"

#include <time.h> // before linux/errqueue.h, which uses struct timespec

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vesk_control {

// One control message: its level and type, and where its value lies.
struct ControlMessage {
  int level;
  int type;
  const unsigned char *data;
  std::size_t length;
};

// Calls visit(message) for each whole message of `length` bytes of control
// data, in order, until visit returns false. The walk works on offsets, so
// that no length the bytes claim can move a pointer outside the buffer.
template <class Visit>
void forEachMessage(const void *control, std::size_t length,
                    Visit &&visit) noexcept {
  if (control == nullptr)
    return;
  const auto *base = static_cast<const unsigned char *>(control);
  std::size_t at = 0;
  while (length - at >= sizeof(cmsghdr)) {
    cmsghdr header;
    std::memcpy(&header, base + at, sizeof header);
    const std::size_t size = header.cmsg_len;
    // A header the system cut (MSG_CTRUNC) claims more than it brought.
    if (size < CMSG_LEN(0) || size > length - at)
      return;
    const ControlMessage message{header.cmsg_level, header.cmsg_type,
                                 base + at + CMSG_LEN(0), size - CMSG_LEN(0)};
    if (!visit(message))
      return;
    const std::size_t step = CMSG_ALIGN(size);
    if (step > length - at)
      return;
    at += step;
  }
}

// What a receive learns about one datagram besides its bytes and sender.
struct ReceivedFacts {
  uint32_t dest = 0; // local address it reached, network order
  bool has_dest = false;
  bool has_time = false; // kernel receive time, CLOCK_REALTIME
  int64_t seconds = 0;
  uint32_t nanoseconds = 0; // below 1e9 whenever has_time
  int tos = -1;             // TOS byte, or -1
  int ttl = -1;             // TTL 0..255, or -1
};

inline bool readTime(const ControlMessage &m, ReceivedFacts &facts) noexcept {
  int64_t seconds;
  int64_t nanoseconds;
  if (m.type == SO_TIMESTAMPNS_OLD && m.length >= sizeof(timespec)) {
    timespec ts;
    std::memcpy(&ts, m.data, sizeof ts);
    seconds = ts.tv_sec;
    nanoseconds = ts.tv_nsec;
#ifdef SO_TIMESTAMPNS_NEW
  } else if (m.type == SO_TIMESTAMPNS_NEW && m.length >= 2 * sizeof(int64_t)) {
    std::memcpy(&seconds, m.data, sizeof seconds);
    std::memcpy(&nanoseconds, m.data + sizeof seconds, sizeof nanoseconds);
#endif
  } else {
    return false;
  }
  if (nanoseconds < 0 || nanoseconds >= 1000000000)
    return false;
  facts.has_time = true;
  facts.seconds = seconds;
  facts.nanoseconds = static_cast<uint32_t>(nanoseconds);
  return true;
}

inline void readIpFact(const ControlMessage &m, ReceivedFacts &facts) noexcept {
  if (m.type == IP_PKTINFO && m.length >= sizeof(in_pktinfo)) {
    in_pktinfo info;
    std::memcpy(&info, m.data, sizeof info);
    facts.dest = info.ipi_spec_dst.s_addr;
    facts.has_dest = true;
  } else if (m.type == IP_TOS && m.length >= 1) {
    facts.tos = m.data[0];
  } else if (m.type == IP_TTL && m.length >= sizeof(int)) {
    int ttl;
    std::memcpy(&ttl, m.data, sizeof ttl);
    if (ttl >= 0 && ttl <= 255)
      facts.ttl = ttl;
  }
}

// The control data of a receive that asked for the destination alone: one
// whole IP_PKTINFO message, filling it exactly. True and `dest` set for
// that; false for anything else, which readFacts reads.
inline bool readDestinationAlone(const void *control, std::size_t length,
                                 uint32_t &dest) noexcept {
  if (control == nullptr || length != CMSG_SPACE(sizeof(in_pktinfo)))
    return false;
  const auto *base = static_cast<const unsigned char *>(control);
  cmsghdr header;
  std::memcpy(&header, base, sizeof header);
  if (header.cmsg_level != IPPROTO_IP || header.cmsg_type != IP_PKTINFO ||
      header.cmsg_len != CMSG_LEN(sizeof(in_pktinfo)))
    return false;
  in_pktinfo info;
  std::memcpy(&info, base + CMSG_LEN(0), sizeof info);
  dest = info.ipi_spec_dst.s_addr;
  return true;
}

// Reads the destination, receive time, TOS and TTL from a read's control
// data; what it does not hold stays as `facts` was made.
inline void readFacts(const void *control, std::size_t length,
                      ReceivedFacts &facts) noexcept {
  forEachMessage(control, length, [&facts](const ControlMessage &m) {
    if (m.level == IPPROTO_IP)
      readIpFact(m, facts);
    else if (m.level == SOL_SOCKET)
      readTime(m, facts);
    return true;
  });
}

// Whether an errno number is one that an ICMP error (or a local refusal)
// leaves as a socket's pending error: the next read returns it in place of
// a datagram.
inline bool isNetworkError(int err) noexcept {
  switch (err) {
  case ECONNREFUSED:
  case EHOSTUNREACH:
  case ENETUNREACH:
  case EHOSTDOWN:
  case ENONET:
  case EMSGSIZE:
  case ENOPROTOOPT:
  case EOPNOTSUPP:
  case EPROTO:
    return true;
  default:
    return false;
  }
}

// Fills `e` from one record of the error queue as recvmsg(MSG_ERRQUEUE)
// left it: the IP_RECVERR message (sock_extended_err, then the address of
// whoever reported it) and the destination of the datagram that caused it
// (`name`, `name_length`). False when the record is no error of the network
// or of this host (a send time stamp, a zero-copy notice, something cut):
// `e` is then left as it was.
inline bool readErrorRecord(const void *name, std::size_t name_length,
                            const void *control, std::size_t control_length,
                            VeskError &e) noexcept {
  bool found = false;
  VeskError got{};
  forEachMessage(control, control_length, [&](const ControlMessage &m) {
    if (m.level != IPPROTO_IP || m.type != IP_RECVERR ||
        m.length < sizeof(sock_extended_err))
      return true;
    sock_extended_err ee;
    std::memcpy(&ee, m.data, sizeof ee);
    if (ee.ee_errno == 0 || ee.ee_errno > 4095 ||
        (ee.ee_origin != SO_EE_ORIGIN_ICMP &&
         ee.ee_origin != SO_EE_ORIGIN_LOCAL))
      return true;
    got.error = static_cast<int>(ee.ee_errno);
    if (ee.ee_origin == SO_EE_ORIGIN_ICMP) {
      got.icmp_type = ee.ee_type;
      got.icmp_code = ee.ee_code;
      // The reporter's address follows the record (SO_EE_OFFENDER).
      if (m.length >= sizeof ee + sizeof(sockaddr_in)) {
        sockaddr_in offender;
        std::memcpy(&offender, m.data + sizeof ee, sizeof offender);
        if (offender.sin_family == AF_INET)
          got.reporter = offender.sin_addr.s_addr;
      }
    }
    if (got.error == EMSGSIZE)
      got.mtu = ee.ee_info;
    found = true;
    return false;
  });
  if (!found)
    return false;
  if (name != nullptr && name_length >= sizeof(sockaddr_in)) {
    sockaddr_in dest;
    std::memcpy(&dest, name, sizeof dest);
    if (dest.sin_family == AF_INET) {
      got.dest_addr = dest.sin_addr.s_addr;
      got.dest_port = ntohs(dest.sin_port);
    }
  }
  e = got;
  return true;
}

} // namespace vesk_control

#endif // VESK_CONTROL_DATA_H
