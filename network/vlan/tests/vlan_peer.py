#!/usr/bin/env python3
"""An IPv4 host on one 802.1Q VLAN of an Ethernet interface, from the public formats (IEEE 802.1Q, RFC 826,
RFC 792), for kernels built without VLAN interfaces. It answers ARP requests and echo requests for its
address on frames tagged with its VLAN id, tags what it sends with its id and priority, and in "ping"
mode sends COUNT echo requests to the other host and prints "N received".

usage: vlan_peer.py answer|ping IFACE VID PRIORITY OWN_IP OTHER_IP [COUNT]
"""
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
SOL_PACKET = 263
PACKET_AUXDATA = 8
TP_STATUS_VLAN_VALID = 0x10
PACKET_OUTGOING = 4


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def main():
    mode, iface, vid, priority, own, other = sys.argv[1:7]
    count = int(sys.argv[7]) if len(sys.argv) > 7 else 3
    vid, priority = int(vid), int(priority)
    own, other = socket.inet_aton(own), socket.inet_aton(other)
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((iface, 0))
    sock.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
    mac = sock.getsockname()[4]
    tci = priority << 13 | vid

    def send(destination, ethertype, payload):
        frame = destination + mac + struct.pack("!HHH", 0x8100, tci, ethertype) + payload
        sock.send(frame + b"\0" * max(0, 64 - len(frame)))

    def arp(operation, target_mac, target_ip, destination):
        send(destination, 0x0806,
             struct.pack("!HHBBH", 1, 0x0800, 6, 4, operation) + mac + own + target_mac + target_ip)

    def ipv4(destination, protocol, payload, ident):
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, protocol, 0, own, other)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        send(destination, 0x0800, header + payload)

    # Frames of our VLAN, untagged: the kernel hands the tag over beside the data, or leaves it inline.
    def receive(timeout):
        ready, _, _ = select.select([sock], [], [], timeout)
        if not ready:
            return None
        data, ancillary, _, address = sock.recvmsg(65536, socket.CMSG_SPACE(32))
        if address[2] == PACKET_OUTGOING or len(data) < 14:
            return None
        frame_tci = None
        for level, kind, value in ancillary:
            if level == SOL_PACKET and kind == PACKET_AUXDATA and len(value) >= 20:
                status, _, _, _, _, aux_tci = struct.unpack("IIIHHH", value[:18])
                if status & TP_STATUS_VLAN_VALID:
                    frame_tci = aux_tci
        if frame_tci is None and struct.unpack("!H", data[12:14])[0] == 0x8100 and len(data) >= 18:
            frame_tci = struct.unpack("!H", data[14:16])[0]
            data = data[:12] + data[16:]
        if frame_tci is None or frame_tci & 0x0FFF != vid:
            return None
        return data

    other_mac = None
    received = 0
    sent = 0
    deadline = time.time() + (20 if mode == "answer" else 3 + count)
    next_send = time.time() + 0.2
    while time.time() < deadline:
        if mode == "ping" and time.time() >= next_send:
            if other_mac is None:
                arp(1, b"\0" * 6, other, b"\xff" * 6)
            elif sent < count:
                sent += 1
                echo = struct.pack("!BBHHH", 8, 0, 0, 0x5150, sent) + b"vlan peer"
                echo = echo[:2] + struct.pack("!H", checksum(echo)) + echo[4:]
                ipv4(other_mac, 1, echo, sent)
            elif received >= count or time.time() >= next_send + 2:
                break
            next_send = time.time() + 0.2
        data = receive(0.05)
        if data is None:
            continue
        ethertype = struct.unpack("!H", data[12:14])[0]
        body = data[14:]
        if ethertype == 0x0806 and len(body) >= 28:
            operation = struct.unpack("!H", body[6:8])[0]
            sender_mac, sender_ip, target_ip = body[8:14], body[14:18], body[24:28]
            if operation == 1 and target_ip == own:
                arp(2, sender_mac, sender_ip, sender_mac)
            if sender_ip == other:
                other_mac = sender_mac
        elif ethertype == 0x0800 and len(body) >= 28 and body[9] == 1 and body[16:20] == own:
            length = (body[0] & 0x0F) * 4
            icmp = body[length:struct.unpack("!H", body[2:4])[0]]
            if icmp[0] == 8:
                reply = b"\0\0\0\0" + icmp[4:]
                reply = reply[:2] + struct.pack("!H", checksum(reply)) + reply[4:]
                ipv4(data[6:12], 1, reply, 0x7000)
            elif icmp[0] == 0 and icmp[4:6] == b"\x51\x50":
                received += 1
    if mode == "ping":
        print("%d transmitted, %d received" % (sent, received))
        sys.exit(0 if received >= count else 1)


main()
