/* SPDX-License-Identifier: MIT */
/* Echo client: sends numbered messages to an echo server and checks that
 * each one comes back unchanged.
 *
 *   echo_client ADDRESS PORT [COUNT [TIMEOUT_MS]]
 *
 * Exit status 0 when every message came back, 1 otherwise. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <time.h>

static const char *const usage =
    "echo_client ADDRESS PORT [COUNT [TIMEOUT_MS]]";

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* One round trip; 1 if the same bytes came back in time. */
static int round_trip(int sd, int i, int timeout_ms) {
  char msg[64];
  int len = snprintf(msg, sizeof msg, "hello #%d", i);
  double t0 = now_us();
  VeskPkt in;
  int rc = veskSend(sd, msg, len);
  if (rc < 0) {
    printf("sent %-10s  send failed: %s\n", msg, vesk_error(rc));
    return 0;
  }
  in = veskRecv(sd, timeout_ms);
  if (in == NULL) {
    printf("sent %-10s  no reply within %d ms\n", msg, timeout_ms);
    return 0;
  }
  rc = veskPktLen(in) == len && memcmp(veskBufPtr(in), msg, (size_t)len) == 0;
  printf("sent %-10s  got back %.*s  (%d bytes, rtt %.1f us)%s\n", msg,
         veskPktLen(in) > len ? len : veskPktLen(in),
         (const char *)veskBufPtr(in), veskPktLen(in), now_us() - t0,
         rc ? "" : "  MISMATCH");
  veskFreePacket(in);
  return rc;
}

int main(int argc, char **argv) {
  uint32_t server;
  int port, sd, rc, i, ok = 0;
  long count = 5, timeout_ms = 1000;
  if (argc < 3 || argc > 5)
    usage_exit(usage, NULL, NULL);
  server = arg_ipv4(usage, argv[1]);
  port = (int)arg_number(usage, argv[2], 1, 65535);
  if (argc > 3)
    count = arg_number(usage, argv[3], 1, 1000000);
  if (argc > 4)
    timeout_ms = arg_number(usage, argv[4], 1, 3600000);

  sd = veskSocket(0);
  if (sd < 0) {
    fprintf(stderr, "cannot create an endpoint: %s\n", vesk_error(sd));
    return 1;
  }
  rc = veskConnect(sd, server, port);
  if (rc < 0) {
    fprintf(stderr, "connect: %s\n", vesk_error(rc));
    veskClose(sd);
    return 1;
  }
  for (i = 1; i <= count; ++i)
    ok += round_trip(sd, i, (int)timeout_ms);
  veskClose(sd);
  printf("%d of %ld messages came back\n", ok, count);
  return ok == count ? 0 : 1;
}
