#!/usr/bin/env bash
# kova image with OpenEXR: tiling and levels in info, float output that reads back exactly,
# and the loader's error text for a damaged file.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
data=$(cd "$(dirname "$0")/../../../core/image/testdata" && pwd)

expect "$kova" image info "$data/mip_rgb8.exr"
expect_match out 'by extension OpenEXR, by content OpenEXR'
expect_match out 'tiling: 4 x 4 tiles, 4 levels, level sizes rounded down'
expect_match out 'level 0: 13 x 7, 4 x 2 tiles'
expect_match out 'level 3: 1 x 1, 1 x 1 tiles'
expect_match out 'channels: 3'

# PNG -> EXR -> EXR writes the same file; EXR -> PNG gives back the PNG's picture.
expect "$kova" image convert "$data/rgb8.png" "$tmp/a.exr"
expect_match out 'float RGBA'
expect "$kova" image convert "$tmp/a.exr" "$tmp/b.exr"
cmp "$tmp/a.exr" "$tmp/b.exr"
expect "$kova" image info "$tmp/a.exr"
expect_match out 'tiling: none'
expect "$kova" image convert "$tmp/a.exr" "$tmp/a.png"
expect "$kova" image convert "$data/rgb8.png" "$tmp/ref.png"
cmp "$tmp/a.png" "$tmp/ref.png"

head -c 300 "$tmp/a.exr" >"$tmp/cut.exr"
expect_fail "$kova" image info "$tmp/cut.exr"
expect_match err '\[LoadEXRFile\] 2: OpenEXR error: '
echo "kova image OpenEXR test passed"
