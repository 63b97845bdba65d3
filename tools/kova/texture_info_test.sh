#!/usr/bin/env bash
# kova texture info: the buffer factory's line for each file; the content decides, not the
# name; a missing file gets the in-memory 8-bit buffer.
set -euo pipefail
kova=$1
cd "$2/examples/images"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp texture.tif "$tmp/test.bmp"
set +e
out=$("$kova" texture info swatch.tga swatch_mip.exr texture.tif "$tmp/test.bmp" "$tmp/none.png" 2>"$tmp/err")
rc=$?
set -e
[ "$rc" = 1 ] || { echo "a file that fails to load: exit $rc" >&2; exit 1; }
grep -q "^kova texture: $tmp/none.png: \[LoadImageFile\] 1: Failed to open file: no such file" "$tmp/err"
# The loaded image: size, windows, range, levels and the result.
loaded=$(sed -n '/for swatch.tga/,/result/p' <<<"$out")
[ "$loaded" = "Create bitmap buffer for swatch.tga: MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32
  size: 96 x 48
  windows: display 0 0 96 48, data 0 0 96 48, useWindows 0
  range: 0 0 0 1 .. 0.984313786 0.984313786 0.984313786 1
  levels: 8
  opaque: 1
  grey: 0
  reduced: MipMapBmpBuf<RGB24Bmp>, 13824 bytes
  result: No error" ] || { echo "$loaded" >&2; exit 1; }
# The checks on the bundled grey, colour and translucent images.
checks=$("$kova" texture info grey.png colour.png translucent.png 2>/dev/null | grep -E '^  (opaque|grey|reduced):')
[ "$checks" = "  opaque: 1
  grey: 1
  reduced: MipMapBmpBuf<MonoU8Bmp>, 512 bytes
  opaque: 1
  grey: 0
  reduced: none
  opaque: 0
  grey: 0
  reduced: none" ] || { echo "$checks" >&2; exit 1; }
out=$(grep '^Create' <<<"$out")
expected="Create bitmap buffer for swatch.tga: MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32
Create bitmap buffer for swatch_mip.exr: MipMapEXRBuf<HalfBmp> for mipmap=EXR pixelformat=Half
Create bitmap buffer for texture.tif: MipMapTIFBuf<RGB24Bmp> for mipmap=Tiff pixelformat=RGB24
Create bitmap buffer for $tmp/test.bmp: MipMapTIFBuf<RGB24Bmp> for mipmap=Tiff pixelformat=RGB24
Create bitmap buffer for $tmp/none.png: MipMapBmpBuf<RBG32Bmp> for mipmap=None pixelformat=RGB32"
[ "$out" = "$expected" ] || { printf '%s\nexpected:\n%s\n' "$out" "$expected" >&2; exit 1; }
if "$kova" texture info >/dev/null 2>&1; then
    echo "no file accepted" >&2
    exit 1
fi
# Tiled files: their tile grids per level; reading every texel with the default budget loads
# each tile once, a budget below one row of tiles loads some again.
tiled=$("$kova" texture info texture.tif 2>/dev/null | sed -n '/^  tiles:/,$p')
[ "$tiled" = "  tiles: 16 x 16
  level 0: 40 x 24, 3 x 2 tiles
  level 1: 20 x 12, 2 x 1 tiles
  level 2: 10 x 6, 1 x 1 tiles
  level 3: 5 x 3, 1 x 1 tiles
  level 4: 2 x 1, 1 x 1 tiles
  level 5: 1 x 1, 1 x 1 tiles" ] || { echo "$tiled" >&2; exit 1; }
for file in texture.tif swatch_mip.exr; do
    listing=$("$kova" texture info "$file" --read-all --threads 3 2>/dev/null)
    grids=$(sed -n 's/^  level [0-9]*: .*, \([0-9]*\) x \([0-9]*\) tiles$/\1*\2/p' <<<"$listing" | paste -sd+ | bc)
    line=$(grep '^  cache:' <<<"$listing")
    [[ "$line" =~ ^"  cache: $grids tiles loaded, 0 unloaded, 0 loaded again, "[0-9]+" bytes resident"$ ]] ||
        { echo "$file: $line (grids $grids)" >&2; exit 1; }
done
line=$("$kova" texture info texture.tif --read-all --cache-kb 2 2>/dev/null | grep '^  cache:')
again=$(sed -n 's/.* \([0-9]*\) loaded again.*/\1/p' <<<"$line")
[ "$again" -gt 0 ] || { echo "a small budget: $line" >&2; exit 1; }
echo "kova texture info test passed"
