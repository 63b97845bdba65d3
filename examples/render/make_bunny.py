#!/usr/bin/env python3
"""Writes bunny.obj: a small rabbit-like shape (body, head, two ears, a tail) of UV spheres,
made here so that the render examples do not depend on the system's own writers."""
import math
import os


def ellipsoid(centre, radii, rings=12, segments=18):
    verts, faces = [], []
    for i in range(rings + 1):
        theta = math.pi * i / rings
        for j in range(segments):
            phi = 2 * math.pi * j / segments
            verts.append((centre[0] + radii[0] * math.sin(theta) * math.cos(phi),
                          centre[1] + radii[1] * math.cos(theta),
                          centre[2] + radii[2] * math.sin(theta) * math.sin(phi)))
    for i in range(rings):
        for j in range(segments):
            a = i * segments + j
            b = i * segments + (j + 1) % segments
            c = a + segments
            d = b + segments
            faces.append((a, c, d, b))
    return verts, faces


parts = [
    ((0.0, 0.0, 0.0), (1.0, 0.8, 0.75)),     # body
    ((0.9, 0.6, 0.0), (0.5, 0.45, 0.45)),    # head
    ((1.0, 1.3, 0.18), (0.12, 0.5, 0.08)),   # ears
    ((1.0, 1.3, -0.18), (0.12, 0.5, 0.08)),
    ((-1.0, 0.1, 0.0), (0.22, 0.22, 0.22)),  # tail
]
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "bunny.obj"), "w") as out:
    out.write("# a rabbit of spheres, written by make_bunny.py\n")
    base = 1
    for centre, radii in parts:
        verts, faces = ellipsoid(centre, radii)
        for v in verts:
            out.write("v %.5f %.5f %.5f\n" % v)
        for f in faces:
            out.write("f " + " ".join(str(base + k) for k in f) + "\n")
        base += len(verts)
