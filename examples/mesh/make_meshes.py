#!/usr/bin/env python3
"""Writes the example kvmesh proxy meshes of this folder with Python's struct and zlib only.
Run from this folder: python3 make_meshes.py

proxy.kvmesh: two frames. Frame 0 holds a mesh voxel (a unit cube as 12 triangles with
normals, face information, an object id, a set table, set names and a user attribute), a
preview voxel with the file's name tables, a hair voxel (three strands), a particle voxel, a
hidden mesh voxel and a particle voxel of 10,000 dust points; frame 1 the cube moved by 2 along x with per-vertex
velocities and two transform keys. Payloads above 16 bytes are zlib streams with a length
prefix, smaller ones raw, as the kvmesh writer stores them.

levels.kvmesh: one voxel, an 8 x 8 grid encoded in 4 levels by midpoint splitting (128 to
8192 triangles), with normals, face information, a map channel and the size channel.

cube.obj and cube_moved.obj: a cube of six quads with texture coordinates and two materials,
and the same cube moved by 2 along x (a second frame for kova mesh convert).

cube.kvmesh: the unit cube as 12 triangles whose quad diagonals are hidden, with map channel 0
on faces of its own (each quad the unit square), for kova mesh polygons and kova mesh subdivide.

hexagon.kvmesh: voxel 0 a hexagon as a fan of four triangles around vertex 0, inner edges
hidden, with a polygon start list naming vertex 3; voxel 1 a broken mesh whose second triangle
indexes vertex 8 of 8."""
import struct
import zlib

PER_VERTEX, INDEX_LIST, WHOLE_OBJECT, PER_FACE, COMPRESSED = 0x1, 0x2, 0x4, 0x8, 0x10
MESH, PREVIEW, HAIR, PARTICLES, HIDDEN = 0x1, 0x2, 0x4, 0x10, 0x80000000


def channel(cid, element_size, data, related=0, flags=0):
    assert len(data) % element_size == 0
    return {"id": cid, "related": related, "flags": flags, "size": element_size,
            "count": len(data) // element_size, "data": data}


def points(cid, xyz, related=0, flags=PER_VERTEX):
    return channel(cid, 12, struct.pack("<%df" % len(xyz), *xyz), related, flags)


def ints(cid, values, element_size, related=0, flags=INDEX_LIST):
    return channel(cid, element_size, struct.pack("<%di" % len(values), *values), related, flags)


def text(cid, s):
    return channel(cid, len(s) + 1, s.encode() + b"\0", 0, WHOLE_OBJECT)


def name_tables(map_names, data_names, id_names):
    """Channel 8: counted lists of length-prefixed names for kinds 0, 1 and (present) 2."""
    out = b""
    for names in (map_names, data_names):
        out += struct.pack("<I", len(names))
        for n in names:
            out += struct.pack("<I", len(n)) + n.encode()
    out += struct.pack("<II", 1, len(id_names))
    for n in id_names:
        out += struct.pack("<I", len(n)) + n.encode()
    return channel(8, len(out), out, 0, 0x20)


def set_table(cid, voxel_vertices, voxel_elements, sets):
    """Channels 12, 36, 37: totals, voxel counts, then (id, name, counts, ranges) per set."""
    body = b""
    for sid, name, vertices, elements, first, end in sets:
        body += struct.pack("<iI", sid, len(name)) + name.encode()
        body += struct.pack("<6i", vertices, elements, first, end, sid, sid + 1)
    head = struct.pack("<6I", sum(s[2] for s in sets), sum(s[3] for s in sets), voxel_vertices,
                       voxel_elements, 0, len(sets))
    data = head + body
    return channel(cid, len(data), data, 0, WHOLE_OBJECT)


def set_names(entries):
    """Channel 54: per set, its list of names."""
    out = struct.pack("<II", 1, len(entries))
    for names in entries:
        out += struct.pack("<III", 1, 1, len(names))
        for n in names:
            out += struct.pack("<I", len(n)) + n.encode()
    return channel(54, 1, out, 0, WHOLE_OBJECT)


def checksum(c, flags):
    total = c["id"] + c["related"] + flags + c["size"] + c["count"]
    data = c["data"]
    words = len(data) // 4
    total += sum(struct.unpack("<%dI" % words, data[:words * 4]))
    total += sum(data[words * 4:])
    return total & 0xFFFFFFFF


def voxel_block(channels):
    out = [struct.pack("<I", len(channels))]
    payloads = []
    sums = []
    for c in channels:
        flags = c["flags"] | (COMPRESSED if len(c["data"]) > 16 else 0)
        out.append(struct.pack("<IIHHI", c["size"], c["count"], c["id"], c["related"], flags))
        if flags & COMPRESSED:
            packed = zlib.compress(c["data"])
            payloads.append(struct.pack("<I", len(packed)) + packed)
        else:
            payloads.append(c["data"])
        sums.append(checksum(c, flags))
    return b"".join(out + payloads + [struct.pack("<%dI" % len(sums), *sums)])


def box_of(xyz):
    if not xyz:
        return (1e20,) * 3, (-1e20,) * 3
    return (tuple(min(xyz[k::3]) for k in range(3)), tuple(max(xyz[k::3]) for k in range(3)))


def write_kvmesh(path, frames):
    """frames: lists of (flags, box points, channels)."""
    body = bytearray(b"kvmesh\0" + struct.pack("<I", 4096) + struct.pack("<Q", 0))
    table = bytearray()
    for frame in frames:
        table += struct.pack("<I", len(frame))
        for flags, xyz, channels in frame:
            offset = len(body)
            body += voxel_block(channels)
            lo, hi = box_of(xyz)
            table += struct.pack("<Q3f3fI", offset, *lo, *hi, flags)
    table += struct.pack("<I", 0)
    body[11:19] = struct.pack("<Q", len(body))
    with open(path, "wb") as f:
        f.write(body + table)


CUBE = [0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1]
# Six quads, each as (a, b, c) and (a, c, d): the diagonal a-c is the hidden edge.
QUADS = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (1, 2, 6, 5), (2, 3, 7, 6), (3, 0, 4, 7)]


