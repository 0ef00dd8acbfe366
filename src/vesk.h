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
 *
 * A receive that returns NULL leaves errno telling why: ETIMEDOUT when the
 * time-out passed with nothing to read; the system's number when the wait or
 * the read failed (EINTR, EINVAL for a negative time-out, ECONNREFUSED after
 * an ICMP port unreachable, ...); ENOMEM when no packet could be allocated;
 * EBADF for a descriptor outside 0 to FD_SETSIZE-1; EMSGSIZE on a coalescing
 * endpoint for a read the system cut before its segment size (see
 * veskSetCoalescing).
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

/* Version of the loaded library, "MAJOR.MINOR.PATCH". */
VESK_API const char *veskVersion(void);

/* Packet buffers. NULL is accepted everywhere: veskRefPacket and
   veskFreePacket ignore it, veskBufPtr returns NULL, veskPktLen -1. */
VESK_API VeskPkt veskAllocPacket(void);
VESK_API void veskRefPacket(VeskPkt p);
VESK_API void veskFreePacket(VeskPkt p);
VESK_API void *veskBufPtr(VeskPkt p);
/* Length of the datagram received into p: a cut datagram (or record, on
   any descriptor that keeps record boundaries) reports its full length
   (> VESK_PAYLOAD_MAX); on a stream descriptor, the bytes held.
   -1 for NULL or a packet that was never received. */
VESK_API int veskPktLen(VeskPkt p);
/* Sender of a received packet, as veskRecvFrom reports it. 0, or -1 if the
   packet was never received or its sender is not an IPv4 address (a unix or
   IPv6 socket the library did not create: the receive then reported 0 and
   0, and veskReturnPacket sends nothing); pointers left as they were. Either
   pointer may be NULL. */
VESK_API int veskPktSender(VeskPkt p, uint32_t *ppeerip, uint16_t *ppeerport);
/* Local address (network byte order) a reply to a received packet leaves
   from: the address the datagram was sent to, or, for a broadcast or
   multicast datagram, the receiving interface's own address (never the
   group). 0, or -1 for a packet never received, one received on a
   descriptor that does not report it, or one whose control data the system
   cut (more receive options set on the socket than a receive has room for;
   a reply then leaves as routing chooses); *plocalip left as it was. */
VESK_API int veskPktDest(VeskPkt p, uint32_t *plocalip);

/* Endpoints */
/* A UDP endpoint bound to port on every local address (0: the system
   chooses): its descriptor, below VESK_MAX_SD, or the negated errno. -1
   with errno EMFILE when the descriptor would lie beyond the table (-1 is
   also -EPERM, whose errno is EPERM). */
VESK_API int veskSocket(int port);
/* As veskSocket, but the port may be shared with other endpoints made this
   way by processes of the same user: each gets every broadcast and every
   datagram of the groups it joined with veskJoinMcast (at most 64), none
   of other groups (a socket filter of the library), and unicast is spread
   over them by sender. Port 0 gives a port that no socket held when it was
   picked. */
VESK_API int veskSocketShared(int port);
VESK_API int veskClose(int sd);
/* Local port of an endpoint in host byte order (the system's choice after
   veskSocket(0)), or the negated errno. */
VESK_API int veskLocalPort(int sd);

/* Timed receive and reply */
VESK_API VeskPkt veskRecvFrom(int sd, int timeout_ms, uint32_t *ppeerip,
                              uint16_t *ppeerport);
VESK_API VeskPkt veskRecv(int sd, int timeout_ms);
/* Replies to the sender from the local address the datagram reached,
   through the endpoint it came in on. Sends nothing once that endpoint was
   closed with veskClose (even if its number now names another endpoint or
   socket), and never raises SIGPIPE. A reply racing veskClose leaves
   before the close returns (the close waits for it) or not at all. */
VESK_API void veskReturnPacket(VeskPkt p0, int len);
/* Waits like veskRecv for up to timeout_ms, then fills up to n (1 to 1024)
   of the caller's packets with datagrams already queued, reading 64 per
   system call without waiting again (at most 16 KiB of stack, whatever n,
   the first call included).
   Each packet must be held by the caller alone (-EBUSY otherwise,
   nothing received) and listed once (-EINVAL otherwise, nothing received:
   two datagrams would land in one buffer). Returns the number filled, 0
   on time-out (errno as for veskRecv), or the negated errno. Allocates
   nothing, changes no reference. */
VESK_API int veskRecvBatch(int sd, int timeout_ms, VeskPkt *pkts, int n);

/* Lets the system hand the endpoint several datagrams of one sender in one
   read (on non-zero) or not (0). Receives still give one datagram per
   packet; datagrams of a read beyond what a receive takes are kept with the
   endpoint and handed out first by the next receive, without waiting. They
   do not make the descriptor readable, but a receive already waiting wakes
   for them. Once on, the socket keeps coalescing until veskClose (what it
   queued coalesced could not be split otherwise): 0 makes the library read
   as on a plain endpoint, still splitting every coalesced read. A read
   whose control data the system cut before its segment size is an error of
   the receive that meets it (EMSGSIZE), never a glued datagram. 0, -EBADF
   for a descriptor that veskSocket did not create, or the negated errno
   (-ENOPROTOOPT: the system cannot coalesce; -EMFILE: no descriptor number
   of VESK_MAX_SD or more for the endpoint's wake-up eventfd). */
VESK_API int veskSetCoalescing(int sd, int on);
/* Datagrams the endpoint keeps from a coalesced read, which the next
   receives hand out without a system call and which do not make the
   descriptor readable: a program with its own poll or epoll loop receives
   while this is above 0 before it waits again. 0 without coalescing and
   for an open descriptor the library did not make; -EBADF for one that is
   not open. */
VESK_API int veskPending(int sd);

