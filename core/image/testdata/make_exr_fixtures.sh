#!/usr/bin/env bash
# Makes the tiled, mip-mapped OpenEXR fixture of the EXR tile-loader tests with OpenImageIO's
# maketx (Debian's openimageio-tools), a writer independent of the loaders, from the 13x7 PNG
# fixture beside it: float samples, 4x4 tiles (13 and 7 are not multiples of 4, so every level
# has edge tiles), levels rounded down, box-filtered. maketx stores the image's SHA-1 in
# "oiio:SHA-1". Run from this folder; the result is committed, the tests do not need maketx.
set -euo pipefail
MAKETX=${MAKETX:-maketx}
"$MAKETX" --tile 4 4 -d float --wrap clamp --filter box rgb8.png -o mip_rgb8.exr
