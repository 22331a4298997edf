#!/usr/bin/env python3
"""Screenshots of an X display as PNG files, with nothing but libX11 and the standard library.

    x11_screenshot.py OUT.png                 the whole screen of $DISPLAY, now
    x11_screenshot.py --settle 20 OUT.png     first wait (at most 20 s) until the screen shows
                                              something and stops changing
    x11_screenshot.py --wait-window TITLE --timeout 20
                                              wait until a window with that title is mapped
    x11_screenshot.py --settle 20 --drawn TITLE OUT.png
                                              also fail (status 3) when the window with that
                                              title shows one colour only (nothing drawn)

Exit status: 0 done, 1 failed or timed out (a message on stderr).
"""

import argparse
import ctypes
import ctypes.util
import hashlib
import struct
import sys
import time
import zlib

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF
IS_VIEWABLE = 2


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
        ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
    ]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [
        ("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
        ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
        ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
        ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
        ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
        ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
        ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
        ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
        ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
        ("screen", ctypes.c_void_p),
    ]


def load_x11():
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    x = ctypes.CDLL(name)
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                             ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                             ctypes.POINTER(ctypes.c_uint)]
    x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                        ctypes.POINTER(ctypes.c_ulong)]
    return x


def open_display(x):
    dpy = x.XOpenDisplay(None)
    if not dpy:
        raise RuntimeError("cannot open the X display (is DISPLAY set, XAUTHORITY readable?)")
    return dpy


def grab(x, dpy):
    """The root window as (width, height, RGB bytes)."""
    root = x.XDefaultRootWindow(dpy)
    attrs = XWindowAttributes()
    x.XGetWindowAttributes(dpy, root, ctypes.byref(attrs))
    w, h = attrs.width, attrs.height
    img = x.XGetImage(dpy, root, 0, 0, w, h, ALL_PLANES, ZPIXMAP)
    if not img:
        raise RuntimeError("XGetImage failed")
    im = img.contents
    if im.bits_per_pixel != 32:
        raise RuntimeError(f"unsupported screen depth ({im.bits_per_pixel} bits per pixel)")
    raw = ctypes.string_at(im.data, im.bytes_per_line * h)
    stride = im.bytes_per_line
    x.XFree(im.data)
    x.XFree(img)
    rgb = bytearray(w * h * 3)
    for row in range(h):
        line = raw[row * stride:row * stride + w * 4]
        # Little-endian 32-bit pixels are B, G, R, X in memory.
        rgb[row * w * 3 + 0:(row + 1) * w * 3:3] = line[2::4]
        rgb[row * w * 3 + 1:(row + 1) * w * 3:3] = line[1::4]
        rgb[row * w * 3 + 2:(row + 1) * w * 3:3] = line[0::4]
    return w, h, bytes(rgb)


def write_png(path, w, h, rgb):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + rgb[r * w * 3:(r + 1) * w * 3] for r in range(h))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(rows, 6)) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def find_viewable(x, dpy, title):
    """The id of a mapped, viewable window named title, or None."""
    root = x.XDefaultRootWindow(dpy)
    stack = [root]
    while stack:
        win = stack.pop()
        name = ctypes.c_char_p()
        if x.XFetchName(dpy, win, ctypes.byref(name)) and name.value is not None:
            found = name.value.decode("utf-8", "replace") == title
            x.XFree(name)
            if found:
                attrs = XWindowAttributes()
                x.XGetWindowAttributes(dpy, win, ctypes.byref(attrs))
                if attrs.map_state == IS_VIEWABLE:
                    return win
        r, p = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        n = ctypes.c_uint()
        if x.XQueryTree(dpy, win, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n)):
            stack.extend(children[i] for i in range(n.value))
            if children:
                x.XFree(children)
    return None


def window_area(x, dpy, win):
    """(left, top, width, height) of a window on the root window."""
    attrs = XWindowAttributes()
    x.XGetWindowAttributes(dpy, win, ctypes.byref(attrs))
    rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    x.XTranslateCoordinates(dpy, win, x.XDefaultRootWindow(dpy), 0, 0,
                            ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(child))
    return rx.value, ry.value, attrs.width, attrs.height


def drawn(rgb, w, h, area):
    """True when the area of the screen holds more than one colour."""
    left, top, aw, ah = area
    left, top = max(left, 0), max(top, 0)
    right, bottom = min(left + aw, w), min(top + ah, h)
    first = None
    for row in range(top, bottom):
        line = rgb[(row * w + left) * 3:(row * w + right) * 3]
        if first is None:
            first = line[:3]
        if line != first * (right - left):
            return True
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out", nargs="?", help="PNG file to write")
    ap.add_argument("--settle", type=float, metavar="S",
                    help="wait at most S seconds until the screen has content and stops changing")
    ap.add_argument("--wait-window", metavar="TITLE", help="wait until a window with this title is mapped")
    ap.add_argument("--timeout", type=float, default=20.0, help="seconds for --wait-window")
    ap.add_argument("--drawn", metavar="TITLE",
                    help="exit with status 3 when this window shows one colour only")
    args = ap.parse_args()
    x = load_x11()
    try:
        dpy = open_display(x)
    except RuntimeError as e:
        print(f"x11_screenshot: {e}", file=sys.stderr)
        return 1
    try:
        if args.wait_window:
            deadline = time.monotonic() + args.timeout
            while not find_viewable(x, dpy, args.wait_window):
                if time.monotonic() > deadline:
                    print(f"x11_screenshot: no window '{args.wait_window}' after {args.timeout:g} s", file=sys.stderr)
                    return 1
                time.sleep(0.1)
        if not args.out:
            return 0
        def ready(w, h, rgb):
            """Something drawn: in the named window when --drawn is given, else anywhere."""
            if args.drawn:
                win = find_viewable(x, dpy, args.drawn)
                return win is not None and drawn(rgb, w, h, window_area(x, dpy, win))
            return rgb != rgb[:3] * (w * h)

        w, h, rgb = grab(x, dpy)
        if args.settle:
            # Drawn and steady: two grabs in a row alike.
            deadline = time.monotonic() + args.settle
            last = hashlib.sha256(rgb).digest()
            while True:
                time.sleep(0.3)
                w, h, rgb = grab(x, dpy)
                now = hashlib.sha256(rgb).digest()
                if now == last and ready(w, h, rgb):
                    break
                last = now
                if time.monotonic() > deadline:
                    print("x11_screenshot: the screen did not settle; saving it as it is", file=sys.stderr)
                    break
        write_png(args.out, w, h, rgb)
        if args.drawn and not ready(w, h, rgb):
            print(f"x11_screenshot: window '{args.drawn}' is missing or shows one colour only", file=sys.stderr)
            return 3
        return 0
    finally:
        x.XCloseDisplay(dpy)


if __name__ == "__main__":
    sys.exit(main())
