#!/usr/bin/env python3
"""Writes the liquid mesher's demonstration grids as raw little-endian float32 (x fastest):
sphere.raw, a sphere of radius 10 in 32^3 (values 10 - distance, level 0), and drops.raw, two
drops merging in 48 x 32 x 32 (a metaball field, level 0.5).

    make_grids.py OUT_DIR
"""
import math
import os
import struct
import sys


def write(path, nx, ny, nz, f):
    with open(path, "wb") as out:
        for z in range(nz):
            row = []
            for y in range(ny):
                for x in range(nx):
                    row.append(f(x, y, z))
            out.write(struct.pack("<%df" % len(row), *row))


def sphere(x, y, z):
    return 10.0 - math.sqrt((x - 15.5) ** 2 + (y - 15.5) ** 2 + (z - 15.5) ** 2)


def drops(x, y, z):
    a = 25.0 / (1.0 + (x - 16.0) ** 2 + (y - 16.0) ** 2 + (z - 15.0) ** 2)
    b = 16.0 / (1.0 + (x - 31.0) ** 2 + (y - 15.0) ** 2 + (z - 17.0) ** 2)
    return a + b


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "sphere.raw"), 32, 32, 32, sphere)
    write(os.path.join(out, "drops.raw"), 48, 32, 32, drops)


if __name__ == "__main__":
    main()
