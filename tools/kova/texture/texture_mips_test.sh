#!/usr/bin/env bash
# kova texture mips: the level chain with its kernels, one picture a level with the level's
# size; usage errors with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
expect "$kova" texture mips --pattern gradient 640x480 "$tmp/g"
expect_text out "level 0: 640 x 480 base -> $tmp/g-0.png
level 1: 320 x 240 exact -> $tmp/g-1.png
level 2: 160 x 120 exact -> $tmp/g-2.png
level 3: 80 x 60 exact -> $tmp/g-3.png
level 4: 40 x 30 exact -> $tmp/g-4.png
level 5: 20 x 15 exact -> $tmp/g-5.png
level 6: 10 x 8 area -> $tmp/g-6.png
level 7: 5 x 4 exact -> $tmp/g-7.png
level 8: 3 x 2 area -> $tmp/g-8.png
level 9: 2 x 1 area -> $tmp/g-9.png
level 10: 1 x 1 area -> $tmp/g-10.png"
while read -r _ _ w _ h _ _ file; do
    expect_png "$file" "$w" "$h"
done <<<"$out"
# A 1 x 1 image has two levels; options before the positional arguments; OpenEXR pictures.
expect "$kova" texture mips --exr --type HalfBmp --pattern noise 1x1 "$tmp/n"
expect_text out "level 0: 1 x 1 base -> $tmp/n-0.exr
level 1: 1 x 1 area -> $tmp/n-1.exr"
[ "$(head -c 4 "$tmp/n-1.exr" | od -An -tx1 | tr -d ' ')" = 762f3101 ] ||
    fail "$tmp/n-1.exr is not an OpenEXR picture"
# The sRGB transfer gives every checker level too.
expect "$kova" texture mips --pattern checker 64x32 "$tmp/c" --gamma srgb
expect_line out "level 6: 1 x 1 area -> $tmp/c-6.png"
expect "$kova" texture mips --pattern checker 64x32 -o "$tmp/d" --gamma srgb
cmp -s "$tmp/c-0.png" "$tmp/d-0.png" || fail "-o OUT_PREFIX drew another level 0"
for args in "--pattern stripes 8x8 $tmp/x" "--pattern checker 8 $tmp/x" "--pattern checker 0x8 $tmp/x" \
            "--pattern checker 8x8x $tmp/x" "--pattern checker 8x8" \
            "--pattern checker 8x8 $tmp/x --type Foo" "--pattern checker 8x8 $tmp/x --gamma hot"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" texture mips $args
    expect_match err '^kova texture: '
done
# A SOURCE without --pattern is a file: one that fails to load ends with its error and exit 1.
expect_fail -s 1 "$kova" texture mips "$tmp/missing.png" "$tmp/x"
expect_match err "^kova texture: $tmp/missing.png: .*Failed to open file: no such file"
# An image file's levels.
cd "$(dirname "$0")/../../../examples/images"
expect "$kova" texture mips swatch.tga "$tmp/s" --gamma srgb
expect_line out "level 0: 96 x 48 base -> $tmp/s-0.png"
expect_line out "level 7: 1 x 1 area -> $tmp/s-7.png"
echo "kova texture mips test passed"
