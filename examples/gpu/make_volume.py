#!/usr/bin/env python3
"""Writes the textures of march.ps: a smoke ball as N x N x N A16B16G16R16 texels (smoke.raw:
the density in red and blue) and a transmittance table as W x 2 A32B32G32R32F texels
(table.raw: alpha exp(-0.15 i / W), the colour channels 1).

    make_volume.py FOLDER [N] [W]
"""
import math
import os
import struct
import sys


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    w = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    os.makedirs(folder, exist_ok=True)
    texel = struct.Struct("<4H")
    c = (n - 1) / 2.0
    with open(os.path.join(folder, "smoke.raw"), "wb") as f:
        for z in range(n):
            row = bytearray()
            for y in range(n):
                for x in range(n):
                    r = math.sqrt((x - c) ** 2 + (y - c) ** 2 + (z - c) ** 2) / (n / 2.0)
                    # A soft ball with a little swirl.
                    d = max(0.0, 1.0 - r) ** 1.5 * (0.8 + 0.2 * math.sin(x * 0.7 + z * 0.4))
                    v = max(0, min(65535, int(round(d * 65535))))
                    row += texel.pack(v, 0, v, 65535)
            f.write(row)
    step = struct.Struct("<4f")
    with open(os.path.join(folder, "table.raw"), "wb") as f:
        for _ in range(2):
            for i in range(w):
                f.write(step.pack(1.0, 1.0, 1.0, math.exp(-0.15 * i / w)))


if __name__ == "__main__":
    main()
