#!/usr/bin/env python3
"""Asks the Wayland compositor for an xdg-activation token as an application launcher does when
the user picks a program in it, and prints the token. The launcher has a window of its own that
has the keyboard (here a small one it maps for the purpose); the token names the seat and the
serial of the user's input to that window, and the window, so that the compositor knows the
request comes from the user's action (sway 1.10 only marks the target urgent for a token made
without them).

With --stay the launcher keeps its window until it is ended (as a dock or a panel does); the
token is printed all the same. (sway 1.7 crashes on a token whose window has gone by the time it
is used; a launcher that closes at once would take the compositor down with it there.)

Speaks the Wayland wire protocol directly (no binding library): the registry, wl_compositor,
wl_shm (a buffer in a memfd), xdg_wm_base, wl_seat and its keyboard, xdg_activation_v1.

    activation_token.py [--stay] [APP_ID]"""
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


def uint(value):
    return struct.pack("<I", value)


def string_arg(text):
    data = text.encode() + b"\0"
    return struct.pack("<I", len(data)) + data + b"\0" * ((4 - len(data) % 4) % 4)


def read_string(payload, offset=0):
    (length,) = struct.unpack_from("<I", payload, offset)
    text = payload[offset + 4: offset + 4 + length - 1].decode()
    return text, offset + 4 + length + ((4 - length % 4) % 4)


class Connection:
    def __init__(self):
        self.sock = connect()
        self.buffer = b""
        self.next_id = 2

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, payload=b"", fds=()):
        size = 8 + len(payload)
        message = struct.pack("<II", obj, (size << 16) | opcode) + payload
        if fds:
            self.sock.sendmsg([message], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i" * len(fds), *fds))])
        else:
            self.sock.sendall(message)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("<II", self.buffer)
                size, opcode = word >> 16, word & 0xFFFF
                if len(self.buffer) < size:
                    break
                payload = self.buffer[8:size]
                self.buffer = self.buffer[size:]
                if obj == 1 and opcode == 0:
                    raise SystemExit("activation_token: protocol error %r" % (payload,))
                yield obj, opcode, payload
            # Descriptors that come with events (the keymap) are taken and closed.
            chunk, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16 * 4))
            for level, kind, data in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    for fd in struct.unpack("i" * (len(data) // 4), data[: len(data) - len(data) % 4]):
                        os.close(fd)
            if not chunk:
                raise SystemExit("activation_token: the compositor closed the connection")
            self.buffer += chunk


def main():
    args = sys.argv[1:]
    stay = "--stay" in args
    args = [a for a in args if a != "--stay"]
    app_id = args[0] if args else ""
    c = Connection()
    registry, sync = c.new_id(), c.new_id()
    c.send(1, 1, uint(registry))  # wl_display.get_registry
    c.send(1, 0, uint(sync))      # wl_display.sync
    globals_ = {}
    for obj, opcode, payload in c.events():
        if obj == registry and opcode == 0:
            (name,) = struct.unpack_from("<I", payload)
            interface, offset = read_string(payload, 4)
            (version,) = struct.unpack_from("<I", payload, offset)
            globals_.setdefault(interface, (name, version))
        if obj == sync and opcode == 0:
            break
    for needed in ("wl_compositor", "wl_shm", "xdg_wm_base", "wl_seat", "xdg_activation_v1"):
        if needed not in globals_:
            raise SystemExit("activation_token: the compositor offers no " + needed)

    def bind(interface, version):
        name, offered = globals_[interface]
        obj = c.new_id()
        c.send(registry, 0, uint(name) + string_arg(interface) + uint(min(version, offered)) + uint(obj))
        return obj

    compositor = bind("wl_compositor", 4)
    shm = bind("wl_shm", 1)
    wm_base = bind("xdg_wm_base", 1)
    seat = bind("wl_seat", 5)
    activation = bind("xdg_activation_v1", 1)
    keyboard = c.new_id()
    c.send(seat, 1, uint(keyboard))  # wl_seat.get_keyboard

    # The launcher's window: 64×64, one colour, in a shared-memory buffer.
    width = height = 64
    stride = width * 4
    fd = os.memfd_create("launcher")
    os.write(fd, b"\x40\x30\x20\xff" * (width * height))
    pool, buffer = c.new_id(), c.new_id()
    c.send(shm, 0, uint(pool) + struct.pack("<i", stride * height), fds=[fd])  # wl_shm.create_pool
    os.close(fd)
    c.send(pool, 0, uint(buffer) + struct.pack("<iiiiI", 0, width, height, stride, 0))  # create_buffer, argb8888
    surface = c.new_id()
    c.send(compositor, 0, uint(surface))  # create_surface
    xdg_surface, toplevel = c.new_id(), c.new_id()
    c.send(wm_base, 2, uint(xdg_surface) + uint(surface))  # get_xdg_surface
    c.send(xdg_surface, 1, uint(toplevel))                 # get_toplevel
    c.send(toplevel, 2, string_arg("launcher"))            # set_title
    c.send(surface, 6)                                     # commit, for the first configure

    serial = None
    mapped = False
    for obj, opcode, payload in c.events():
        if obj == wm_base and opcode == 0:  # ping
            c.send(wm_base, 3, payload[:4])  # pong
        elif obj == xdg_surface and opcode == 0:  # configure
            c.send(xdg_surface, 4, payload[:4])  # ack_configure
            if not mapped:
                c.send(surface, 1, uint(buffer) + struct.pack("<ii", 0, 0))  # attach
                c.send(surface, 6)  # commit
                mapped = True
        elif obj == keyboard and opcode == 1:  # enter: serial, surface, keys
            entered_serial, entered_surface = struct.unpack_from("<II", payload)
            if entered_surface == surface:
                serial = entered_serial
                break

    token_obj = c.new_id()
    c.send(activation, 1, uint(token_obj))                 # get_activation_token
    c.send(token_obj, 0, uint(serial) + uint(seat))        # set_serial
    if app_id:
        c.send(token_obj, 1, string_arg(app_id))           # set_app_id
    c.send(token_obj, 2, uint(surface))                    # set_surface
    c.send(token_obj, 3)                                   # commit
    for obj, opcode, payload in c.events():
        if obj == wm_base and opcode == 0:
            c.send(wm_base, 3, payload[:4])
        elif obj == token_obj and opcode == 0:
            token, _ = read_string(payload)
            print(token, flush=True)
            break
    if stay:
        c.sock.settimeout(None)
        for obj, opcode, payload in c.events():
            if obj == wm_base and opcode == 0:
                c.send(wm_base, 3, payload[:4])
    # Otherwise the launcher's window goes away with its connection.


main()
