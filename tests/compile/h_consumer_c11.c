/* SPDX-License-Identifier: MIT */
/* A C11 consumer of the C interface: the library's target must not impose
   a C++ standard on it, nor anything beyond C. */
#include <vesk.h>

#include <stdio.h>

_Static_assert(__STDC_VERSION__ == 201112L, "this consumer is compiled as C11");

int main(void) {
  int sd = veskSocket(0);
  int port;
  if (sd < 0) {
    fprintf(stderr, "veskSocket(0) = %d\n", sd);
    return 1;
  }
  port = veskLocalPort(sd);
  veskClose(sd);
  return port > 0 ? 0 : 1;
}
