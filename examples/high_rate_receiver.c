/* SPDX-License-Identifier: MIT */
/* High-rate receiver: drains a busy port with veskRecvBatch into packets it
 * allocates once and reuses, and prints the rate once a second.
 *
 *   high_rate_receiver PORT [SECONDS [MAX_DATAGRAMS]]
 *
 * PORT 0 lets the system choose (the start-up line names it). Ends after
 * SECONDS (default 10), after MAX_DATAGRAMS datagrams (default: no limit), or
 * on Ctrl-C, then prints the totals.
 *
 * Each veskRecvBatch waits like veskRecv, then takes every datagram already
 * queued, up to the 64 packets it is given, with one system call; it
 * allocates nothing, so the loop makes no heap traffic at any rate. The port
 * coalesces (veskSetCoalescing): a sender that segments its sends, as
 * veskSendBatch does with packets of one length, hands over up to 64
 * datagrams per read, which the batch still gives one per packet. A packet
 * handed to veskRecvBatch must be held by the caller alone: keep a payload
 * longer than one batch by copying it, or take another reference and swap in
 * a fresh packet (veskAllocPacket) in its place. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <signal.h>
#include <time.h>

static const char *const usage =
    "high_rate_receiver PORT [SECONDS [MAX_DATAGRAMS]]";

enum { kBatch = 64, kWaitMs = 100 };

static volatile sig_atomic_t interrupted = 0;

static void on_interrupt(int signo) {
  (void)signo;
  interrupted = 1;
}

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Datagrams and payload bytes since the last report, and in all. */
struct tally {
  long datagrams, bytes;
  long total_datagrams, total_bytes;
};

static void count_batch(struct tally *t, VeskPkt *pkts, int got) {
  int i;
  for (i = 0; i < got; ++i) {
    int len = veskPktLen(pkts[i]);
    /* A datagram longer than the payload area arrives cut; its full length
     * is what the sender sent. */
    t->bytes += len;
    t->total_bytes += len;
  }
  t->datagrams += got;
  t->total_datagrams += got;
}

/* Prints what arrived in the `interval` seconds up to `elapsed`. */
static void report_second(struct tally *t, double elapsed, double interval,
                          VeskPkt last) {
  uint32_t ip = 0;
  uint16_t port = 0;
  char who[INET_ADDRSTRLEN] = "-";
  if (t->datagrams > 0 && veskPktSender(last, &ip, &port) == 0)
    ipv4_text(ip, who, sizeof who);
  printf("%6.1f s  %9.0f datagrams/s  %8.2f MB/s  last from %s:%u\n", elapsed,
         (double)t->datagrams / interval, (double)t->bytes / 1e6 / interval,
         who, port);
  fflush(stdout);
  t->datagrams = 0;
  t->bytes = 0;
}

static int open_packets(VeskPkt *pkts) {
  int i;
  for (i = 0; i < kBatch; ++i) {
    pkts[i] = veskAllocPacket();
    if (pkts[i] == NULL)
      return -1;
  }
  return 0;
}

static void free_packets(VeskPkt *pkts) {
  int i;
  for (i = 0; i < kBatch; ++i)
    veskFreePacket(pkts[i]); /* does nothing for NULL */
}

int main(int argc, char **argv) {
  int port, sd, status = 0;
  long seconds = 10, max = -1;
  VeskPkt pkts[kBatch] = {NULL};
  VeskPkt last = NULL;
  struct tally t = {0, 0, 0, 0};
  struct sigaction sa;
  double start, last_report, next_report, end;

  if (argc < 2 || argc > 4)
    usage_exit(usage, NULL, NULL);
  port = arg_port(usage, argv[1]);
  if (argc > 2)
    seconds = arg_number(usage, argv[2], 1, 86400);
  if (argc > 3)
    max = arg_number(usage, argv[3], 1, 1000000000L);

  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt; /* no SA_RESTART: the wait returns at once */
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  sd = veskSocket(port);
  if (sd < 0) {
    fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(sd));
    return 1;
  }
  /* Worth it whenever senders segment; a kernel without it (before Linux
   * 5.0) refuses, and the port simply reads one datagram at a time. */
  if (veskSetCoalescing(sd, 1) != 0)
    fprintf(stderr, "coalescing not available; reading one by one\n");
  if (open_packets(pkts) != 0) {
    fprintf(stderr, "out of memory for %d packets\n", kBatch);
    free_packets(pkts);
    veskClose(sd);
    return 1;
  }
  printf("receiving on port %d for %ld s, %d packets per batch, coalescing\n",
         veskLocalPort(sd), seconds, kBatch);
  fflush(stdout);

  start = now_seconds();
  last_report = start;
  next_report = start + 1.0;
  end = start + (double)seconds;
  while (!interrupted && (max < 0 || t.total_datagrams < max)) {
    double now;
    int want = kBatch, got;
    if (max >= 0 && max - t.total_datagrams < want)
      want = (int)(max - t.total_datagrams);
    /* Waits up to kWaitMs, so that the report and the time limit come on
     * time on a quiet port too. */
    got = veskRecvBatch(sd, kWaitMs, pkts, want);
    if (got > 0) {
      count_batch(&t, pkts, got);
      last = pkts[got - 1];
    } else if (got < 0 && got != -EINTR) {
      fprintf(stderr, "receive failed: %s\n", vesk_error(got));
      status = 1;
      break;
    }
    now = now_seconds();
    if (now >= next_report) {
      report_second(&t, now - start, now - last_report, last);
      last_report = now;
      next_report += 1.0;
    }
    if (now >= end)
      break;
  }
  {
    double elapsed = now_seconds() - start;
    printf(
        "received %ld datagram%s, %ld bytes in %.1f s (%.0f datagrams/s)%s\n",
        t.total_datagrams, t.total_datagrams == 1 ? "" : "s", t.total_bytes,
        elapsed, elapsed > 0 ? (double)t.total_datagrams / elapsed : 0.0,
        interrupted ? ", interrupted" : "");
  }
  free_packets(pkts);
  veskClose(sd);
  return status;
}
