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
  /* The receive facts and the error record are plain C too; struct
     timespec is declared by the header for its prototype. */
  ok = ok && veskPktTime(p, NULL) == -1 && veskPktTos(p) == -1;
  VeskError e;
  memset(&e, 0, sizeof e);
  ok = ok && veskRecvError(-1, &e) < 0 && e.error == 0;
  veskFreePacket(p);
  if (!ok) {
    fprintf(stderr, "packet handle or length wrong from C\n");
    return 1;
  }
  return 0;
}
