/* SPDX-License-Identifier: MIT */
/* Broadcast discovery, announcing side: asks every host on the subnet who
 * is there, and lists the hosts that answer.
 *
 *   discovery_announce BROADCAST_ADDRESS PORT [WAIT_MS]
 *
 * BROADCAST_ADDRESS is the broadcast address of a local interface (e.g.
 * 198.18.0.255 on 198.18.0.0/24), PORT the one the responders listen on.
 * Collects answers for WAIT_MS milliseconds (default 1000); exit status 0
 * when at least one host answered. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <time.h>

static const char *const usage =
    "discovery_announce BROADCAST_ADDRESS:PORT [WAIT_MS]";

static const char announcement[] = "DISCOVER";

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
  uint32_t bcast;
  int port, sd, rc, answers = 0;
  long wait_ms = 1000, deadline;
  char text[INET_ADDRSTRLEN];
  if (argc < 2 || argc > 3)
    usage_exit(usage, NULL, NULL);
  bcast = arg_destination(usage, argv[1], &port);
  if (argc > 2)
    wait_ms = arg_number(usage, argv[2], 1, 600000);

  /* Endpoints may broadcast. The library recognises an interface's broadcast
   * address and remembers it instead of associating the socket, so answers
   * from any host still reach us, on the port the system picked here. */
  sd = veskSocket(0);
  if (sd < 0) {
    fprintf(stderr, "cannot create an endpoint: %s\n", vesk_error(sd));
    return 1;
  }
  rc = veskConnect(sd, bcast, port);
  if (rc >= 0)
    rc = veskSend(sd, announcement, (int)sizeof announcement - 1);
  if (rc < 0) {
    fprintf(stderr, "announce to %s:%d: %s\n",
            ipv4_text(bcast, text, sizeof text), port, vesk_error(rc));
    veskClose(sd);
    return 1;
  }
  printf("announced to %s:%d\n", ipv4_text(bcast, text, sizeof text), port);
  fflush(stdout);

  deadline = now_ms() + wait_ms;
  for (long left = wait_ms; left > 0; left = deadline - now_ms()) {
    uint32_t ip;
    uint16_t peer_port;
    VeskPkt p = veskRecvFrom(sd, (int)left, &ip, &peer_port);
    int len;
    if (p == NULL)
      continue; /* time-out or a failed read; the loop ends at the deadline */
    len = veskPktLen(p);
    if (len > VESK_PAYLOAD_MAX)
      len = VESK_PAYLOAD_MAX;
    printf("answer from %s:%u: %.*s\n", ipv4_text(ip, text, sizeof text),
           peer_port, len, (const char *)veskBufPtr(p));
    fflush(stdout);
    veskFreePacket(p);
    ++answers;
  }
  veskClose(sd);
  printf("%d host%s answered\n", answers, answers == 1 ? "" : "s");
  return answers > 0 ? 0 : 1;
}
