#!/usr/bin/env python3
"""Writes preview_sphere.json, the grid of kova fluid preview's example: a 24^3 smoke sphere
(density 1 at the centre, falling off to 0 at radius 11 cells) whose temperature rises from
300 K at the bottom to 1800 K at the top, on a grid one object unit a cell centred on the
origin."""
import json
import math
import os

N = 24
C = (N - 1) / 2.0
smoke, temperature = [], []
for z in range(N):
    for y in range(N):
        for x in range(N):
            r = math.sqrt((x - C) ** 2 + (y - C) ** 2 + (z - C) ** 2)
            d = max(0.0, 1.0 - r / 11.0)
            smoke.append(round(d, 4))
            temperature.append(round(300.0 + 1500.0 * z / (N - 1), 2) if d > 0 else 0.0)
grid = {
    "size": [N, N, N],
    # object to grid: unit columns, offset C so that the object's origin is the centre cell
    "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1, C, C, C],
    "channels": {"smoke": smoke, "temperature": temperature},
}
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "preview_sphere.json"),
          "w") as f:
    json.dump(grid, f, separators=(",", ":"))
    f.write("\n")
