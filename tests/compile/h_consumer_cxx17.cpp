// SPDX-License-Identifier: MIT
// A C++17 consumer of the C interface alone: linking the library must not
// raise its language standard.
#include <vesk.h>

#include <cstdio>

static_assert(__cplusplus == 201703L, "this consumer is compiled as C++17");

int main() {
  VeskPkt p = veskAllocPacket();
  if (p == nullptr)
    return 1;
  bool ok =
      veskBufPtr(p) == p && veskPktLen(p) == -1 && veskVersion() != nullptr;
  veskFreePacket(p);
  int sd = veskSocket(0);
  if (sd < 0) {
    std::fprintf(stderr, "veskSocket(0) = %d\n", sd);
    return 1;
  }
  ok = ok && veskLocalPort(sd) > 0;
  veskClose(sd);
  return ok ? 0 : 1;
}