def cube_triangles():
    tris, info = [], []
    for q, (a, b, c, d) in enumerate(QUADS):
        tris += [a, b, c, a, c, d]
        info += [0, 0b011, q, 0, 0b110, q]  # unused word, visible edges, material id
    return tris, info


def cube_channels(xyz, velocities=None, keys=None):
    tris, info = cube_triangles()
    centre = [sum(xyz[k::3]) / 8 for k in range(3)]
    normals = []
    for i in range(8):
        n = [xyz[3 * i + k] - centre[k] for k in range(3)]
        length = sum(v * v for v in n) ** 0.5
        normals += [v / length for v in n]
    channels = [points(0, xyz, 1), ints(1, tris, 12), points(4, normals, 1),
                ints(6, info, 12, 0, PER_FACE), ints(9, [7], 4, 0, WHOLE_OBJECT),
                set_table(12, 8, 12, [(0, "/root/cube", 8, 12, 0, 12)]),
                text(13, "kind=cube"), set_names([["/materials/red", "/materials/blue"]])]
    if velocities:
        channels.append(points(7, velocities, 1))
    if keys:
        data = b""
        for tx in keys:
            data += struct.pack("<9f", 1, 0, 0, 0, 1, 0, 0, 0, 1) + b"\0" * 4
            data += struct.pack("<3d", tx, 0, 0)
        channels.append(channel(47, 64, data, 0, WHOLE_OBJECT))
    return channels


def write_cube_obj(path, dx):
    """A cube of 6 quads with texture coordinates and two materials, moved by dx along x."""
    lines = ["# a unit cube of six quads, written by make_meshes.py", "o cube"]
    for i in range(8):
        lines.append("v %g %g %g" % (CUBE[3 * i] + dx, CUBE[3 * i + 1], CUBE[3 * i + 2]))
    for u, v in ((0, 0), (1, 0), (1, 1), (0, 1)):
        lines.append("vt %g %g" % (u, v))
    for q, (a, b, c, d) in enumerate(QUADS):
        if q in (0, 3):
            lines.append("usemtl %s" % ("red" if q == 0 else "blue"))
        lines.append("f %d/1 %d/2 %d/3 %d/4" % (a + 1, b + 1, c + 1, d + 1))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def split_levels(vertices, faces, levels):
    """Levels by midpoint splitting: children 4t .. 4t + 3 are (a, ab, ca), (ab, b, bc),
    (ca, bc, c), (ab, bc, ca); each level's vertices extend the level above's."""
    verts = [list(v) for v in vertices]
    counts, all_faces = [len(verts)], [faces]
    for _ in range(1, levels):
        mids, nxt = {}, []

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in mids:
                verts.append([(verts[a][k] + verts[b][k]) * 0.5 for k in range(3)])
                mids[key] = len(verts) - 1
            return mids[key]
        for a, b, c in all_faces[-1]:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            nxt += [(a, ab, ca), (ab, b, bc), (ca, bc, c), (ab, bc, ca)]
        all_faces.append(nxt)
        counts.append(len(verts))
    return verts, counts, all_faces


