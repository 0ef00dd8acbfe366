/* SPDX-License-Identifier: MIT */
/* Multicast subscriber: joins a group on a chosen interface, prints what is
 * published there and acknowledges each message to its publisher.
 *
 *   mcast_subscriber GROUP PORT IFACE_ADDRESS [MAX_MESSAGES [IDLE_MS]]
 *
 * Ends after MAX_MESSAGES messages (default 5) or IDLE_MS milliseconds
 * without one (default 10000); exit status 0 when MAX_MESSAGES arrived. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

static const char *const usage =
    "mcast_subscriber GROUP:PORT IFACE_ADDRESS [MAX_MESSAGES [IDLE_MS]]";

int main(int argc, char **argv) {
  uint32_t group, iface;
  int port, sd, rc;
  long max = 5, idle_ms = 10000, got = 0;
  char text[INET_ADDRSTRLEN], gtext[INET_ADDRSTRLEN];
  if (argc < 3 || argc > 5)
    usage_exit(usage, NULL, NULL);
  group = arg_destination(usage, argv[1], &port);
  if ((ntohl(group) >> 28) != 0xE) /* 224.0.0.0/4 */
    usage_exit(usage, "not a multicast group address (224.0.0.0/4):", argv[1]);
  iface = arg_ipv4(usage, argv[2]);
  if (argc > 3)
    max = arg_number(usage, argv[3], 1, 1000000);
  if (argc > 4)
    idle_ms = arg_number(usage, argv[4], 1, 3600000);

  /* Memberships are made on the interface set module-wide beforehand. */
  veskSetIfMcastInp(iface);
  sd = veskSocket(port);
  if (sd < 0) {
    fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(sd));
    return 1;
  }
  rc = veskJoinMcast(sd, group);
  if (rc < 0) {
    fprintf(stderr, "join %s on %s: %s\n",
            ipv4_text(group, gtext, sizeof gtext),
            ipv4_text(iface, text, sizeof text), vesk_error(rc));
    veskClose(sd);
    return 1;
  }
  printf("joined %s on %s, port %d\n", ipv4_text(group, gtext, sizeof gtext),
         ipv4_text(iface, text, sizeof text), port);
  fflush(stdout);
  while (got < max) {
    uint32_t ip;
    uint16_t peer_port;
    int len;
    VeskPkt p = veskRecvFrom(sd, (int)idle_ms, &ip, &peer_port);
    if (p == NULL)
      break;
    len = veskPktLen(p);
    if (len > VESK_PAYLOAD_MAX)
      len = VESK_PAYLOAD_MAX;
    printf("%s:%u: %.*s\n", ipv4_text(ip, text, sizeof text), peer_port, len,
           (const char *)veskBufPtr(p));
    fflush(stdout);
    /* The acknowledgement goes back to the publisher alone, by unicast. */
    veskReturnPacket(p, len);
    veskFreePacket(p);
    ++got;
  }
  veskLeaveMcast(sd, group);
  veskClose(sd);
  printf("received %ld message%s\n", got, got == 1 ? "" : "s");
  return got == max ? 0 : 1;
}
