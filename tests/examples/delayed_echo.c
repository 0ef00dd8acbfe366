/* SPDX-License-Identifier: MIT */
/* An echo server that holds back its first answer: it answers the first
 * datagram only after DELAY_MS milliseconds, every later one at once. A
 * client that waits less than that meets a reply that comes late.
 *
 *   delayed_echo DELAY_MS MAX_DATAGRAMS IDLE_MS
 *
 * Binds a port the system chooses and prints it first. */
#define _POSIX_C_SOURCE 200809L
#include "vesk.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void sleep_ms(long ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

int main(int argc, char **argv) {
  long delay_ms, max, idle_ms, answered = 0;
  int sd;
  if (argc != 4) {
    fprintf(stderr, "usage: delayed_echo DELAY_MS MAX_DATAGRAMS IDLE_MS\n");
    return 2;
  }
  delay_ms = atol(argv[1]);
  max = atol(argv[2]);
  idle_ms = atol(argv[3]);
  sd = veskSocket(0);
  if (sd < 0) {
    fprintf(stderr, "veskSocket(0) = %d\n", sd);
    return 1;
  }
  printf("delayed echo on port %d\n", veskLocalPort(sd));
  fflush(stdout);
  while (answered < max) {
    VeskPkt p = veskRecv(sd, (int)idle_ms);
    int len;
    if (p == NULL)
      break;
    if (answered == 0)
      sleep_ms(delay_ms);
    len = veskPktLen(p);
    veskReturnPacket(p, len > VESK_PAYLOAD_MAX ? VESK_PAYLOAD_MAX : len);
    veskFreePacket(p);
    ++answered;
  }
  veskClose(sd);
  printf("answered %ld\n", answered);
  return 0;
}
