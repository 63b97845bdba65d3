#!/usr/bin/env bash
# Makes the tiled, mip-mapped texture fixtures of the file-backed buffer tests with
# OpenImageIO's own tools (Debian's openimageio-tools), independent of this library's readers:
# a 64x64 RGBA picture, then maketx as a renderer's users run it.
# Run from this folder; the results are committed, the tests do not need the tools.
set -euo pipefail
# Corners of four colours and alphas, with a checker of 8-texel squares laid over them, so
# that neighbouring texels and tiles differ.
oiiotool --pattern "fill:topleft=0.9,0.1,0.1,1:topright=0.1,0.8,0.2,0.75:bottomleft=0.1,0.2,0.9,0.5:bottomright=0.8,0.8,0.1,0.25" 64x64 4 \
    --pattern "checker:width=8:height=8:color1=0.1,0.05,0.1,0:color2=0,0,0,0" 64x64 4 --add \
    -d uint8 -o maketx_in.png

maketx -d uint8 --tile 64 64 --wrap periodic maketx_in.png -o maketx_uint8.tif
maketx -d half --tile 64 64 maketx_in.png -o maketx_half.exr
