#!/usr/bin/env python3
"""Writes thumb_rgba16.b64: the Base64 text of a 16 x 16 RGBA PNG with 16-bit samples (a
colour ramp with an alpha gradient), as material libraries carry their thumbnails."""
import base64
import os
import struct
import zlib

WIDTH = HEIGHT = 16


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def picture():
    rows = b""
    for y in range(HEIGHT):
        row = b"\0"  # filter type none
        for x in range(WIDTH):
            r = x * 65535 // (WIDTH - 1)
            g = y * 65535 // (HEIGHT - 1)
            b = 65535 - r
            a = 32768 + (x + y) * 32767 // (WIDTH + HEIGHT - 2)
            row += struct.pack(">HHHH", r, g, b, a)
        rows += row
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 16, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def main():
    text = base64.b64encode(picture()).decode("ascii")
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "thumb_rgba16.b64")
    with open(out, "w", newline="\n") as f:
        f.write(text + "\n")


if __name__ == "__main__":
    main()
