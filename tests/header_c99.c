/* SPDX-License-Identifier: MIT */
/* Compiled as C99: the public header must need nothing from C++. */
#include "vesk.h"

#include <stdio.h>
#include <string.h>

int main(void) {
  VeskPkt p = veskAllocPacket();
  if (p == NULL)
    return 1;
  memcpy(veskBufPtr(p), "c99", 3);
  int ok = veskBufPtr(p) == p && veskPktLen(p) == -1;
  veskFreePacket(p);
  if (!ok) {
    fprintf(stderr, "packet handle or length wrong from C\n");
    return 1;
  }
  return 0;
}
