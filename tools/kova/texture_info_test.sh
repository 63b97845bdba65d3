#!/usr/bin/env bash
# kova texture info: the buffer factory's line for each file; the content decides, not the
# name; a missing file gets the in-memory 8-bit buffer.
set -euo pipefail
kova=$1
cd "$2/examples/images"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp texture.tif "$tmp/test.bmp"
out=$("$kova" texture info swatch.tga swatch_mip.exr texture.tif "$tmp/test.bmp" "$tmp/none.png" 2>/dev/null)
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
echo "kova texture info test passed"
