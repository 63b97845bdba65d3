#!/usr/bin/env python3
"""Writes the example files of the curve and gradient editors, field by field.

ramp.dgm: a spline-mode curve (an opacity ramp over temperatures 300 to 1500 K) with its
points block and its spline chunk; fire.grd: a fire gradient from black through red and
orange to pale yellow.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def spline_record(values, flags):
    """A spline of keys at parameters 0, 1, ...: count, flags, then a, b, c, v per key, with
    the monotone Hermite coefficients the editor would compute."""
    n = len(values)

    def tangent(i):
        if i == 0:
            return values[1] - values[0]
        if i == n - 1:
            return values[n - 1] - values[n - 2]
        p, q = values[i] - values[i - 1], values[i + 1] - values[i]
        if (p > 0) != (q > 0):
            return 0.0
        return min(p, q) if q > 0 else max(p, q)

    m = [tangent(i) for i in range(n)]
    out = struct.pack("<ii", n, flags)
    for i in range(n):
        if i == n - 1:
            d, nxt = values[n - 1] - values[n - 2], m[i]
        else:
            d, nxt = values[i + 1] - values[i], m[i + 1]
        c = m[i]
        b = 3 * (d - c) - (nxt - c)
        a = c + nxt - 2 * d
        out += struct.pack("<ffff", a, b, c, values[i])
    return out


def ramp_dgm():
    # Values: temperature -> opacity; the view x [300, 1500], y [0, 1].
    points = [(300.0, 0.0), (600.0, 0.05), (900.0, 0.35), (1200.0, 0.8), (1500.0, 1.0)]
    x0, xe, y0, ye = 300.0, 1200.0, 0.0, 1.0
    nx = [(x - x0) / xe for x, _ in points]
    ny = [(y - y0) / ye for _, y in points]
    style = 0x200 | 0x100  # spline mode, y limited to [-0.1, 1.1]
    out = struct.pack("<ii", 56320, len(points))
    for x, y in zip(nx, ny):
        out += struct.pack("<ffi", x, y, 0)
    out += struct.pack("<ff", xe, ye) + struct.pack("<ff", x0, y0) + struct.pack("<H", style)
    out += struct.pack("<ffff", 1.0, 1.0, 0.0625, 0.25)
    chunk = spline_record(nx, 2) + spline_record(ny, 0)
    out += struct.pack("<ii", 1, len(chunk)) + chunk
    out += struct.pack("<i", 0)
    return out


def fire_grd():
    keys = [
        (0.0, 0.0, 0.0, 0.0),
        (0.3, 0.7, 0.05, 0.0),
        (0.55, 1.0, 0.45, 0.0),
        (0.8, 1.0, 0.85, 0.2),
        (1.0, 1.0, 1.0, 0.85),
    ]
    out = struct.pack("<ii", 40192, len(keys))
    for k in keys:
        out += struct.pack("<ffff", *k)
    out += struct.pack("<ff", 1.0, 0.0)  # extent, origin
    out += struct.pack("<i", 0)
    return out


if __name__ == "__main__":
    with open(os.path.join(HERE, "ramp.dgm"), "wb") as f:
        f.write(ramp_dgm())
    with open(os.path.join(HERE, "fire.grd"), "wb") as f:
        f.write(fire_grd())
