// SPDX-License-Identifier: MIT
// Control-data fuzzer: hands the library's readers of a receive's control
// data (destination, receive time, TOS, TTL) and of the error queue's
// records (sock_extended_err, the reporter's address after it, the
// destination in the message's name) control data built from its input,
// and checks what must hold whatever the bytes say: nothing is read
// outside the buffer (the buffer is exactly as long as the data, so the
// address sanitizer sees any overrun), every value read lies in its range,
// and on well-formed data the offset walk finds what the system's
// CMSG_FIRSTHDR/CMSG_NXTHDR walk finds.
//
// Input: a flags byte
//   bit 0: an error record (else a receive's control data)
//   bit 1: raw control bytes (else messages built from records)
//   bit 2: a name follows: its length (1 byte, up to 32), then its bytes
//   bit 3: cut the built control data short by the input's last byte % 32
//          (as the system cuts what does not fit, MSG_CTRUNC)
// then either the raw control bytes, or records of
//   level (1 byte: 0 IPPROTO_IP, 1 SOL_SOCKET, 2 SOL_UDP, else the byte),
//   type (1 byte, the number itself), length (1 byte), that many bytes.
// fuzz/control_corpus/ holds real control data in this form
// (fuzz/make_control_corpus.py captures it from the kernel).
#include "control_data.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

using vesk_control::ReceivedFacts;

namespace {

[[noreturn]] void violated(const char *what, long long got) {
  std::fprintf(stderr, "control fuzzer: violated: %s (%lld)\n", what, got);
  std::abort();
}

void check(bool ok, const char *what, long long got = 0) {
  if (!ok)
    violated(what, got);
}

struct Input {
  const uint8_t *at;
  std::size_t left;
  bool take(uint8_t &byte) {
    if (left == 0)
      return false;
    byte = *at++;
    --left;
    return true;
  }
};

int levelOf(uint8_t code) {
  switch (code) {
  case 0:
    return IPPROTO_IP;
  case 1:
    return SOL_SOCKET;
  case 2:
    return SOL_UDP;
  default:
    return code;
  }
}

// Control messages laid out as the system lays them out, each header's
// length its own, each message padded to the alignment.
std::vector<unsigned char> buildMessages(Input &in) {
  std::vector<unsigned char> out;
  uint8_t level = 0;
  uint8_t type = 0;
  uint8_t length = 0;
  while (out.size() < 4096 && in.take(level) && in.take(type) &&
         in.take(length)) {
    const std::size_t n = length < in.left ? length : in.left;
    cmsghdr header{};
    header.cmsg_level = levelOf(level);
    header.cmsg_type = type;
    header.cmsg_len = CMSG_LEN(n);
    const std::size_t at = out.size();
    out.resize(at + CMSG_SPACE(n), 0);
    std::memcpy(out.data() + at, &header, sizeof header);
    std::memcpy(out.data() + at + CMSG_LEN(0), in.at, n);
    in.at += n;
    in.left -= n;
  }
  return out;
}

// What the system's macros find, for well-formed data only.
ReceivedFacts factsByMacros(unsigned char *control, std::size_t length) {
  ReceivedFacts facts;
  msghdr msg{};
  msg.msg_control = control;
  msg.msg_controllen = length;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    vesk_control::ControlMessage m{c->cmsg_level, c->cmsg_type, CMSG_DATA(c),
                                   c->cmsg_len - CMSG_LEN(0)};
    if (m.level == IPPROTO_IP)
      vesk_control::readIpFact(m, facts);
    else if (m.level == SOL_SOCKET)
      vesk_control::readTime(m, facts);
  }
  return facts;
}

void checkFacts(const ReceivedFacts &f) {
  check(f.tos >= -1 && f.tos <= 255, "tos in range", f.tos);
  check(f.ttl >= -1 && f.ttl <= 255, "ttl in range", f.ttl);
  check(!f.has_time || f.nanoseconds < 1000000000u, "nanoseconds below 1e9",
        f.nanoseconds);
  check(f.has_dest || f.dest == 0, "no destination, no address", f.dest);
}

