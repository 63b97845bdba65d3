#!/usr/bin/env bash
# kova texture info: the buffer factory's line for each file; the content decides, not the
# name; a missing file gets the in-memory 8-bit buffer.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/images"
cp texture.tif "$tmp/test.bmp"
expect_fail -s 1 "$kova" texture info swatch.tga swatch_mip.exr texture.tif "$tmp/test.bmp" "$tmp/none.png"
expect_match err "^kova texture: $tmp/none.png: \[LoadImageFile\] 1: Failed to open file: no such file"
listing=$out
# The loaded image: size, windows, range, levels and the result.
[ "$(sed -n '/for swatch.tga/,/result/p' <<<"$listing")" = "Create bitmap buffer for swatch.tga: MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32
  size: 96 x 48
  windows: display 0 0 96 48, data 0 0 96 48, useWindows 0
  range: 0 0 0 1 .. 0.984313786 0.984313786 0.984313786 1
  levels: 8
  opaque: 1
  grey: 0
  reduced: MipMapBmpBuf<RGB24Bmp>, 13824 bytes
  result: No error" ] || fail "unexpected swatch.tga: $listing"
[ "$(grep '^Create' <<<"$listing")" = "Create bitmap buffer for swatch.tga: MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32
Create bitmap buffer for swatch_mip.exr: MipMapEXRBuf<HalfBmp> for mipmap=EXR pixelformat=Half
Create bitmap buffer for texture.tif: MipMapTIFBuf<RGB24Bmp> for mipmap=Tiff pixelformat=RGB24
Create bitmap buffer for $tmp/test.bmp: MipMapTIFBuf<RGB24Bmp> for mipmap=Tiff pixelformat=RGB24
Create bitmap buffer for $tmp/none.png: MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32" ] ||
    fail "unexpected buffers: $listing"
# The checks on the bundled grey, colour and translucent images.
expect "$kova" texture info grey.png colour.png translucent.png
[ "$(grep -E '^  (opaque|grey|reduced):' <<<"$out")" = "  opaque: 1
  grey: 1
  reduced: MipMapBmpBuf<MonoU8Bmp>, 512 bytes
  opaque: 1
  grey: 0
  reduced: none
  opaque: 0
  grey: 0
  reduced: none" ] || fail "unexpected checks: $out"
expect_fail "$kova" texture info
# Tiled files: their tile grids per level; reading every texel with the default budget loads
# each tile once, a budget below one row of tiles loads some again.
expect "$kova" texture info texture.tif
[ "$(sed -n '/^  tiles:/,$p' <<<"$out")" = "  tiles: 16 x 16
  level 0: 40 x 24, 3 x 2 tiles
  level 1: 20 x 12, 2 x 1 tiles
  level 2: 10 x 6, 1 x 1 tiles
  level 3: 5 x 3, 1 x 1 tiles
  level 4: 2 x 1, 1 x 1 tiles
  level 5: 1 x 1, 1 x 1 tiles" ] || fail "unexpected tiles: $out"
for file in texture.tif swatch_mip.exr; do
    expect "$kova" texture info "$file" --read-all --threads 3
    grids=$(sed -n 's/^  level [0-9]*: .*, \([0-9]*\) x \([0-9]*\) tiles$/\1*\2/p' <<<"$out" | paste -sd+ | bc)
    expect_count out '^  cache:' 1
    expect_match out "^  cache: $grids tiles loaded, 0 unloaded, 0 loaded again, [0-9]\{1,\} bytes resident$"
done
expect "$kova" texture info texture.tif --read-all --cache-kb 2
again=$(sed -n 's/^  cache: .* \([0-9]*\) loaded again.*/\1/p' <<<"$out")
[ "${again:-0}" -gt 0 ] || fail "a small budget loads no tile again: $out"
echo "kova texture info test passed"
