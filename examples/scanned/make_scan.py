#!/usr/bin/env python3
"""Writes a small kvscan file from the layout: a leather-like palette scan.

    examples/scanned/make_scan.py OUT.kvscan

Calibration version 11 with three views and a light rig of 2 rings x 4 azimuths (8 lights)
with blend tables over the direction cells (the two nearest lights or views of each cell),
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


def nearest_table(directions):
    """Per direction cell (azimuth index + 1024 x elevation index, steps of pi/512): the two
    nearest directions, weighted by closeness (u16 weights summing to 65000); entries then
    cellStart."""
    entries, starts = [], []
    for e_index in range(256):
        e = (e_index + 0.5) * math.pi / 512
        ce, se = math.cos(e), math.sin(e)
        for a_index in range(1024):
            f = a_index * math.pi / 512
            d = (math.cos(f) * ce, math.sin(f) * ce, se)
            starts.append(len(entries))
            near = sorted(((1.0 - (d[0] * v[0] + d[1] * v[1] + d[2] * v[2]) + 1e-6, i)
                           for i, v in enumerate(directions)))[:2]
            if len(near) == 1:
                entries.append((65000, near[0][1], 0))
                continue
            (da, ia), (db, ib) = near
            wa = int(65000 * db / (da + db))
            entries.append((wa, ia, 0))
            entries.append((65000 - wa, ib, 0))
    return entries, starts


def rig_lights(ring_pairs, azimuths, polar, steps, count):
    """The light directions the reader synthesises from the rig description."""
    pairs = len(ring_pairs) // 2
    lights = []
    for light in range(count):
        q, r = divmod(light, pairs)
        ring, a = ring_pairs[2 * r], ring_pairs[2 * r + 1]
        phi = math.radians(360.0 / steps * q + azimuths[a])
        t = math.cos(math.radians(polar[abs(ring) - 1]))
        s = math.sqrt(1 - t * t)
        lights.append((math.cos(phi) * s, math.sin(phi) * s, t))
    return lights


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
    lights = rig_lights(ring_pairs, azimuths, polar, 2, light_count)
    cal = struct.pack("<II", CAL_MARKER, 11)
    cal += array1("3f", views)
    cal += struct.pack("<3f", 1.0 / 65000, 1.0 / 65000, 0.0)
    view_entries, view_starts = nearest_table(views)
    cal += array1("HBB", view_entries) + array1("i", view_starts)
    cal += struct.pack("<I", 2)
    light_entries, light_starts = nearest_table(lights)
    cal += array1("HBB", light_entries) + array1("i", light_starts)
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
        lx, ly, lz = lights[light]
        shots += struct.pack("<IIII", 2, 0, 0, len(views))
        for view in range(len(views)):
            # Lambert with a little sheen towards the mirror direction of the view.
            vx, vy, vz = views[view]
            hx, hy, hz = lx + vx, ly + vy, lz + vz
            sheen = (hz / math.sqrt(hx * hx + hy * hy + hz * hz)) ** 8
            shade = 0.1 + 0.8 * lz + 0.3 * sheen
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
