/* SPDX-License-Identifier: MIT */
/* Echo over loopback: a client sends a packet, a server answers it. */
#include <vesk.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  int server = veskSocket(0), client = veskSocket(0);
  if (server < 0 || client < 0)
    return 1;

  /* Client: set the default destination (the port the system chose for the
     server), fill a packet, send it. */
  int rc = veskConnect(client, htonl(INADDR_LOOPBACK), veskLocalPort(server));
  if (rc < 0) {
    fprintf(stderr, "connect: %s\n", strerror(-rc));
    return 1;
  }
  VeskPkt p = veskAllocPacket();
  if (p == NULL)
    return 1;
  memcpy(veskBufPtr(p), "hello", 5);
  rc = veskSendPkt(client, p, 5); /* gives p back, sent or not */
  if (rc < 0) {
    fprintf(stderr, "send: %s\n", strerror(-rc));
    return 1;
  }

  /* Server: wait up to 1 s, rewrite the payload in place, answer. */
  uint32_t peer;
  uint16_t peerPort;
  VeskPkt request = veskRecvFrom(server, 1000, &peer, &peerPort);
  if (request == NULL)
    return 1;
  char who[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &peer, who, sizeof who);
  printf("request from %s:%u\n", who, (unsigned)peerPort);
  memcpy(veskBufPtr(request), "HELLO", 5);
  veskReturnPacket(request, veskPktLen(request));
  veskFreePacket(request);

  /* Client: the answer. */
  VeskPkt answer = veskRecv(client, 1000);
  if (answer == NULL)
    return 1;
  printf("%.*s\n", veskPktLen(answer), (char *)veskBufPtr(answer));
  veskFreePacket(answer);
  veskClose(client);
  veskClose(server);
  return 0;
}