bool sameFacts(const ReceivedFacts &a, const ReceivedFacts &b) {
  return a.has_dest == b.has_dest && a.dest == b.dest &&
         a.has_time == b.has_time && a.seconds == b.seconds &&
         a.nanoseconds == b.nanoseconds && a.tos == b.tos && a.ttl == b.ttl;
}

void checkError(const VeskError &e) {
  check(e.error > 0 && e.error < 4096, "an errno number", e.error);
  for (uint32_t r : e.reserved)
    check(r == 0, "reserved fields zero", r);
  check(e.mtu == 0 || e.error == EMSGSIZE, "an MTU only with EMSGSIZE",
        e.error);
}

// The destination comes from the name when it is a whole IPv4 address, and
// is none otherwise.
void checkDestination(const VeskError &e,
                      const std::vector<unsigned char> &name) {
  sockaddr_in want{};
  if (name.size() >= sizeof want)
    std::memcpy(&want, name.data(), sizeof want);
  if (want.sin_family != AF_INET)
    want = sockaddr_in{};
  check(e.dest_addr == want.sin_addr.s_addr, "destination address from name",
        e.dest_addr);
  check(e.dest_port == ntohs(want.sin_port), "destination port from name",
        e.dest_port);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  Input in{data, size};
  uint8_t flags = 0;
  if (!in.take(flags))
    return 0;
  const bool error_record = (flags & 1) != 0;
  const bool raw = (flags & 2) != 0;
  std::vector<unsigned char> name;
  if ((flags & 4) != 0) {
    uint8_t n = 0;
    if (!in.take(n))
      return 0;
    n = static_cast<uint8_t>(n % 33);
    for (uint8_t i = 0, byte = 0; i < n && in.take(byte); ++i)
      name.push_back(byte);
  }
  const uint8_t last = size > 0 ? data[size - 1] : 0;
  std::vector<unsigned char> control;
  if (raw) {
    control.assign(in.at, in.at + in.left);
  } else {
    control = buildMessages(in);
  }
  const bool cut = !raw && (flags & 8) != 0 && !control.empty();
  if (cut)
    control.resize(control.size() -
                   std::min<std::size_t>(control.size(), last % 32u));
  // Exactly as long as the data, so that a read past its end is one the
  // sanitizer catches; new aligns it as a control buffer needs.
  static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ >= alignof(cmsghdr));
  auto *exact = new unsigned char[control.empty() ? 1 : control.size()];
  if (!control.empty())
    std::memcpy(exact, control.data(), control.size());
  auto *name_copy = name.empty() ? nullptr : new unsigned char[name.size()];
  if (name_copy != nullptr)
    std::memcpy(name_copy, name.data(), name.size());

  if (error_record) {
    VeskError e;
    std::memset(&e, 0x5a, sizeof e);
    const VeskError before = e;
    if (vesk_control::readErrorRecord(name_copy, name.size(), exact,
                                      control.size(), e)) {
      checkError(e);
      checkDestination(e, name);
    } else {
      check(std::memcmp(&e, &before, sizeof e) == 0,
            "no record, nothing written");
    }
  } else {
    ReceivedFacts facts;
    vesk_control::readFacts(exact, control.size(), facts);
    checkFacts(facts);
    // The short road for the destination alone agrees with the walk.
    uint32_t dest = 0;
    if (vesk_control::readDestinationAlone(exact, control.size(), dest)) {
      ReceivedFacts alone;
      alone.has_dest = true;
      alone.dest = dest;
      check(sameFacts(facts, alone), "the destination alone, as the walk");
    }
    if (!raw && !cut)
      check(sameFacts(facts, factsByMacros(exact, control.size())),
            "the offset walk finds what CMSG_NXTHDR finds");
  }
  delete[] name_copy;
  delete[] exact;
  return 0;
}
