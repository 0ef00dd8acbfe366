#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes fuzz/control_corpus/: control data the kernel really gives, in the
# control fuzzer's input form (flags byte; name length and bytes; records of
# level code, type, length, bytes). Captured on loopback: a receive with
# IP_PKTINFO, IP_RECVTOS, IP_RECVTTL and SO_TIMESTAMPNS; the error record of
# a port unreachable; and, in a network namespace of its own whose loopback
# takes 1280 bytes (needs root: unshare -n), the local EMSGSIZE record of a
# don't-fragment send. Usage: fuzz/make_control_corpus.py
import os
import socket
import struct
import subprocess
import sys
import time

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "control_corpus")
LEVEL_CODES = {socket.IPPROTO_IP: 0, socket.SOL_SOCKET: 1, socket.SOL_UDP: 2}
IP_PKTINFO = 8
IP_RECVTTL = 12
IP_RECVERR = 11
IP_MTU_DISCOVER = 10
IP_PMTUDISC_DO = 2
SO_TIMESTAMPNS = 35
MSG_ERRQUEUE = 0x2000


def sockaddr(addr):
    host, port = addr
    return struct.pack("<H", socket.AF_INET) + struct.pack(">H", port) + \
        socket.inet_aton(host) + bytes(8)


def encode(error_record, ancdata, name=None, cut=None):
    flags = (1 if error_record else 0) | (4 if name is not None else 0) | \
        (8 if cut is not None else 0)
    out = bytes([flags])
    if name is not None:
        out += bytes([len(name)]) + name
    for level, kind, data in ancdata:
        out += bytes([LEVEL_CODES.get(level, level & 0xFF), kind & 0xFF,
                      len(data)]) + data
    if cut is not None:
        out += bytes([cut])
    return out


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def receive_facts():
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    for level, opt in ((socket.IPPROTO_IP, IP_PKTINFO),
                       (socket.IPPROTO_IP, socket.IP_RECVTOS),
                       (socket.IPPROTO_IP, IP_RECVTTL),
                       (socket.SOL_SOCKET, SO_TIMESTAMPNS)):
        rx.setsockopt(level, opt, 1)
    time.sleep(0.05)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.IPPROTO_IP, socket.IP_TOS, 0x2e)
    tx.sendto(b"facts", rx.getsockname())
    _, ancdata, _, _ = rx.recvmsg(64, 256)
    write("receive_facts", encode(False, ancdata))
    write("receive_facts_cut", encode(False, ancdata, cut=12))
    write("receive_facts_raw_order",
          encode(False, list(reversed(ancdata))))


def port_unreachable():
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", 0))
    holder.connect(holder.getsockname())
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
    tx.sendto(b"x", holder.getsockname())
    time.sleep(0.05)
    _, ancdata, _, addr = tx.recvmsg(64, 256, MSG_ERRQUEUE)
    write("error_port_unreachable", encode(True, ancdata, sockaddr(addr)))
    write("error_port_unreachable_no_name", encode(True, ancdata))


def local_emsgsize():
    subprocess.run(["ip", "link", "set", "lo", "up", "mtu", "1280"],
                   check=True)
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.IPPROTO_IP, IP_RECVERR, 1)
    tx.setsockopt(socket.IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO)
    try:
        tx.sendto(bytes(1400), rx.getsockname())
    except OSError:
        pass
    _, ancdata, _, addr = tx.recvmsg(64, 256, MSG_ERRQUEUE)
    write("error_local_emsgsize", encode(True, ancdata, sockaddr(addr)))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--in-namespace":
        local_emsgsize()
        return
    os.makedirs(OUT, exist_ok=True)
    receive_facts()
    port_unreachable()
    subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__),
                    "--in-namespace"], check=True)
    write("raw_empty", bytes([2]))


if __name__ == "__main__":
    main()
