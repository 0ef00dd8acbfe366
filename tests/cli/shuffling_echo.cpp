// SPDX-License-Identifier: MIT
// A misbehaving echo server for the ping tests: it holds each odd datagram
// until the next one arrives, then answers the later one twice and the
// earlier one last (for requests 1, 2: replies 2, 2, 1). A ping against it
// sees one duplicate and one out-of-order reply per pair.
//
//   shuffling_echo PAIRS
//
// Prints "shuffling echo on 0.0.0.0:PORT", serves PAIRS pairs, and gives up
// after 10 s without a datagram.
#include "vesk.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct PacketDeleter {
  void operator()(void *p) const noexcept { veskFreePacket(p); }
};
using PacketPtr = std::unique_ptr<void, PacketDeleter>;

constexpr int kIdleMs = 10000;

int boundPort(int sd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(sd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return -1;
  return ntohs(sa.sin_port);
}

int length(void *p) { return veskPktLen(p); }

} // namespace

int main(int argc, char **argv) {
  if (argc != 2)
    return 2;
  int pairs = std::atoi(argv[1]);
  int sd = veskSocket(0);
  if (sd < 0)
    return 1;
  std::printf("shuffling echo on 0.0.0.0:%d\n", boundPort(sd));
  std::fflush(stdout);
  for (int i = 0; i < pairs; ++i) {
    PacketPtr first(veskRecv(sd, kIdleMs));
    if (!first)
      break;
    PacketPtr second(veskRecv(sd, kIdleMs));
    if (!second)
      break;
    veskReturnPacket(second.get(), length(second.get()));
    veskReturnPacket(second.get(), length(second.get()));
    veskReturnPacket(first.get(), length(first.get()));
  }
  veskClose(sd);
  return 0;
}
