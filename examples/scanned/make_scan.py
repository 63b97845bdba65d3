#!/usr/bin/env python3
"""Writes a small kvscan file from the layout: a leather-like palette scan.

    examples/scanned/make_scan.py OUT.kvscan

Calibration version 11 with three views and a light rig of 2 rings x 4 azimuths (8 lights),
the key block that switches the pixel stream on, one 64 x 64 palette image per light and view
(a grained brown, brighter where the light is high), a height field of the grain, and the
settings chunk last, where the host reads it without loading the file.
"""
import math
import struct
import sys

MARKER = 0x4353564B  # "KVSC"
CAL_MARKER = 0x4C43564B  # "KVCL"
KEY_MARKER = 0x4B
SIZE = 64


def sized(n):
    return 0x51FA0000 + n


def key_hash(data):
    mask = 0xFFFFFFFF
    h = 0x4FA7218A

    def mix(h, m):
        h ^= m
        return h ^ (((((h >> 8) ^ h) >> 15) ^ ((((h << 16) & mask) ^ h) << 6)) & mask)

    def scramble(w):
        return ((((w >> 16) ^ w) >> 7) ^ ((((w << 3) & mask) ^ w) << 10) ^ w) & mask

    words = len(data) // 4
    for i in range(words):
        (w,) = struct.unpack_from("<I", data, 4 * i)
        h = mix(h, (scramble(w) + 0x3453AC46) & mask)
    for c in data[4 * words:]:
        m = ((((((c << 7) ^ c) << 3) ^ c) << 10) ^ c) & mask
        h = mix(h, (m + 0x3453AC46) & mask)
    return (scramble(h) + 7) & mask


class Stream:
    def __init__(self):
        self.state = None

    def scramble(self, raw):
        if self.state is None:
            return raw
        words = list(struct.unpack("<%dH" % (len(raw) // 2), raw))
        s = self.state
        for i, w in enumerate(words):
            s = (s * 1103515245 + 12345) & 0xFFFFFFFF
            words[i] = w ^ (s >> 16)
        self.state = s
        return struct.pack("<%dH" % len(words), *words)


def chunk(n, body):
    return struct.pack("<II", sized(n), len(body)) + body


def array1(fmt, items):
    """Form 1: u32 1, u32 count, then each item packed with fmt (one element)."""
    body = b"".join(struct.pack("<" + fmt, *(item if isinstance(item, tuple) else (item,)))
                    for item in items)
    return struct.pack("<II", 1, len(items)) + body


def grain(x, y):
    v = math.sin(x * 0.61 + math.sin(y * 0.37) * 2.0) * math.cos(y * 0.53 + x * 0.11)
    return 0.5 + 0.5 * v


def main():
    out = sys.argv[1]
    views = [(0.0, 0.0, 1.0), (0.5, 0.0, math.sqrt(0.75)), (0.0, 0.5, math.sqrt(0.75))]
    ring_pairs = [1, 0, 2, 1, 1, 2, 2, 3]  # (ring, azimuth index): P 4, G 2
    azimuths = [0.0, 45.0, 90.0, 135.0]
    polar = [30.0, 60.0]
    light_count = 8
    cal = struct.pack("<II", CAL_MARKER, 11)
    cal += array1("3f", views)
    cal += struct.pack("<3f", 1.0 / 65000, 1.0 / 65000, 0.0)
    cal += array1("HBB", [(65000, v, 0) for v in range(len(views))]) + array1("i", [])
    cal += struct.pack("<I", 2)
    cal += array1("HBB", [(65000, l, 0) for l in range(light_count)]) + array1("i", [])
    cal += struct.pack("<f", 0.0)
    cal += struct.pack("<I", 2) + array1("i", ring_pairs) + array1("f", polar)
    cal += array1("f", azimuths)

    stream = Stream()
    data = struct.pack("<II", MARKER, 1) + chunk(1, cal)
    key = b"leather"
    data += chunk(2, key)
    stream.state = key_hash(key + bytes([KEY_MARKER]))

    indices = bytes(min(255, int(grain(x, y) * 255)) for y in range(SIZE) for x in range(SIZE))
    shots = struct.pack("<I", light_count)
    for light in range(light_count):
        q, r = divmod(light, len(ring_pairs) // 2)
        ring = ring_pairs[2 * r]
        elevation_cos = math.cos(math.radians(polar[ring - 1]))
        shots += struct.pack("<IIII", 2, 0, 0, len(views))
        for view in range(len(views)):
            shade = 0.15 + 0.85 * elevation_cos * (1.0 - 0.1 * view)
            palette = []
            for i in range(256):
                t = i / 255.0
                palette += [shade * (0.30 + 0.25 * t), shade * (0.17 + 0.15 * t),
                            shade * (0.08 + 0.08 * t)]
            image = struct.pack("<IIIB", 2, SIZE, SIZE, 1)
            image += stream.scramble(struct.pack("<768f", *palette)) + indices
            shots += image
    data += chunk(6, shots)

    heights = [grain(x, y) * 0.02 for y in range(SIZE) for x in range(SIZE)]
    data += struct.pack("<III", 7, SIZE, SIZE) + struct.pack("<%df" % len(heights), *heights)
    data += chunk(0x1C, struct.pack("<ii16x", 20200101, 20201231))

    settings = [0] * 30
    floats = {0: 1.0, 2: 0.3, 3: 0.5, 4: 1.0, 12: 1.0, 13: 0.5, 17: 400.0, 18: 1.0, 22: 1.0,
              25: 1.0, 29: 0.5}
    words = b""
    for i in range(30):
        if i in floats:
            words += struct.pack("<f", floats[i])
        else:
            words += struct.pack("<i", 1 if i == 16 else settings[i])
    data += chunk(12, words) + struct.pack("<I", 0)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
