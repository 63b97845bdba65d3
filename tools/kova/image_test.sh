#!/usr/bin/env bash
# kova image: header and error chain on stdout, failures on stderr with exit 1, and a
# conversion that reads back as the same picture.
set -euo pipefail
kova=$1
data=$(cd "$(dirname "$0")/../../core/image/testdata" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

info=$("$kova" image info "$data/tga_mapped.tga")
grep -q 'by extension TGA, by content TGA' <<<"$info"
grep -q 'size: 13 x 7' <<<"$info"
grep -q 'result: No error' <<<"$info"

info=$("$kova" image info "$data/tiff_planar.tif")
grep -q 'by extension TIFF, by content TIFF' <<<"$info"
grep -q 'size: 40 x 24' <<<"$info"
grep -q 'result: No error' <<<"$info"

if "$kova" image info "$data/rgb8.png" "$data/bmp8_rle.bmp" >"$out/info" 2>"$out/err"; then
    echo "an unsupported BMP was reported as read" >&2
    exit 1
fi
grep -q 'result: 5: format is not supported' "$out/info"
grep -q 'bmp8_rle.bmp: 5: format is not supported' "$out/err"
grep -q 'rgb8.png' "$out/info"

"$kova" image convert "$data/tga32_rle.tga" "$out/a.png" | grep -q '13 x 7'
"$kova" image convert "$out/a.png" "$out/b.png" >/dev/null
cmp "$out/a.png" "$out/b.png"
"$kova" image info "$out/a.png" | grep -q 'channels: 4'

if "$kova" image convert "$data/rgb8.png" "$out/x.jpg" 2>/dev/null; then
    echo "a non-PNG output was accepted" >&2
    exit 1
fi
if "$kova" image convert "$out/missing.png" "$out/y.png" 2>"$out/err"; then
    echo "a missing input was accepted" >&2
    exit 1
fi
grep -q 'Failed to open file: no such file' "$out/err"
echo "kova image test passed"
