#!/usr/bin/env python3
"""Two things a desktop test needs from the X server, in its wire protocol spoken directly (no
binding library, nothing to install):

    x11_tool.py time        the server's current time (as a launcher takes it from a click)
    x11_tool.py shot FILE   a picture of the whole screen, as a PNG

DISPLAY names the server (a local one, as the test beds make)."""
import os
import socket
import struct
import sys
import zlib


class Display:
    def __init__(self):
        number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(30)
        self.sock.connect("/tmp/.X11-unix/X" + number)
        # The beds' Xvfb asks for no authorisation.
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = self.read(8)
        if head[0] != 1:
            raise SystemExit("x11_tool: the X server refused the connection")
        body = self.read(struct.unpack_from("<H", head, 6)[0] * 4)
        vendor_length = struct.unpack_from("<H", body, 16)[0]
        formats = body[21]
        screen = 32 + ((vendor_length + 3) & ~3) + 8 * formats
        self.root = struct.unpack_from("<I", body, screen)[0]
        self.width, self.height = struct.unpack_from("<HH", body, screen + 20)
        self.depth = body[screen + 38]

    def read(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise SystemExit("x11_tool: the X server closed the connection")
            data += chunk
        return data

    def reply(self):
        """The next reply (events skipped); an error ends the tool."""
        while True:
            packet = self.read(32)
            if packet[0] == 0:
                raise SystemExit("x11_tool: X error %d" % packet[1])
            if packet[0] == 1:
                extra = struct.unpack_from("<I", packet, 4)[0] * 4
                return packet + self.read(extra)

    def event(self, code):
        while True:
            packet = self.read(32)
            if packet[0] & 0x7F == code:
                return packet
            if packet[0] == 1:  # a reply nobody waits for
                self.read(struct.unpack_from("<I", packet, 4)[0] * 4)

    def intern(self, name):
        data = name.encode()
        pad = b"\0" * ((4 - len(data) % 4) % 4)
        self.sock.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(data) + 3) // 4, len(data)) + data + pad)
        return struct.unpack_from("<I", self.reply(), 8)[0]


def server_time(display):
    # A property change on the root window is stamped with the server's time.
    display.sock.sendall(struct.pack("<BxHIII", 2, 4, display.root, 0x800, 0x400000))  # PropertyChange
    atom = display.intern("_MERLON_TEST_TIME")
    display.sock.sendall(struct.pack("<BBHIIIBxxxI", 18, 2, 6, display.root, atom, 19, 32, 0))  # append nothing
    while True:
        event = display.event(28)  # PropertyNotify
        if struct.unpack_from("<I", event, 8)[0] == atom:
            return struct.unpack_from("<I", event, 12)[0]


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def screenshot(display, path):
    # GetImage of the root window, ZPixmap: 32 bits per pixel (blue, green, red, unused) at depth 24.
    display.sock.sendall(struct.pack("<BBHIhhHHI", 73, 2, 5, display.root, 0, 0, display.width, display.height,
                                     0xFFFFFFFF))
    data = display.reply()[32:]
    stride = display.width * 4
    rows = []
    for y in range(display.height):
        line = data[y * stride:(y + 1) * stride]
        rgb = bytearray(display.width * 3)
        rgb[0::3] = line[2::4]
        rgb[1::3] = line[1::4]
        rgb[2::3] = line[0::4]
        rows.append(bytes(rgb))
    with open(path, "wb") as out:
        out.write(png(display.width, display.height, rows))


def main():
    display = Display()
    if sys.argv[1:2] == ["time"]:
        print(server_time(display))
    elif sys.argv[1:2] == ["shot"] and len(sys.argv) == 3:
        screenshot(display, sys.argv[2])
    else:
        raise SystemExit(__doc__)


main()
