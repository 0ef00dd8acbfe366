/* SPDX-License-Identifier: MIT */
/*
 * vesk.h - UDP datagrams over IPv4 through a small flat interface.
 *
 * Endpoints are plain socket descriptors bound to a local port. Received
 * datagrams arrive in reference-counted packets that remember their sender
 * and the endpoint they came in on, so a reply goes straight back.
 *
 * Addresses cross this interface in network byte order; ports are passed in
 * host byte order. Operations returning int give a value >= 0 on success and
 * a negated errno value (or -1) on failure.
 */
#ifndef VESK_H
#define VESK_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque packet handle; it also points at the first payload byte. */
typedef void *VeskPkt;

/* Largest payload a packet holds: a full Ethernet frame's UDP payload. */
#define VESK_PAYLOAD_MAX 1472

/* Descriptors handed out by veskSocket are always below this number. */
#define VESK_MAX_SD 20

/* Packet buffers */
VESK_API VeskPkt veskAllocPacket(void);
VESK_API void veskRefPacket(VeskPkt p);
VESK_API void veskFreePacket(VeskPkt p);
VESK_API void *veskBufPtr(VeskPkt p);
VESK_API int veskPktLen(VeskPkt p);

/* Endpoints */
VESK_API int veskSocket(int port);
VESK_API int veskClose(int sd);

/* Timed receive and reply */
VESK_API VeskPkt veskRecvFrom(int sd, int timeout_ms, uint32_t *ppeerip,
                              uint16_t *ppeerport);
VESK_API VeskPkt veskRecv(int sd, int timeout_ms);
VESK_API void veskReturnPacket(VeskPkt p0, int len);

/* Default destination and sending */
VESK_API int veskConnect(int sd, uint32_t diaddr, int port);
VESK_API int veskSend(int sd, const void *buf, int len);
VESK_API int veskSendPkt(int sd, VeskPkt pkt, int len);
VESK_API int veskSendPktTo(int sd, VeskPkt pkt, int len, uint32_t dipaddr,
                           int port);

/* Multicast membership and interfaces */
VESK_API void veskSetIfMcastInp(uint32_t ifipaddr);
VESK_API int veskJoinMcast(int sd, uint32_t mcaddr);
VESK_API int veskLeaveMcast(int sd, uint32_t mcaddr);
VESK_API int veskSetIfMcastOut(int sd, uint32_t ifipaddr);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
