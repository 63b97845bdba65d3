#!/usr/bin/env python3
"""Writes studio.kvscene and meshes.kvscene: a small studio scene whose meshes are encoded
lists (plain hex, ZIPB and ZIPC payloads). Run from this folder: python3 make_studio.py"""
import base64
import math
import struct
import zlib

B41 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqrstuvwxyz"


def hex_text(data):
    return data.hex().upper()


def header(marker, data, stream):
    return marker + hex_text(struct.pack("<I", len(data))) + hex_text(struct.pack("<I", len(stream)))


def zipb(data):
    stream = zlib.compress(data, 9)
    out = []
    for i in range(0, len(stream), 2):
        unit = stream[i] | ((stream[i + 1] << 8) if i + 1 < len(stream) else 0)
        out += [B41[unit % 41], B41[unit // 41 % 41], B41[unit // 1681]]
    return header("ZIPB", data, stream) + "".join(out)


def zipc(data):
    stream = zlib.compress(data, 9)
    return header("ZIPC", data, stream) + base64.b64encode(stream).decode()


def vectors(vs):
    return b"".join(struct.pack("<3f", *v) for v in vs)


def ints(xs):
    return struct.pack("<%di" % len(xs), *xs)


def floats(xs):
    return struct.pack("<%df" % len(xs), *xs)


def transform_hex(m, offset):
    # Nine floats of the matrix, four bytes of padding, the offset as three doubles.
    return hex_text(struct.pack("<9f", *m) + b"\0" * 4 + struct.pack("<3d", *offset))


def box(size):
    sx, sy, sz = size
    verts = [(x * sx, y * sy, z * sz) for z in (-0.5, 0.5) for y in (-0.5, 0.5) for x in (-0.5, 0.5)]
    quads = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]
    faces = []
    for a, b, c, d in quads:
        faces += [a, b, c, a, c, d]
    return verts, faces


def sphere(rings, segments, radius):
    verts, normals, uvs = [], [], []
    for r in range(rings + 1):
        theta = math.pi * r / rings
        for s in range(segments + 1):
            phi = 2 * math.pi * s / segments
            n = (math.sin(theta) * math.cos(phi), math.sin(theta) * math.sin(phi), math.cos(theta))
            verts.append(tuple(radius * c for c in n))
            normals.append(n)
            uvs.append((s / segments, r / rings, 0.0))
    faces = []
    for r in range(rings):
        for s in range(segments):
            a = r * (segments + 1) + s
            b = a + segments + 1
            faces += [a, b, a + 1, a + 1, b, b + 1]
    return verts, normals, uvs, faces


def main():
    floor_v = [(-5, -5, 0), (5, -5, 0), (5, 5, 0), (-5, 5, 0)]
    floor_f = [0, 1, 2, 0, 2, 3]
    box_v, box_f = box((1.0, 1.0, 1.0))
    ball_v, ball_n, ball_uv, ball_f = sphere(12, 24, 0.6)
    edge_weights = [0.5] * 12

    meshes = f"""// Meshes of the studio scene, written by make_studio.py.
GeomStaticMesh floor_mesh {{
  vertices = ListVectorHex("{hex_text(vectors(floor_v))}");
  faces = ListIntHex("{hex_text(ints(floor_f))}");
}}

GeomStaticMesh box_mesh {{
  vertices = ListVectorHex("{zipb(vectors(box_v))}");
  faces = ListIntHex("{zipb(ints(box_f))}");
  edge_creases = ListFloatHex("{hex_text(floats(edge_weights))}");
}}

GeomStaticMesh ball_mesh {{
  vertices = ListVectorHex("{zipc(vectors(ball_v))}");
  normals = ListVectorHex("{zipc(vectors(ball_n))}");
  map_channels = List(List(0, ListVectorHex("{zipc(vectors(ball_uv))}"), ListIntHex("{zipc(ints(ball_f))}")));
  faces = ListIntHex("{zipc(ints(ball_f))}");
}}
"""
    identity = (1, 0, 0, 0, 1, 0, 0, 0, 1)
    scene = f"""// A small studio: a floor, a box and a ball under two lights and a camera that moves
// over three time keys. The meshes live in meshes.kvscene (written by make_studio.py).
#include "meshes.kvscene"

Node floor {{
  transform = TransformHex("{transform_hex(identity, (0, 0, 0))}");
  geometry = floor_mesh;
  material = concrete;
}}

Node box {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(-1.5, 0, 0.5));
  geometry = box_mesh;
  material = red_paint;
}}

Node ball {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(1.5, 0, 0.6));
  geometry = ball_mesh;
  material = chrome;
}}

Material concrete {{
  diffuse = Color(0.45, 0.43, 0.4);
  reflect = Color(0.05, 0.05, 0.05);
  reflect_glossiness = 0.3;
}}

Material red_paint {{
  diffuse = Color(0.7, 0.05, 0.04);
  reflect = concrete.reflect * 4;
  reflect_glossiness = 0.85;
}}

Material chrome {{
  diffuse = Color(0, 0, 0);
  reflect = Color(0.9, 0.9, 0.92);
  reflect_glossiness = 0.97;
}}

LightSphere key_light {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(3, -4, 6));
  color = Color(1, 0.95, 0.88);
  intensity = 40;
  radius = 0.5;
}}

LightSphere fill_light {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(-5, -2, 3));
  color = key_light.color * 0.8;
  intensity = key_light.intensity * 0.25;
  radius = key_light.radius * 2;
}}

RenderView camera {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 0, -1), Vector(0, 1, 0)), Vector(0, -8, 2));
  fov = 0.785398;
}}

#time 1
Node ball {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(1.5, 0, 1.6));
}}
RenderView camera {{
  transform = Transform(Matrix(Vector(0.7071, 0.7071, 0), Vector(0, 0, -1), Vector(-0.7071, 0.7071, 0)), Vector(5.66, -5.66, 2.5));
}}

#time 2
Node ball {{
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(1.5, 0, 0.6));
}}
RenderView camera {{
  transform = Transform(Matrix(Vector(0, 1, 0), Vector(0, 0, -1), Vector(-1, 0, 0)), Vector(8, 0, 3));
}}
LightSphere key_light {{
  intensity = 60;
}}
"""
    with open("meshes.kvscene", "w") as f:
        f.write(meshes)
    with open("studio.kvscene", "w") as f:
        f.write(scene)


main()
