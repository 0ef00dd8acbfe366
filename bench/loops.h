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

// Packet operations.
long loop_packet_alloc_free_vesk(long n);
long loop_packet_alloc_free_malloc(long n);
long loop_packet_ref_free_vesk(VeskPkt p, long n);
long loop_packet_ref_free_atomic(std::atomic<int> *count, long n);

} // extern "C"
