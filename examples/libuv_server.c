/* SPDX-License-Identifier: MIT */
/* Endpoints in a libuv loop, each with a uv_poll_t on its descriptor:
 *
 *   libuv_server DATAGRAMS SECONDS PORT [PORT...]
 *
 * Opens a coalescing endpoint on each PORT (0 lets the system choose; the
 * start-up line names them) and counts what arrives until DATAGRAMS have
 * come, SECONDS have passed or Ctrl-C, then prints the count per port.
 *
 * When libuv says a descriptor is readable, the callback drains with
 * veskRecvBatch, without waiting, 32 at a time into packets allocated once.
 * A coalesced read may bring the library up to 64 datagrams, more than a
 * batch takes; it keeps
 * them, and they do not make the descriptor readable, so libuv would not
 * call again for them. The callback therefore goes on while veskPending
 * says the endpoint keeps any, and returns to the loop only when what is
 * left (if anything) is in the socket, which the poll reports. */
#include "example_args.h"
#include "vesk.h"

#include <uv.h>

static const char *const usage =
    "libuv_server DATAGRAMS SECONDS PORT [PORT...]";

enum { kMaxEndpoints = 16, kBatch = 32 };

struct endpoint {
  uv_poll_t poll;
  int sd;
  long datagrams;
};

static struct endpoint eps[kMaxEndpoints];
static int endpoint_count = 0;
static VeskPkt pkts[kBatch];
static long limit = 0, total = 0;
static int status = 0, interrupted = 0;
static uv_timer_t deadline;
static uv_signal_t sigint;

static void stop(uv_loop_t *loop) { uv_stop(loop); }

static void on_readable(uv_poll_t *handle, int poll_status, int events) {
  struct endpoint *ep = (struct endpoint *)handle->data;
  (void)events;
  if (poll_status < 0) {
    fprintf(stderr, "poll: %s\n", uv_strerror(poll_status));
    status = 1;
    stop(handle->loop);
    return;
  }
  do {
    int got = veskRecvBatch(ep->sd, 0, pkts, kBatch);
    if (got < 0 && got != -EINTR) {
      fprintf(stderr, "receive failed: %s\n", vesk_error(got));
      status = 1;
      stop(handle->loop);
      return;
    }
    if (got > 0) {
      ep->datagrams += got;
      total += got;
    }
  } while (veskPending(ep->sd) > 0);
  if (total >= limit)
    stop(handle->loop);
}

static void on_deadline(uv_timer_t *timer) { stop(timer->loop); }

static void on_signal(uv_signal_t *handle, int signo) {
  (void)signo;
  interrupted = 1;
  stop(handle->loop);
}

static void close_handle(uv_handle_t *handle, void *arg) {
  (void)arg;
  if (!uv_is_closing(handle))
    uv_close(handle, NULL);
}

int main(int argc, char **argv) {
  uv_loop_t *loop = uv_default_loop();
  long seconds;
  int i, rc;

  if (argc < 4 || argc - 3 > kMaxEndpoints)
    usage_exit(usage, NULL, NULL);
  limit = arg_number(usage, argv[1], 1, 1000000000L);
  seconds = arg_number(usage, argv[2], 1, 86400);

  for (i = 0; i < kBatch; ++i) {
    pkts[i] = veskAllocPacket();
    if (pkts[i] == NULL) {
      fprintf(stderr, "out of memory for %d packets\n", kBatch);
      status = 1;
      goto done;
    }
  }
  for (i = 0; i < argc - 3; ++i) {
    struct endpoint *ep = &eps[i];
    int port = arg_port(usage, argv[3 + i]);
    ep->datagrams = 0;
    ep->sd = veskSocket(port);
    if (ep->sd < 0) {
      fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(ep->sd));
      status = 1;
      goto done;
    }
    endpoint_count = i + 1;
    if (veskSetCoalescing(ep->sd, 1) != 0)
      fprintf(stderr, "coalescing not available; reading one by one\n");
    /* libuv makes the descriptor non-blocking. That suits the library's
     * receives with time-out 0; a send on it could fail with EAGAIN where
     * a blocking one would wait for room. */
    rc = uv_poll_init_socket(loop, &ep->poll, ep->sd);
    ep->poll.data = ep;
    if (rc == 0)
      rc = uv_poll_start(&ep->poll, UV_READABLE, on_readable);
    if (rc != 0) {
      fprintf(stderr, "uv_poll: %s\n", uv_strerror(rc));
      status = 1;
      goto done;
    }
  }
  uv_timer_init(loop, &deadline);
  uv_timer_start(&deadline, on_deadline, (uint64_t)seconds * 1000, 0);
  uv_signal_init(loop, &sigint);
  uv_signal_start(&sigint, on_signal, SIGINT);

  printf("listening on ports");
  for (i = 0; i < endpoint_count; ++i)
    printf(" %d", veskLocalPort(eps[i].sd));
  printf(", coalescing\n");
  fflush(stdout);

  uv_run(loop, UV_RUN_DEFAULT);

  for (i = 0; i < endpoint_count; ++i)
    printf("port %d: %ld datagrams\n", veskLocalPort(eps[i].sd),
           eps[i].datagrams);
  printf("received %ld datagrams%s\n", total,
         interrupted ? ", interrupted" : "");

done:
  /* Handles are closed, and the loop run once more to finish closing,
   * before the descriptors they watch. */
  uv_walk(loop, close_handle, NULL);
  uv_run(loop, UV_RUN_DEFAULT);
  uv_loop_close(loop);
  for (i = 0; i < endpoint_count; ++i)
    veskClose(eps[i].sd);
  for (i = 0; i < kBatch; ++i)
    veskFreePacket(pkts[i]);
  return status;
}
