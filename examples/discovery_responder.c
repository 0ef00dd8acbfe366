/* SPDX-License-Identifier: MIT */
/* Broadcast discovery, answering side: waits for announcements on PORT and
 * answers each one, straight to its sender, with this host's NAME.
 *
 *   discovery_responder PORT NAME [MAX_ANSWERS [IDLE_MS]]
 *
 * Ends after MAX_ANSWERS answers (default 10) or IDLE_MS milliseconds
 * without an announcement (default 10000). */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

static const char *const usage =
    "discovery_responder PORT NAME [MAX_ANSWERS [IDLE_MS]]";

static const char announcement[] = "DISCOVER";

static int is_announcement(VeskPkt p) {
  return veskPktLen(p) == (int)sizeof announcement - 1 &&
         memcmp(veskBufPtr(p), announcement, sizeof announcement - 1) == 0;
}

int main(int argc, char **argv) {
  int port, sd;
  long max = 10, idle_ms = 10000, answered = 0;
  const char *name;
  char text[INET_ADDRSTRLEN];
  if (argc < 3 || argc > 5)
    usage_exit(usage, NULL, NULL);
  port = arg_port(usage, argv[1]);
  name = argv[2];
  if (strlen(name) > 64)
    usage_exit(usage, "NAME longer than 64 bytes:", name);
  if (argc > 3)
    max = arg_number(usage, argv[3], 1, 1000000);
  if (argc > 4)
    idle_ms = arg_number(usage, argv[4], 1, 3600000);

  sd = veskSocket(port);
  if (sd < 0) {
    fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(sd));
    return 1;
  }
  printf("%s waiting for announcements on port %d\n", name, port);
  fflush(stdout);
  while (answered < max) {
    uint32_t ip;
    uint16_t peer_port;
    VeskPkt p = veskRecvFrom(sd, (int)idle_ms, &ip, &peer_port);
    if (p == NULL)
      break;
    if (is_announcement(p)) {
      /* The answer is written over the announcement in the same packet. */
      int len =
          snprintf((char *)veskBufPtr(p), VESK_PAYLOAD_MAX, "HERE %s", name);
      veskReturnPacket(p, len);
      ++answered;
      printf("answered %s:%u\n", ipv4_text(ip, text, sizeof text), peer_port);
      fflush(stdout);
    }
    veskFreePacket(p);
  }
  veskClose(sd);
  printf("%ld announcement%s answered\n", answered, answered == 1 ? "" : "s");
  return 0;
}
