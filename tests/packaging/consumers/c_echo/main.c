/* SPDX-License-Identifier: MIT */
/* Echo over loopback through the C interface: a client sends to
 * a server endpoint, the server answers the packet back to its sender. */
#define _POSIX_C_SOURCE 200112L
#include <vesk.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

/* Plays both sides of one echo in turn on a single thread: each receive follows the send it waits
   for, and the first step that fails ends main with status 1. */
static int localPort(int sd) {
  struct sockaddr_in sa;
  socklen_t len = sizeof sa;
  if (getsockname(sd, (struct sockaddr *)&sa, &len) != 0)
    return -1;
  return ntohs(sa.sin_port);
}

static int fail(const char *what) {
  fprintf(stderr, "c_echo: %s\n", what);
  return 1;
}

int main(void) {
  int server = veskSocket(0);
  int client = veskSocket(0);
  VeskPkt request, answer;
  uint32_t peer = 0;
  uint16_t peerPort = 0;
  if (server < 0 || client < 0)
    return fail("no endpoints");
  if (veskConnect(client, htonl(INADDR_LOOPBACK), localPort(server)) != 0)
    return fail("connect");
  if (veskSend(client, "hello", 5) != 5)
    return fail("send");
  request = veskRecvFrom(server, 2000, &peer, &peerPort);
  if (request == NULL)
    return fail("no request");
  /* The address is compared in network byte order but the port in host order, as localPort() has
     already applied ntohs. */
  if (peer != htonl(INADDR_LOOPBACK) || peerPort != localPort(client) ||
      veskPktLen(request) != 5)
    return fail("request from the wrong sender or of the wrong length");
  /* Upper case of the same length lets the client tell the server's answer from its own "hello"
     coming back. */
  memcpy(veskBufPtr(request), "HELLO", 5);
  veskReturnPacket(request, 5);
  /* Returning the packet does not give it up, so it is still freed here. */
  veskFreePacket(request);
  answer = veskRecv(client, 2000);
  if (answer == NULL)
    return fail("no answer");
  if (veskPktLen(answer) != 5 || memcmp(veskBufPtr(answer), "HELLO", 5) != 0)
    return fail("wrong answer");
  veskFreePacket(answer);
  veskClose(client);
  veskClose(server);
  puts("c_echo: echo over loopback ok");
  return 0;
}
