/* An echo server and a client exchanging datagrams over loopback. */
#define _POSIX_C_SOURCE 200809L
#include "vesk.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

enum { ROUNDS = 5 };

/* Finds the port the system chose for an endpoint opened with port 0, in host byte order, or -1 if
   the query fails. */
static int localPort(int sd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(sd, (struct sockaddr *)&sa, &len) != 0)
    return -1;
  return ntohs(sa.sin_port);
}

/* The monotonic clock keeps a change of the wall-clock time out of the measured round trips. */
static double nowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec * 1e6 + (double)ts.tv_nsec / 1e3;
}

/* Echoes every datagram back to its sender until ROUNDS were answered. */
static void *echoServer(void *arg) {
  int sd = *(int *)arg;
  for (int answered = 0; answered < ROUNDS;) {
    uint32_t ip;
    uint16_t port;
    /* Twice the client's 1000 ms wait, so one lost datagram does not end the server before the
       next round's message arrives. */
    VeskPkt p = veskRecvFrom(sd, 2000, &ip, &port);
    if (p == NULL)
      break; /* the client went away */
    veskReturnPacket(p, veskPktLen(p));
    veskFreePacket(p);
    ++answered;
  }
  return NULL;
}

int main(void) {
  int server = veskSocket(0);
  int client = veskSocket(0);
  if (server < 0 || client < 0) {
    fprintf(stderr, "cannot create endpoints: %s\n",
            strerror(-(server < 0 ? server : client)));
    return 1;
  }
  int port = localPort(server);
  printf("echo server on 127.0.0.1:%d\n", port);

  pthread_t thread;
  pthread_create(&thread, NULL, echoServer, &server);

  /* The address goes in network byte order, the port in host order. */
  int rc = veskConnect(client, htonl(INADDR_LOOPBACK), port);
  if (rc < 0) {
    fprintf(stderr, "connect: %s\n", strerror(-rc));
    return 1;
  }
  int received = 0;
  for (int i = 1; i <= ROUNDS; ++i) {
    char msg[64];
    int len = snprintf(msg, sizeof msg, "hello #%d", i);
    VeskPkt out = veskAllocPacket();
    if (out == NULL)
      return 1;
    memcpy(veskBufPtr(out), msg, (size_t)len);
    double t0 = nowUs();
    /* The send gives up the caller's reference whether it succeeds or fails, so out is not freed
       on either path. Only the len characters travel, without the terminating NUL: 8 bytes for
       "hello #1", which is why the reply is printed with an explicit length. */
    rc = veskSendPkt(client, out, len);
    if (rc < 0) {
      fprintf(stderr, "send: %s\n", strerror(-rc));
      break;
    }
    VeskPkt in = veskRecv(client, 1000);
    double rtt = nowUs() - t0;
    if (in == NULL) {
      printf("sent %-10s  no reply within 1000 ms\n", msg);
      continue;
    }
    printf("sent %-10s  got back %.*s  (%d bytes, rtt %.1f us)\n", msg,
           veskPktLen(in), (const char *)veskBufPtr(in), veskPktLen(in), rtt);
    veskFreePacket(in);
    ++received;
  }
  /* Join before closing, since the thread still receives on server. If datagrams were lost, its
     2000 ms time-out ends it. */
  pthread_join(thread, NULL);
  veskClose(client);
  veskClose(server);
  printf("%d of %d datagrams came back\n", received, ROUNDS);
  return received == ROUNDS ? 0 : 1;
}
