/* SPDX-License-Identifier: MIT */
/* Several endpoints in one epoll loop, the first of them coalescing:
 *
 *   epoll_server DATAGRAMS SECONDS PORT [PORT...]
 *
 * Opens an endpoint on each PORT (0 lets the system choose; the start-up
 * line names them), waits on all of them in one epoll set beside whatever
 * else a program would put there, and counts what arrives until DATAGRAMS
 * have come, SECONDS have passed or Ctrl-C, then prints the count per port.
 *
 * Each readiness takes one batch of up to 32 datagrams (veskRecvBatch), so
 * that a busy endpoint cannot starve the others. The coalescing endpoint
 * may hand the library up to 64 datagrams in one read, more than a batch
 * takes: the
 * library keeps them, and they do not make the descriptor readable again.
 * So before it waits, the loop asks veskPending of every endpoint and, if
 * any keeps datagrams, only polls (a time-out of 0) and serves those: a
 * loop that waited instead could sit on them until the next datagram came,
 * or for ever. */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <signal.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

static const char *const usage =
    "epoll_server DATAGRAMS SECONDS PORT [PORT...]";

enum { kMaxEndpoints = 16, kBatch = 32, kWaitMs = 100 };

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

struct endpoint {
  int sd;
  long datagrams;
};

/* One batch from `ep`, without waiting: what the library keeps first, then
 * what the socket holds. Returns the count or the negated errno. */
static int serve_batch(struct endpoint *ep, VeskPkt *pkts) {
  int got = veskRecvBatch(ep->sd, 0, pkts, kBatch);
  if (got > 0)
    ep->datagrams += got;
  /* 0: nothing left (the readiness was for a datagram another batch took) */
  return got < 0 && got != -EINTR ? got : 0;
}

/* Whether any endpoint keeps datagrams from a coalesced read. */
static int any_pending(const struct endpoint *eps, int n) {
  int i;
  for (i = 0; i < n; ++i)
    if (veskPending(eps[i].sd) > 0)
      return 1;
  return 0;
}

int main(int argc, char **argv) {
  struct endpoint eps[kMaxEndpoints];
  VeskPkt pkts[kBatch] = {NULL};
  long limit, seconds, total = 0;
  int n, i, epfd, status = 0;
  struct sigaction sa;
  double end;

  if (argc < 4 || argc - 3 > kMaxEndpoints)
    usage_exit(usage, NULL, NULL);
  limit = arg_number(usage, argv[1], 1, 1000000000L);
  seconds = arg_number(usage, argv[2], 1, 86400);
  n = argc - 3;

  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt; /* no SA_RESTART: epoll_wait returns */
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);

  epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) {
    perror("epoll_create1");
    return 1;
  }
  for (i = 0; i < n; ++i) {
    struct epoll_event ev;
    int port = arg_port(usage, argv[3 + i]);
    eps[i].datagrams = 0;
    eps[i].sd = veskSocket(port);
    if (eps[i].sd < 0) {
      fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(eps[i].sd));
      n = i;
      status = 1;
      goto done;
    }
    /* The first endpoint coalesces: its reads may bring up to 64
     * datagrams of one sender. */
    if (i == 0 && veskSetCoalescing(eps[i].sd, 1) != 0)
      fprintf(stderr, "coalescing not available; reading one by one\n");
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN; /* level-triggered: what a batch leaves wakes again */
    ev.data.u32 = (uint32_t)i;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, eps[i].sd, &ev) != 0) {
      perror("epoll_ctl");
      n = i + 1;
      status = 1;
      goto done;
    }
  }
  for (i = 0; i < kBatch; ++i) {
    pkts[i] = veskAllocPacket();
    if (pkts[i] == NULL) {
      fprintf(stderr, "out of memory for %d packets\n", kBatch);
      status = 1;
      goto done;
    }
  }
  printf("listening on ports");
  for (i = 0; i < n; ++i)
    printf(" %d", veskLocalPort(eps[i].sd));
  printf(", the first coalescing\n");
  fflush(stdout);

  end = now_seconds() + (double)seconds;
  while (!interrupted && total < limit && now_seconds() < end) {
    struct epoll_event events[kMaxEndpoints];
    /* Kept datagrams first: with any, poll instead of waiting. */
    int pending = any_pending(eps, n);
    int ready = epoll_wait(epfd, events, kMaxEndpoints, pending ? 0 : kWaitMs);
    if (ready < 0 && errno != EINTR) {
      perror("epoll_wait");
      status = 1;
      break;
    }
    for (i = 0; i < ready && status == 0; ++i)
      if (serve_batch(&eps[events[i].data.u32], pkts) < 0)
        status = 1;
    /* Endpoints that only keep datagrams are not among the events. */
    for (i = 0; pending && i < n && status == 0; ++i)
      if (veskPending(eps[i].sd) > 0 && serve_batch(&eps[i], pkts) < 0)
        status = 1;
    if (status != 0) {
      fprintf(stderr, "receive failed\n");
      break;
    }
    total = 0;
    for (i = 0; i < n; ++i)
      total += eps[i].datagrams;
  }
  for (i = 0; i < n; ++i)
    printf("port %d: %ld datagrams\n", veskLocalPort(eps[i].sd),
           eps[i].datagrams);
  printf("received %ld datagrams%s\n", total,
         interrupted ? ", interrupted" : "");

done:
  for (i = 0; i < kBatch; ++i)
    veskFreePacket(pkts[i]);
  for (i = 0; i < n; ++i)
    veskClose(eps[i].sd);
  close(epfd);
  return status;
}
