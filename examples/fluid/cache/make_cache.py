#!/usr/bin/env python3
"""Writes smoke.block, a compressed grid block of a 16 x 12 x 8 smoke puff, and fire_0001.ixt to
fire_0003.ixt, a small smoke-and-fire cache of three native frames (file versions 3, 4 and 5).

Records: channel id (int32), payload length in 32-bit words (int32), payload. Grid channels are
channel streams holding one stored zone (marker 0xFC01, mode 0, int32 count, the floats, x
fastest); the packed colour channel (18) is an int64 byte count and a zlib stream of 0x00RRGGBB
words. Channels: 2 smoke, 4..6 velocity, 18 packed colour.

Native frame (all little-endian): the body "IXTA" and tagged records (1 channel mask, 2 the
grid transform, 3 grid size and the block, 4 frame number, 5 time step, 8 frame time, 7 a
particle record: data block, systems with 32 channel offsets and sub-records, 2 = the IDs as a
symbol stream of 32-bit raw fields), a tag 0 ending the body; the chunk list (a 4-byte marker,
chunks of id, size, payload, the id 9999999); the footer: data offset (int32 below version 4,
int64 from 4), the version and "IXTA2TRN".

Also smoke_0001.f3d and smoke_0002.f3d, two frames of the Field3D importer stand-in's dense
fixture format: "KVF3DFIX", int32 version 1, int32 nx, ny, nz, 12 float32 of the grid transform,
int32 channel count, per channel an int32 name length, the name, a uint8 flag and nx * ny * nz
float32 (x fastest). Channels: density, temperature, velocity(x), velocity(Y), velocity(Z); the
second frame adds fuel.

    python3 make_cache.py [OUT_DIR]
"""
import os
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


def grid_block(frame):
    """The compressed block of one frame: smoke, temperature, swirl velocity, packed colour."""
    cx, cy, cz = 7.5 + frame, 5.5, 3.5

    def blob(x, y, z):
        d2 = ((x - cx) / 4) ** 2 + ((y - cy) / 3.5) ** 2 + ((z - cz) / 2.5) ** 2
        return round(math.exp(-d2), 4)

    def temperature(x, y, z):
        return round(1500 * blob(x, y, z) ** 2, 2)

    def vx(x, y, z):
        return round(-(y - cy) * 0.2, 4)

    def vy(x, y, z):
        return round((x - cx) * 0.2, 4)

    def fire(x, y, z):
        t = blob(x, y, z)
        return (int(255 * t) << 16) | (int(160 * t * t) << 8) | int(40 * t)

    words = cells(fire)
    packed = zlib.compress(struct.pack("<%dI" % len(words), *words), 6)
    return b"".join([
        record(1, stored_stream(cells(temperature))),
        record(2, stored_stream(cells(blob))),
        record(4, stored_stream(cells(vx))),
        record(5, stored_stream(cells(vy))),
        record(6, stored_stream(cells(lambda x, y, z: 0.05))),
        record(18, struct.pack("<q", len(packed)) + packed),
    ])


def string(text):
    data = text.encode()
    return struct.pack("<i", len(data)) + data


def particles(frame):
    """A tag-7 record: the "Liquid" system, 24 particles on a ring, IDs shuffled."""
    count = 24
    positions = []
    for p in range(count):
        a = 2 * math.pi * p / count
        positions += [round(7.5 + frame + 4 * math.cos(a), 4), round(5.5 + 3 * math.sin(a), 4),
                      1.0]
    ids = [(p * 7) % count + 100 for p in range(count)]
    symbols = []
    previous = 0
    for i, v in enumerate(ids):
        delta = (v - previous) & 0xFFFFFFFFFFFFFFFF
        previous = v
        symbols += [delta & 0xFFFFFFFF, delta >> 32]
    # A raw symbol stream: width 32, base 0, then 32-bit fields (byte-aligned after 40 bits).
    stream = struct.pack("<Bi", 32, 0) + struct.pack("<%dI" % len(symbols), *symbols)
    offsets = [-1] * 32
    offsets[0] = 0
    out = struct.pack("<i", len(positions)) + struct.pack("<%df" % len(positions), *positions)
    out += struct.pack("<i", 1) + string("Liquid") + struct.pack("<i", count)
    out += struct.pack("<32i", *offsets)
    out += struct.pack("<ii", 2, len(stream)) + stream + struct.pack("<i", 0)
    return out


def native_frame(frame, version):
    block = grid_block(frame)
    body = b"IXTA"
    body += struct.pack("<ii", 1, (1 << 1) | (1 << 2) | (1 << 4) | (1 << 5) | (1 << 6) | (1 << 18))
    body += struct.pack("<i12f", 2, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0)
    body += struct.pack("<iiiii", 3, NX, NY, NZ, len(block) // 4) + block
    body += struct.pack("<ii", 4, frame)
    body += struct.pack("<if", 5, 1 / 24)
    body += struct.pack("<if", 8, frame / 24)
    body += struct.pack("<i", 7) + particles(frame)
    body += struct.pack("<i", 0)
    offset = len(body)
    size = "<q" if version >= 4 else "<i"

    def chunk(cid, payload):
        return struct.pack("<i", cid) + struct.pack(size, len(payload)) + payload

    chunks = b"CHNK" + chunk(1001, string("smoke and fire, frame %d" % frame))
    chunks += struct.pack("<i", 9999999)
    footer = struct.pack("<q" if version >= 4 else "<i", offset) + struct.pack("<i", version)
    return body + chunks + footer + b"IXTA2TRN"


def f3d_frame(frame):
    grow = 1.0 + 0.25 * (frame - 1)
    channels = [
        ("density", lambda x, y, z: round(min(1.0, smoke(x, y, z) * grow), 4)),
        ("temperature", lambda x, y, z: round(300.0 + 900.0 * smoke(x, y, z), 2)),
        ("velocity(x)", lambda x, y, z: round(-0.1 * (y - 5.5), 4)),
        ("velocity(Y)", lambda x, y, z: round(0.1 * (x - 7.5), 4)),
        ("velocity(Z)", lambda x, y, z: 0.2),
    ]
    if frame == 2:
        channels.append(("fuel", lambda x, y, z: round(0.5 * smoke(x, y, z), 4)))
    out = b"KVF3DFIX" + struct.pack("<iiii", 1, NX, NY, NZ)
    out += struct.pack("<12f", 0.5, 0, 0, 0, 0.5, 0, 0, 0, 0.5, 0, 0, 0)
    out += struct.pack("<i", len(channels))
    for name, f in channels:
        values = cells(f)
        out += struct.pack("<i", len(name)) + name.encode() + b"\0"
        out += struct.pack("<%df" % len(values), *values)
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for frame, version in ((1, 3), (2, 4), (3, 5)):
        with open(os.path.join(folder, "fire_%04d.ixt" % frame), "wb") as f:
            f.write(native_frame(frame, version))
    for frame in (1, 2):
        with open(os.path.join(folder, "smoke_%04d.f3d" % frame), "wb") as f:
            f.write(f3d_frame(frame))
    out = os.path.join(folder, "smoke.block")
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
