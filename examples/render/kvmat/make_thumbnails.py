#!/usr/bin/env python3
"""Writes the thumbnails of library.kvmat: small RGBA PNGs of each material's colour, a lit
disc on a clear ground, with Python's zlib and struct only.

    make_thumbnails.py [FOLDER] [--depth 8|16]
"""
import math
import os
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def write_png(path, width, height, depth, pixel):
    """pixel(x, y) -> (r, g, b, a) in 0..1; RGBA at 8 or 16 bits."""
    top = (1 << depth) - 1
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            for v in pixel(x, y):
                q = max(0, min(top, int(round(v * top))))
                rows += struct.pack(">H", q) if depth == 16 else bytes([q])
    header = struct.pack(">IIBBBBB", width, height, depth, 6, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                  chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def disc(colour, glow, size):
    def pixel(x, y):
        u = (x + 0.5) / size * 2 - 1
        v = (y + 0.5) / size * 2 - 1
        r2 = u * u + v * v
        if r2 > 1:
            return (0, 0, 0, 0)
        shade = max(0.0, (-u * 0.4 - v * 0.5 + math.sqrt(1 - r2) * 0.77))
        return tuple(min(1.0, c * (0.15 + 0.85 * shade) + g) for c, g in zip(colour, glow)) + (1,)
    return pixel


MATERIALS = {
    "red.png": ((0.8, 0.1, 0.08), (0, 0, 0)),
    "green.png": ((0.1, 0.7, 0.2), (0, 0, 0)),
    "glow.png": ((0.9, 0.8, 0.5), (0.3, 0.25, 0.1)),
}


def main():
    args = sys.argv[1:]
    depth = 8
    if "--depth" in args:
        depth = int(args[args.index("--depth") + 1])
        del args[args.index("--depth"):args.index("--depth") + 2]
    folder = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "thumbs")
    os.makedirs(folder, exist_ok=True)
    for name, (colour, glow) in MATERIALS.items():
        write_png(os.path.join(folder, name), 64, 64, depth, disc(colour, glow, 64))


if __name__ == "__main__":
    main()
