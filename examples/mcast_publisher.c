/* SPDX-License-Identifier: MIT */
/* Multicast publisher: sends numbered messages to a group through a chosen
 * interface and counts the acknowledgements that subscribers send back.
 *
 *   mcast_publisher GROUP PORT IFACE_ADDRESS [COUNT [INTERVAL_MS]]
 *
 * Sends COUNT messages (default 5), INTERVAL_MS apart (default 200),
 * collecting acknowledgements (each subscriber sends the message back)
 * meanwhile and for one interval after the
 * last. Exit status 0 when every message was sent and at least one
 * acknowledgement came. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <time.h>

static const char *const usage =
    "mcast_publisher GROUP:PORT IFACE_ADDRESS [COUNT [INTERVAL_MS]]";

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Prints acknowledgements until `until` (a now_ms() value). */
static int collect_acks(int sd, long until) {
  int acks = 0;
  char text[INET_ADDRSTRLEN];
  for (long left = until - now_ms(); left > 0; left = until - now_ms()) {
    uint32_t ip;
    uint16_t port;
    int len;
    VeskPkt p = veskRecvFrom(sd, (int)left, &ip, &port);
    if (p == NULL)
      continue;
    len = veskPktLen(p);
    if (len > VESK_PAYLOAD_MAX)
      len = VESK_PAYLOAD_MAX;
    printf("  ack from %s:%u: %.*s\n", ipv4_text(ip, text, sizeof text), port,
           len, (const char *)veskBufPtr(p));
    fflush(stdout);
    veskFreePacket(p);
    ++acks;
  }
  return acks;
}

int main(int argc, char **argv) {
  uint32_t group, iface;
  int port, sd, rc, acks = 0;
  long count = 5, interval_ms = 200, published = 0;
  char text[INET_ADDRSTRLEN];
  if (argc < 3 || argc > 5)
    usage_exit(usage, NULL, NULL);
  group = arg_destination(usage, argv[1], &port);
  iface = arg_ipv4(usage, argv[2]);
  if (argc > 3)
    count = arg_number(usage, argv[3], 1, 100000);
  if (argc > 4)
    interval_ms = arg_number(usage, argv[4], 1, 60000);

  sd = veskSocket(0);
  if (sd < 0) {
    fprintf(stderr, "cannot create an endpoint: %s\n", vesk_error(sd));
    return 1;
  }
  /* Group datagrams leave through IFACE_ADDRESS; the group becomes the
   * default destination, remembered by the library, so the socket still
   * receives the subscribers' unicast acknowledgements. */
  rc = veskSetIfMcastOut(sd, iface);
  if (rc < 0) {
    fprintf(stderr, "outgoing interface %s: %s\n",
            ipv4_text(iface, text, sizeof text), vesk_error(rc));
    veskClose(sd);
    return 1;
  }
  rc = veskConnect(sd, group, port);
  if (rc < 0) {
    fprintf(stderr, "connect to the group: %s\n", vesk_error(rc));
    veskClose(sd);
    return 1;
  }
  for (long i = 1; i <= count; ++i) {
    char msg[64];
    int len = snprintf(msg, sizeof msg, "message %ld of %ld", i, count);
    rc = veskSend(sd, msg, len);
    if (rc < 0) {
      /* Counted as not published; the next message is still tried. */
      fprintf(stderr, "send of \"%s\" to the group: %s\n", msg, vesk_error(rc));
    } else {
      ++published;
      printf("published \"%s\" to %s:%d\n", msg,
             ipv4_text(group, text, sizeof text), port);
      fflush(stdout);
    }
    acks += collect_acks(sd, now_ms() + interval_ms);
  }
  veskClose(sd);
  printf("%ld published, %d acknowledgements\n", published, acks);
  if (published < count)
    printf("%ld not sent\n", count - published);
  return published == count && acks > 0 ? 0 : 1;
}
