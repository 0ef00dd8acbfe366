/* SPDX-License-Identifier: MIT */
/* Echo client: sends numbered messages to an echo server and checks that
 * each one comes back unchanged, matching replies to requests by number.
 *
 *   echo_client ADDRESS PORT [COUNT [TIMEOUT_MS]]
 *
 * Exit status 0 when every message came back within its round, 1
 * otherwise. A reply that comes after its round is counted as late. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <time.h>

static const char *const usage =
    "echo_client ADDRESS:PORT [COUNT [TIMEOUT_MS]]";

static double now_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* Tallies over all rounds. */
struct tally {
  int ok;   /* replies that came back unchanged within their round */
  int late; /* replies to an earlier round, arriving after it ended */
  int bad;  /* anything else: changed bytes, unknown numbers */
};

/* The sequence number of a reply "hello #N" of exactly its length, or -1. */
static int reply_number(VeskPkt in) {
  char expected[64];
  int n = -1, len = veskPktLen(in);
  if (len <= 0 || len >= (int)sizeof expected)
    return -1;
  memcpy(expected, veskBufPtr(in), (size_t)len);
  expected[len] = '\0';
  if (sscanf(expected, "hello #%d", &n) != 1 || n < 1)
    return -1;
  {
    char again[64];
    snprintf(again, sizeof again, "hello #%d", n);
    if (strcmp(again, expected) != 0)
      return -1;
  }
  return n;
}

/* Round i: sends "hello #i" and waits up to timeout_ms for its own reply.
 * Replies are matched by their number, so a reply to an earlier round that
 * comes late is counted as late, and this round goes on waiting for its
 * own. */
static void round_trip(int sd, int i, int timeout_ms, struct tally *t) {
  char msg[64];
  int len = snprintf(msg, sizeof msg, "hello #%d", i);
  double t0 = now_us(), deadline = t0 + timeout_ms * 1000.0;
  int rc = veskSend(sd, msg, len);
  if (rc < 0) {
    printf("sent %-10s  send failed: %s\n", msg, vesk_error(rc));
    return;
  }
  for (;;) {
    double left_us = deadline - now_us();
    VeskPkt in;
    int n;
    if (left_us <= 0)
      break;
    in = veskRecv(sd, (int)(left_us / 1000.0) + 1);
    if (in == NULL)
      continue; /* time-out or a failed read; the deadline ends the loop */
    n = reply_number(in);
    if (n == i) {
      printf("sent %-10s  got back %.*s  (%d bytes, rtt %.1f us)\n", msg, len,
             (const char *)veskBufPtr(in), veskPktLen(in), now_us() - t0);
      veskFreePacket(in);
      ++t->ok;
      return;
    }
    if (n >= 1 && n < i) {
      printf("late reply to hello #%d (during round %d)\n", n, i);
      ++t->late;
    } else {
      int shown =
          veskPktLen(in) > VESK_PAYLOAD_MAX ? VESK_PAYLOAD_MAX : veskPktLen(in);
      printf("unexpected reply of %d bytes: %.*s\n", veskPktLen(in),
             shown < 64 ? shown : 64, (const char *)veskBufPtr(in));
      ++t->bad;
    }
    veskFreePacket(in);
  }
  printf("sent %-10s  no reply within %d ms\n", msg, timeout_ms);
}

int main(int argc, char **argv) {
  uint32_t server;
  int port, sd, rc, i;
  struct tally t = {0, 0, 0};
  long count = 5, timeout_ms = 1000;
  if (argc < 2 || argc > 4)
    usage_exit(usage, NULL, NULL);
  server = arg_destination(usage, argv[1], &port);
  if (argc > 2)
    count = arg_number(usage, argv[2], 1, 1000000);
  if (argc > 3)
    timeout_ms = arg_number(usage, argv[3], 1, 3600000);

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
    round_trip(sd, i, (int)timeout_ms, &t);
  veskClose(sd);
  printf("%d of %ld messages came back\n", t.ok, count);
  if (t.late > 0 || t.bad > 0)
    printf("%d late, %d unexpected\n", t.late, t.bad);
  return t.ok == count ? 0 : 1;
}
