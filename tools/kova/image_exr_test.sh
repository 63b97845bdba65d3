#!/usr/bin/env bash
# kova image with OpenEXR: tiling and levels in info, float output that reads back exactly,
# and the loader's error text for a damaged file.
set -euo pipefail
kova=$1
data=$(cd "$(dirname "$0")/../../core/image/testdata" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

info=$("$kova" image info "$data/mip_rgb8.exr")
grep -q 'by extension OpenEXR, by content OpenEXR' <<<"$info"
grep -q 'tiling: 4 x 4 tiles, 4 levels, level sizes rounded down' <<<"$info"
grep -q 'level 0: 13 x 7, 4 x 2 tiles' <<<"$info"
grep -q 'level 3: 1 x 1, 1 x 1 tiles' <<<"$info"
grep -q 'channels: 3' <<<"$info"

# PNG -> EXR -> EXR writes the same file; EXR -> PNG gives back the PNG's picture.
"$kova" image convert "$data/rgb8.png" "$out/a.exr" | grep -q 'float RGBA'
"$kova" image convert "$out/a.exr" "$out/b.exr" >/dev/null
cmp "$out/a.exr" "$out/b.exr"
"$kova" image info "$out/a.exr" | grep -q 'tiling: none'
"$kova" image convert "$out/a.exr" "$out/a.png" >/dev/null
"$kova" image convert "$data/rgb8.png" "$out/ref.png" >/dev/null
cmp "$out/a.png" "$out/ref.png"

head -c 300 "$out/a.exr" >"$out/cut.exr"
if "$kova" image info "$out/cut.exr" >/dev/null 2>"$out/err"; then
    echo "a cut EXR file was accepted" >&2
    exit 1
fi
grep -q '\[LoadEXRFile\] 2: OpenEXR error: ' "$out/err"
echo "kova image OpenEXR test passed"
