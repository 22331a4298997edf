#!/usr/bin/env python3
"""Asks the Wayland compositor for an xdg-activation token, as an application launcher does
before it starts a program, and prints it. Speaks the Wayland wire protocol directly (no
binding library): wl_display.get_registry, bind xdg_activation_v1, get_activation_token,
commit, and wait for the token's `done` event. Optional app id as the first argument."""
import os
import socket
import struct
import sys

def connect():
    display = os.environ.get("WAYLAND_DISPLAY", "wayland-0")
    path = display if display.startswith("/") else os.path.join(os.environ["XDG_RUNTIME_DIR"], display)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.connect(path)
    return sock

def string_arg(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)

def send(sock, obj, opcode, payload=b""):
    size = 8 + len(payload)
    sock.sendall(struct.pack("<II", obj, (size << 16) | opcode) + payload)

def events(sock):
    buffer = b""
    while True:
        while len(buffer) >= 8:
            obj, word = struct.unpack_from("<II", buffer)
            size, opcode = word >> 16, word & 0xFFFF
            if len(buffer) < size:
                break
            yield obj, opcode, buffer[8:size]
            buffer = buffer[size:]
        chunk = sock.recv(65536)
        if not chunk:
            raise SystemExit("activation_token: the compositor closed the connection")
        buffer += chunk

def read_string(payload, offset=0):
    (length,) = struct.unpack_from("<I", payload, offset)
    text = payload[offset + 4: offset + 4 + length - 1].decode()
    return text, offset + 4 + length + ((4 - length % 4) % 4)

DISPLAY, REGISTRY, SYNC, ACTIVATION, TOKEN = 1, 2, 3, 4, 5

def main():
    sock = connect()
    send(sock, DISPLAY, 1, struct.pack("<I", REGISTRY))  # get_registry
    send(sock, DISPLAY, 0, struct.pack("<I", SYNC))      # sync
    stream = events(sock)
    activation = None
    for obj, opcode, payload in stream:
        if obj == DISPLAY and opcode == 0:
            raise SystemExit("activation_token: protocol error %r" % (payload,))
        if obj == REGISTRY and opcode == 0:
            (name,) = struct.unpack_from("<I", payload)
            interface, offset = read_string(payload, 4)
            (version,) = struct.unpack_from("<I", payload, offset)
            if interface == "xdg_activation_v1":
                activation = (name, version)
        if obj == SYNC and opcode == 0:
            break
    if activation is None:
        raise SystemExit("activation_token: the compositor offers no xdg_activation_v1")
    name, _ = activation
    send(sock, REGISTRY, 0, struct.pack("<I", name) + string_arg("xdg_activation_v1") + struct.pack("<II", 1, ACTIVATION))
    send(sock, ACTIVATION, 1, struct.pack("<I", TOKEN))  # get_activation_token
    if len(sys.argv) > 1:
        send(sock, TOKEN, 1, string_arg(sys.argv[1]))     # set_app_id
    send(sock, TOKEN, 3)                                  # commit
    for obj, opcode, payload in stream:
        if obj == DISPLAY and opcode == 0:
            raise SystemExit("activation_token: protocol error %r" % (payload,))
        if obj == TOKEN and opcode == 0:
            token, _ = read_string(payload)
            print(token)
            return

main()
