#!/usr/bin/env bash
# kova image: header and error chain on stdout, failures on stderr with exit 1, and a
# conversion that reads back as the same picture.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
data=$(cd "$(dirname "$0")/../../../core/image/testdata" && pwd)

expect "$kova" image info "$data/tga_mapped.tga"
expect_match out 'by extension TGA, by content TGA'
expect_match out 'size: 13 x 7'
expect_match out 'result: No error'

expect "$kova" image info "$data/tiff_planar.tif"
expect_match out 'by extension TIFF, by content TIFF'
expect_match out 'size: 40 x 24'
expect_match out 'result: No error'

# Every file is reported; one that fails makes the exit status 1.
expect_fail -s 1 "$kova" image info "$data/rgb8.png" "$data/bmp8_rle.bmp"
expect_match out 'result: 5: format is not supported'
expect_match err 'bmp8_rle.bmp: 5: format is not supported'
expect_match out 'rgb8.png'

expect "$kova" image convert "$data/tga32_rle.tga" "$tmp/a.png"
expect_match out '13 x 7'
expect "$kova" image convert "$tmp/a.png" "$tmp/b.png"
cmp "$tmp/a.png" "$tmp/b.png"
expect "$kova" image info "$tmp/a.png"
expect_match out 'channels: 4'

# The output as -o OUT; none, or two that differ, are usage errors.
expect "$kova" image convert "$tmp/a.png" -o "$tmp/c.png"
cmp -s "$tmp/b.png" "$tmp/c.png" || fail "-o OUT wrote another picture than OUT"
expect "$kova" image convert "$tmp/a.png" "$tmp/d.png" -o "$tmp/d.png"
expect_fail -s 2 "$kova" image convert "$tmp/a.png"
expect_line err "kova image: OUT is required"
expect_fail -s 2 "$kova" image convert "$tmp/a.png" "$tmp/e.png" -o "$tmp/f.png"
expect_line err "kova image: two files to write: '$tmp/e.png' and -o '$tmp/f.png'"
[ ! -e "$tmp/e.png" ] && [ ! -e "$tmp/f.png" ] || fail "a refused convert wrote a file"
expect_fail -s 2 "$kova" image convert "$data/rgb8.png" "$tmp/x.jpg"
expect_line err "kova image: the output must be a .png or .exr file"
expect_fail -s 1 "$kova" image convert "$tmp/missing.png" "$tmp/y.png"
expect_match err 'Failed to open file: no such file'
# A picture that cannot be written names the reason, never "Success".
expect_fail -s 1 "$kova" image convert "$data/rgb8.png" "$tmp/no-folder/z.png"
expect_line err "kova image: cannot write $tmp/no-folder/z.png: No such file or directory"
if [ -w /dev/full ]; then
    ln -s /dev/full "$tmp/full.png"
    expect_fail -s 1 "$kova" image convert "$data/rgb8.png" "$tmp/full.png"
    expect_match err "^kova image: cannot write $tmp/full.png: ."
    case $err in *Success*) fail "a failed write reported success: $err" ;; esac
fi
echo "kova image test passed"
