/* SPDX-License-Identifier: MIT */
/* Echo server: sends every datagram back to its sender.
 *
 *   echo_server PORT [MAX_DATAGRAMS [IDLE_MS]]
 *
 * Ends after MAX_DATAGRAMS answers (default 100) or when nothing arrived for
 * IDLE_MS milliseconds (default 10000). PORT 0 lets the system choose; the
 * first line tells the port. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

static const char *const usage = "echo_server PORT [MAX_DATAGRAMS [IDLE_MS]]";

int main(int argc, char **argv) {
  int port, sd;
  long max = 100, idle_ms = 10000, answered = 0;
  if (argc < 2 || argc > 4)
    usage_exit(usage, NULL, NULL);
  port = arg_port(usage, argv[1]);
  if (argc > 2)
    max = arg_number(usage, argv[2], 1, 1000000);
  if (argc > 3)
    idle_ms = arg_number(usage, argv[3], 1, 3600000);

  sd = veskSocket(port);
  if (sd < 0) {
    fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(sd));
    return 1;
  }
  /* The port bound: PORT, or the system's choice for 0. */
  printf("echo server on port %d\n", veskLocalPort(sd));
  fflush(stdout);
  while (answered < max) {
    uint32_t ip;
    uint16_t peer_port;
    char who[INET_ADDRSTRLEN];
    int len;
    VeskPkt p = veskRecvFrom(sd, (int)idle_ms, &ip, &peer_port);
    if (p == NULL)
      break; /* idle for too long */
    /* A datagram longer than the payload area arrives cut; echo what we hold.
     */
    len = veskPktLen(p);
    if (len > VESK_PAYLOAD_MAX)
      len = VESK_PAYLOAD_MAX;
    veskReturnPacket(p, len);
    veskFreePacket(p);
    ++answered;
    printf("%s:%u  %d bytes\n", ipv4_text(ip, who, sizeof who), peer_port, len);
    fflush(stdout);
  }
  veskClose(sd);
  printf("answered %ld datagram%s\n", answered, answered == 1 ? "" : "s");
  return 0;
}
