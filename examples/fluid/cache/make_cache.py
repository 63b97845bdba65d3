#!/usr/bin/env python3
"""Writes smoke.block: a compressed grid block of a 16 x 12 x 8 smoke puff.

Records: channel id (int32), payload length in 32-bit words (int32), payload. Grid channels are
channel streams holding one stored zone (marker 0xFC01, mode 0, int32 count, the floats, x
fastest); the packed colour channel (18) is an int64 byte count and a zlib stream of 0x00RRGGBB
words. Channels: 2 smoke, 4..6 velocity, 18 packed colour.

    python3 make_cache.py [OUT]
"""
import math
import struct
import sys
import zlib

NX, NY, NZ = 16, 12, 8


def cells(f):
    return [f(x, y, z) for z in range(NZ) for y in range(NY) for x in range(NX)]


def stored_stream(values):
    return struct.pack("<HBi", 0xFC01, 0, len(values)) + struct.pack("<%df" % len(values), *values)


def record(channel, payload):
    payload += b"\0" * (-len(payload) % 4)
    return struct.pack("<ii", channel, len(payload) // 4) + payload


def smoke(x, y, z):
    d = math.sqrt(((x - 7.5) / 6) ** 2 + ((y - 5.5) / 5) ** 2 + ((z - 3.5) / 3.5) ** 2)
    return round(max(0.0, 1.0 - d), 4)


def colour(x, y, z):
    r, g, b = int(255 * x / (NX - 1)), int(255 * y / (NY - 1)), int(255 * z / (NZ - 1))
    return (r << 16) | (g << 8) | b


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "smoke.block"
    words = cells(colour)
    packed = zlib.compress(struct.pack("<%dI" % len(words), *words), 6)
    block = b"".join([
        record(2, stored_stream(cells(smoke))),
        record(4, stored_stream(cells(lambda x, y, z: 0.5))),
        record(5, stored_stream(cells(lambda x, y, z: round(0.1 * y, 4)))),
        record(6, stored_stream(cells(lambda x, y, z: -0.25))),
        record(18, struct.pack("<q", len(packed)) + packed),
    ])
    with open(out, "wb") as f:
        f.write(block)


if __name__ == "__main__":
    main()