/* What the network says about each datagram. veskSetRecvInfo chooses the
   facts the endpoint's receives record per datagram (single, batch, and each
   datagram split from a coalesced read, which carry the read's time, TOS and
   TTL); 0, the default, records none and costs nothing. Unknown bits
   -EINVAL; -EBADF for a descriptor that veskSocket did not create. */
#define VESK_INFO_TIME 1   /* kernel receive time (SO_TIMESTAMPNS) */
#define VESK_INFO_TOS 2    /* TOS byte: DSCP and ECN (IP_RECVTOS) */
#define VESK_INFO_TTL 4    /* TTL (IP_RECVTTL) */
#define VESK_INFO_ERRORS 8 /* IP_RECVERR: errors queue for veskRecvError */
VESK_API int veskSetRecvInfo(int sd, int flags);

struct timespec;
/* The kernel's receive time of a packet (CLOCK_REALTIME): 0 and *ts filled,
   or -1 when the packet recorded none (not asked for, not given by the
   system, never received); *ts left as it was. */
VESK_API int veskPktTime(VeskPkt p, struct timespec *ts);
/* The TOS byte (0 to 255) or the TTL (0 to 255) a packet arrived with, or
   -1 when it recorded none. */
VESK_API int veskPktTos(VeskPkt p);
VESK_API int veskPktTtl(VeskPkt p);
/* TOS byte (DSCP and ECN bits) of the endpoint's sends, 0 to 255. */
VESK_API int veskSetTos(int sd, int tos);

/* An error the network (or this host) reported about a datagram the
   endpoint sent, as veskRecvError takes it from the endpoint's queue. */
typedef struct VeskError {
  int error;          /* errno number: ECONNREFUSED, EHOSTUNREACH, ... */
  uint32_t dest_addr; /* destination of the datagram that caused it,
                         network order; 0 if the system did not say */
  uint16_t dest_port; /* its port, host order */
  uint8_t icmp_type;  /* ICMP type and code; 0/0 for an error that this
                         host raised itself */
  uint8_t icmp_code;
  uint32_t reporter;    /* who reported it (the peer or a router), network
                           order; 0: this host */
  uint32_t mtu;         /* EMSGSIZE: the MTU the router (or the local
                           device) gave; else 0 */
  uint32_t reserved[8]; /* zero; room for later releases */
} VeskError;
/* Takes the oldest queued error without waiting: 1 and *e filled, 0 when
   none is queued, or the negated errno. Errors queue only after
   veskSetRecvInfo with VESK_INFO_ERRORS; receives neither report nor
   take them, and a waiting receive does not wake for them. */
VESK_API int veskRecvError(int sd, VeskError *e);
/* Path MTU the system holds for a connected endpoint's destination
   (IP_MTU), or the negated errno (-ENOTCONN when not connected). */
VESK_API int veskPathMtu(int sd);
/* on: sends carry the don't-fragment bit, are never fragmented here, and
   one larger than the known path MTU fails with -EMSGSIZE (IP_PMTUDISC_DO);
   0: the system's default. 0 or the negated errno. */
VESK_API int veskSetDontFragment(int sd, int on);
/* Datagrams the system dropped at the endpoint's receive buffer since it
   was opened (SO_MEMINFO; the system counts in 32 bits). 0 and *count
   filled, or the negated errno. */
VESK_API int veskDrops(int sd, uint64_t *count);

/* Default destination and sending */
VESK_API int veskConnect(int sd, uint32_t diaddr, int port);
VESK_API int veskSend(int sd, const void *buf, int len);
VESK_API int veskSendPkt(int sd, VeskPkt pkt, int len);
VESK_API int veskSendPktTo(int sd, VeskPkt pkt, int len, uint32_t dipaddr,
                           int port);
/* Sends n (1 to 1024) packets' payloads, lens[i] bytes each (0 to 1472), to
   the default destination, in order, 64 per system call; a stretch of
   equal lengths goes as one segmented send (UDP_SEGMENT), falling back to
   a plain one where the system refuses. The caller keeps its references.
   Returns the number sent (possibly fewer than n) or the negated errno when
   none was sent. */
VESK_API int veskSendBatch(int sd, const VeskPkt *pkts, const int *lens, int n);
/* The most datagrams one segmented send of veskSendBatch carries on the
   endpoint: 2 to 64 (64, the default), or 1 to send every datagram on its
   own. On the host, filters, policers and links into containers count a
   segmented send as one packet until the device splits it; a smaller
   number makes the bursts they see smaller. 0, -EINVAL for any other
   number, -EBADF for a descriptor that veskSocket did not create. */
VESK_API int veskSetSegmentation(int sd, int max_segments);
/* Sends len bytes from buf to an explicit destination; no packet, no lock. */
VESK_API int veskSendTo(int sd, const void *buf, int len, uint32_t dipaddr,
                        int port);

/* Multicast membership and interfaces */
VESK_API void veskSetIfMcastInp(uint32_t ifipaddr);
VESK_API int veskJoinMcast(int sd, uint32_t mcaddr);
VESK_API int veskLeaveMcast(int sd, uint32_t mcaddr);
VESK_API int veskSetIfMcastOut(int sd, uint32_t ifipaddr);
/* Time-to-live of the multicast datagrams sd sends, 0 to 255 (0: they stay
   on this host; the system's default is 1, this link), and whether they
   loop back to members on this host (on 1, the default, or 0). Any socket:
   0, -EINVAL for a value out of range (checked first), -EBADF for a
   descriptor that is not open, or the system's refusal. */
VESK_API int veskSetMcastTtl(int sd, int ttl);
VESK_API int veskSetMcastLoop(int sd, int on);

#ifdef __cplusplus
}
#endif

#endif /* VESK_H */
