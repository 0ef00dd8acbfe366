/* SPDX-License-Identifier: MIT */
// The measured loops. Each is an unmangled, never-inlined function named
// loop_*, so that the timed runs and the profiling modes execute the very
// same code and callgrind can collect exactly these functions
// (--toggle-collect='loop_*'), everything they call included.
//
// Every loop is bounded by its count; loops that wait do so with a time-out
// of one second (select, veskRecv, or SO_RCVTIMEO on raw blocking sockets)
// and count a missed datagram instead of waiting longer. Each returns the
// number of operations that completed.
#pragma once

#include "vesk.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

extern "C" {

// Ping-pong client side: send 64 bytes, wait for the echo; n round trips.
// The socket is connected to the echo server.
long loop_pingpong_client_vesk(int sd, long n);
long loop_pingpong_client_raw_select(int fd, long n);
long loop_pingpong_client_raw_blocking(int fd, long n);
// The library client sending with veskSendPktTo to the socket's peer
// (looked up once per call) instead of veskSendPkt.
long loop_pingpong_client_vesk_sendto(int sd, long n);

// Ping-pong server side: echo n datagrams back to their senders.
long loop_pingpong_server_vesk(int sd, long n);
long loop_pingpong_server_raw_select(int fd, long n);
long loop_pingpong_server_raw_blocking(int fd, long n);

// Receive drain: take up to n queued datagrams, stopping at the first empty
// poll.
long loop_drain_vesk(int sd, long n);
long loop_drain_raw_select(int fd, long n);
long loop_drain_raw_recvfrom(int fd, long n);
// Raw select + recvfrom into a malloc'd block of the packet's size, freed
// after each datagram: the allocation's share of the library's cost.
long loop_drain_raw_select_malloc(int fd, long n);

// Sends of 64 bytes on a connected socket.
long loop_send_vesk(int sd, long n);     // veskSend
long loop_send_vesk_pkt(int sd, long n); // veskAllocPacket + veskSendPkt
long loop_send_raw(int fd, long n);      // send
// veskSendPkt of one packet kept alive by a veskRefPacket before each send.
long loop_send_vesk_pkt_reuse(int sd, VeskPkt p, long n);
// Sends of 64 bytes to an explicit destination.
long loop_sendto_vesk_pkt(int sd, long n, const sockaddr_in *to);
long loop_sendto_raw(int fd, long n, const sockaddr_in *to);
long loop_sendto_vesk_pkt_reuse(int sd, VeskPkt p, long n,
                                const sockaddr_in *to);

// The batch road and the receive that knows its destination. Batches are
// of kBatchSize datagrams (fewer for the last one of a run).
constexpr int kBatchSize = 64;

// Drain with veskRecvBatch(sd, 0, pkts, 64) into the caller's kBatchSize
// reused packets.
long loop_drain_vesk_batch(int sd, long n, VeskPkt *pkts);
// Raw select + recvmmsg of up to 64 into buffers of the payload size with
// the sender's address; the _pktinfo form also gives every message a
// control buffer for IP_PKTINFO and reads the destination out of it.
long loop_drain_raw_recvmmsg(int fd, long n);
long loop_drain_raw_recvmmsg_pktinfo(int fd, long n);
// Raw select + recvmsg with an IP_PKTINFO control buffer, one datagram at a
// time: the per-datagram receive that keeps the destination.
long loop_drain_raw_select_pktinfo(int fd, long n);

// Ping-pong with no allocation: the server receives with veskRecvBatch
// (n = 1, one reused packet) and answers with veskReturnPacket; the client
// sends with veskSend and receives the same way.
long loop_pingpong_server_vesk_batch(int sd, long n);
long loop_pingpong_client_vesk_batch(int sd, long n);
// Raw ping-pong keeping the destination: both sides read with select +
// recvmsg and an IP_PKTINFO control buffer; the server answers with sendmsg
// and an IP_PKTINFO control message naming that address as the source.
long loop_pingpong_server_raw_pktinfo(int fd, long n);
long loop_pingpong_client_raw_pktinfo(int fd, long n);

// veskSendBatch of up to 64 of the caller's kBatchSize packets on a
// connected endpoint, and the raw sendmmsg of up to 64 it stands against.
long loop_send_vesk_batch(int sd, const VeskPkt *pkts, long n);
long loop_send_raw_sendmmsg(int fd, long n);
// One sendmsg of up to 64 segments of 64 bytes with UDP_SEGMENT: the raw
// loop that veskSendBatch of 64 equal packets stands against.
long loop_send_raw_udp_segment(int fd, long n);
// Queues `count` 64-byte datagrams on the socket behind connected `fd` with
// segmented sends of 64 (not a measured loop).
long fill_queue_segmented(int fd, long count);
// Raw select + recvmmsg of one coalesced read into a 64 KiB buffer (with
// IP_PKTINFO and UDP_GRO control data) on a socket with UDP_GRO, each
// segment then copied into a buffer of its own of the payload size: the
// library's system calls. The _gro8 form reads up to 8 per call.
long loop_drain_raw_recvmmsg_gro(int fd, long n);
long loop_drain_raw_recvmmsg_gro8(int fd, long n);
// veskSendTo from the caller's buffer to an explicit destination.
long loop_sendto_vesk_buf(int sd, long n, const sockaddr_in *to);
// Raw sendmsg to an explicit destination with an IP_PKTINFO control message
// naming 127.0.0.1 as the source: what a reply from the address a request
// reached costs over sendto.
long loop_sendto_raw_pktinfo(int fd, long n, const sockaddr_in *to);

#ifdef VB_HAVE_LIBUV
// libuv draining the same queue: a uv_udp handle read by uv_run, plain and
// with its recvmmsg option (UV_UDP_RECVMMSG).
long loop_drain_libuv(int fd, long n);
long loop_drain_libuv_recvmmsg(int fd, long n);
// libuv opens descriptors of its own on its first loop and keeps them for
// the process's life; this makes it do so now, above the library's range
// (below VESK_MAX_SD), which the workloads with many endpoints need whole.
void bench_prepare_libuv(void);
#endif

// Packet operations.
long loop_packet_alloc_free_vesk(long n);
long loop_packet_alloc_free_malloc(long n);
long loop_packet_ref_free_vesk(VeskPkt p, long n);
long loop_packet_ref_free_atomic(std::atomic<int> *count, long n);

} // extern "C"