def level_channels(size, levels):
    """A size x size grid (a gentle wave in z) encoded in levels, with normals, face
    information, one map channel and the size channel 30000."""
    base = [(i, j, 0.0) for j in range(size + 1) for i in range(size + 1)]
    faces = []
    for j in range(size):
        for i in range(size):
            a = j * (size + 1) + i
            faces += [(a, a + 1, a + size + 2), (a, a + size + 2, a + size + 1)]
    verts, counts, all_faces = split_levels(base, faces, levels)
    import math
    for v in verts:
        v[2] = 0.3 * math.sin(v[0] * 0.8) * math.cos(v[1] * 0.6)
    flat = lambda pts: [x for p in pts for x in p]
    tri = lambda fs: [i for f in fs for i in f]
    info = lambda n, k: [w for t in range(n) for w in (0, 7, k)]
    normals = [(0.0, 0.0, 1.0)] * len(verts)
    uvs = [(v[0] / size, v[1] / size, 0.0) for v in verts]
    ch = [points(0, flat(verts[:counts[0]]), 1, PER_VERTEX | (levels << 26)),
          ints(1, tri(all_faces[0]), 12), points(4, flat(normals[:counts[0]]), 5),
          ints(5, tri(all_faces[0]), 12), ints(6, info(len(all_faces[0]), 0), 12, 0, PER_FACE),
          points(1000, flat(uvs), 2000), ints(2000, tri(all_faces[0]), 12),
          channel(30000, 4, struct.pack("<%df" % counts[0], *([1.0] * counts[0])))]
    for k in range(1, levels):
        ch += [points(30000 + k, flat(verts[:counts[k]]), 30064 + k),
               ints(30064 + k, tri(all_faces[k]), 12),
               points(30128 + k, flat(normals[:counts[k]]), 30192 + k),
               ints(30192 + k, tri(all_faces[k]), 12),
               ints(30256 + k, info(len(all_faces[k]), k), 12, 0, PER_FACE),
               ints(30640 + k, tri(all_faces[k]), 12)]
    return verts[:counts[0]], ch


def write_polygon_examples():
    tris, info = cube_triangles()
    uv = [0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0]
    uv_faces = [0, 1, 2, 0, 2, 3] * 6
    cube = [points(0, CUBE, 1), ints(1, tris, 12), ints(6, info, 12, 0, PER_FACE),
            points(1000, uv, 2000), ints(2000, uv_faces, 12)]
    write_kvmesh("cube.kvmesh", [[(MESH, CUBE, cube)]])

    corners = [(1, 0), (0.5, 0.866025), (-0.5, 0.866025), (-1, 0), (-0.5, -0.866025),
               (0.5, -0.866025)]
    hexagon = [v for x, z in corners for v in (x, 0, z)]
    fan = [0, 1, 2, 0, 2, 3, 0, 3, 4, 0, 4, 5]
    # Visible edges per triangle: bit e for the edge from corner e to corner e + 1.
    fan_info = [0, 0b011, 0, 0, 0b010, 0, 0, 0b010, 0, 0, 0b110, 0]
    hexagon_voxel = [points(0, hexagon, 1), ints(1, fan, 12), ints(6, fan_info, 12, 0, PER_FACE),
                     ints(44, [3], 4)]
    broken = [points(0, CUBE, 1), ints(1, [0, 1, 2, 0, 2, 8], 12)]
    write_kvmesh("hexagon.kvmesh", [[(MESH, hexagon, hexagon_voxel), (MESH, CUBE, broken)]])


def main():
    moved = [v + (2.0 if k % 3 == 0 else 0.0) for k, v in enumerate(CUBE)]
    preview_xyz = [0, 0, 0, 1, 0, 0, 1, 1, 1]
    hair_xyz = [0, 0, 1, 0, 0, 1.5, 1, 0, 1, 1, 0, 1.5, 1, 0, 2, 0.5, 1, 1, 0.5, 1, 1.6]
    particles = [0.25, 0.25, 2, 0.75, 0.25, 2, 0.5, 0.75, 2.25]
    # 10,000 dust particles in a slab above the cube, from a fixed linear congruential sequence.
    dust, x = [], 12345
    for _ in range(30000):
        x = (x * 1103515245 + 12345) % 2 ** 31
        dust.append(x / 2 ** 31)
    dust = [v if k % 3 < 2 else 2.0 + 0.25 * v for k, v in enumerate(dust)]
    frame0 = [
        (MESH, CUBE, cube_channels(CUBE)),
        (PREVIEW, preview_xyz, [points(0, preview_xyz, 1), ints(1, [0, 1, 2], 12),
                                name_tables(["uv", "lightmap"], ["weights"],
                                            ["/root/cube", "/root/hair", "/root/dust"]),
                                ints(45, [3], 4, 0, WHOLE_OBJECT)]),
        (HAIR, hair_xyz, [points(14, hair_xyz, 15), ints(15, [2, 3, 2], 4)]),
        (PARTICLES, particles, [points(30, particles, 0, 0x2000)]),
        (MESH | HIDDEN, [5, 5, 5, 6, 6, 6], [points(0, [5, 5, 5, 6, 6, 6, 5, 6, 5], 1),
                                              ints(1, [0, 1, 2], 12)]),
        (PARTICLES, dust, [points(30, dust, 0, 0x2000)]),
    ]
    frame1 = [(MESH, moved, cube_channels(moved, [0.5, 0, 0] * 8, [0.0, 1.0]))]
    write_kvmesh("proxy.kvmesh", [frame0, frame1])
    base, channels = level_channels(8, 4)
    write_kvmesh("levels.kvmesh", [[(MESH, [x for p in base for x in p], channels)]])
    write_cube_obj("cube.obj", 0.0)
    write_cube_obj("cube_moved.obj", 2.0)
    write_polygon_examples()


if __name__ == "__main__":
    main()
