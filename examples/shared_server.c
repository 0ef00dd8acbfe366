/* SPDX-License-Identifier: MIT */
/* Echo server with one shared endpoint per thread, all on one port: the
 * system hands each client (address and port) to one endpoint, so each
 * thread answers its own clients and the receive is spread over the cores.
 *
 *   shared_server PORT [THREADS [IDLE_MS]]
 *
 * THREADS from 1 to 16 (default 4). Each thread ends when nothing arrived
 * for IDLE_MS milliseconds (default 10000); then the server tells how many
 * datagrams each thread answered. PORT 0 lets the system choose for the
 * first endpoint, and the others share that port; the first line tells it.
 * Every answer is logged as "thread K: ADDRESS:PORT N bytes". */
#define _POSIX_C_SOURCE 200809L
#include "example_args.h"
#include "vesk.h"

#include <pthread.h>

static const char *const usage = "shared_server PORT [THREADS [IDLE_MS]]";

#define MAX_THREADS 16

struct worker {
  int index;
  int sd;
  long idle_ms;
  long answered;
};

/* stdout is shared by the threads; one line at a time. */
static pthread_mutex_t output = PTHREAD_MUTEX_INITIALIZER;

static void *serve(void *arg) {
  struct worker *w = arg;
  for (;;) {
    uint32_t ip;
    uint16_t peer_port;
    char who[INET_ADDRSTRLEN];
    int len;
    VeskPkt p = veskRecvFrom(w->sd, (int)w->idle_ms, &ip, &peer_port);
    if (p == NULL)
      break; /* idle for too long */
    len = veskPktLen(p);
    if (len > VESK_PAYLOAD_MAX)
      len = VESK_PAYLOAD_MAX;
    veskReturnPacket(p, len);
    veskFreePacket(p);
    ++w->answered;
    pthread_mutex_lock(&output);
    printf("thread %d: %s:%u %d bytes\n", w->index,
           ipv4_text(ip, who, sizeof who), peer_port, len);
    fflush(stdout);
    pthread_mutex_unlock(&output);
  }
  return NULL;
}

int main(int argc, char **argv) {
  struct worker workers[MAX_THREADS];
  pthread_t threads[MAX_THREADS];
  int port, count = 4, opened = 0, started = 0, i, status = 0;
  long idle_ms = 10000, total = 0;
  if (argc < 2 || argc > 4)
    usage_exit(usage, NULL, NULL);
  port = arg_port(usage, argv[1]);
  if (argc > 2)
    count = (int)arg_number(usage, argv[2], 1, MAX_THREADS);
  if (argc > 3)
    idle_ms = arg_number(usage, argv[3], 1, 3600000);

  /* All endpoints first, so that no client is handed to an endpoint that
     is not there yet: the first decides the port for PORT 0. */
  for (opened = 0; opened < count; ++opened) {
    int sd = veskSocketShared(port);
    if (sd < 0) {
      fprintf(stderr, "cannot open port %d: %s\n", port, vesk_error(sd));
      status = 1;
      break;
    }
    port = veskLocalPort(sd);
    workers[opened].index = opened;
    workers[opened].sd = sd;
    workers[opened].idle_ms = idle_ms;
    workers[opened].answered = 0;
  }
  if (status == 0) {
    printf("shared server with %d threads on port %d\n", count, port);
    fflush(stdout);
    for (started = 0; started < count; ++started) {
      if (pthread_create(&threads[started], NULL, serve, &workers[started]) !=
          0) {
        fprintf(stderr, "cannot start thread %d\n", started);
        status = 1;
        break;
      }
    }
  }
  for (i = 0; i < started; ++i)
    pthread_join(threads[i], NULL);
  for (i = 0; i < opened; ++i)
    veskClose(workers[i].sd);
  for (i = 0; i < started; ++i) {
    printf("thread %d answered %ld datagram%s\n", i, workers[i].answered,
           workers[i].answered == 1 ? "" : "s");
    total += workers[i].answered;
  }
  if (started > 0)
    printf("answered %ld datagram%s\n", total, total == 1 ? "" : "s");
  return status;
}
