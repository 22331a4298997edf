#!/usr/bin/env python3
"""A tiny DNS server for the namespace tests: answers every A question with one address.

Usage: dns_stub.py LISTEN_ADDR ANSWER_ADDR LOG_FILE
Listens on LISTEN_ADDR port 53 (UDP), appends each question's name to LOG_FILE (one a line,
flushed) and answers it with ANSWER_ADDR. Prints "ready" once it listens.
"""

import socket
import struct
import sys


def question_name(packet):
    labels, at = [], 12
    while at < len(packet) and packet[at] != 0:
        n = packet[at]
        labels.append(packet[at + 1:at + 1 + n].decode("ascii", "replace"))
        at += 1 + n
    return ".".join(labels), at + 5  # the zero label, then type and class


def answer(packet, address):
    name, end = question_name(packet)
    qtype = struct.unpack("!H", packet[end - 4:end - 2])[0] if end <= len(packet) else 0
    header = packet[:2] + struct.pack("!HHHHH", 0x8180, 1, 1 if qtype == 1 else 0, 0, 0)
    body = packet[12:end]
    if qtype == 1:
        body += struct.pack("!HHHIH", 0xC00C, 1, 1, 30, 4) + socket.inet_aton(address)
    return name, header + body


def main():
    listen, address, log_path = sys.argv[1:4]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, 53))
    print("ready", flush=True)
    with open(log_path, "a") as log:
        while True:
            packet, peer = sock.recvfrom(4096)
            if len(packet) < 17:
                continue
            name, reply = answer(packet, address)
            log.write(name + "\n")
            log.flush()
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
