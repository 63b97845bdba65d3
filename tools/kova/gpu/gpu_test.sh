#!/usr/bin/env bash
# kova gpu: the assembler's counts and error lines, a gradient drawn over the quad (pixels
# checked against the interpolation rule), the ray march over the cube with textures from files,
# and the refusals: texture files of the wrong length or above the limits, a FIFO, bad options.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples=$2/examples/gpu

expect "$kova" gpu --help
expect_match out "asm"
expect_match out "draw"
expect "$kova" gpu draw --help
expect_match out "STAGE=FILE,KIND"

expect "$kova" gpu asm "$examples/gradient.ps"
expect_line out "shader ps_3_0: 4 instructions, 1 constants, 0 textures"
expect "$kova" gpu asm "$examples/march.ps"
expect_line out "shader ps_3_0: 25 instructions, 5 constants, 2 textures"

printf 'ps_3_0\nfoo r0, r1\nmov r40, c0\nrep i0\n' >"$tmp/bad.ps"
expect_fail -s 1 "$kova" gpu asm "$tmp/bad.ps"
expect_line err "(2): error: unknown instruction 'foo'"
expect_line err "(3): error: register 'r40' out of range"
[ -z "$out" ] || fail "the failed assembly printed on stdout"
printf 'ps_3_0\ndefi i0, 300, 0, 0, 0\n' >"$tmp/count.ps"
expect_fail -s 1 "$kova" gpu asm "$tmp/count.ps"
expect_line err "(2): error: loop count above 255"
mkfifo "$tmp/fifo.ps"
expect_fail -s 1 timeout 120 "$kova" gpu asm "$tmp/fifo.ps"
expect_match err "not a regular file"

# The gradient: pixel (x, y) of 16 x 8 has u = (x + 0.5) / 16, v = (y + 0.5) / 8.
expect "$kova" gpu draw --ps "$examples/gradient.ps" --size 16x8 -o "$tmp/g.png" --pfm "$tmp/g.pfm"
expect_line out "drew 2 triangles, 128 pixels shaded, 0 over budget"
expect_png "$tmp/g.png" 16 8
[ "$(png_pixel "$tmp/g.png" 0 0)" = "8 16 247" ] || fail "pixel 0,0 is $(png_pixel "$tmp/g.png" 0 0)"
[ "$(png_pixel "$tmp/g.png" 15 7)" = "247 239 8" ] || fail "pixel 15,7 is $(png_pixel "$tmp/g.png" 15 7)"
head -c 2 "$tmp/g.pfm" | grep -q PF || fail "no PFM"
[ "$(stat -c %s "$tmp/g.pfm")" = "$((13 + 16 * 8 * 12))" ] || fail "the PFM's size"

# A constant, a blend over the clear colour.
printf 'ps_3_0\nmov oC0, c3\n' >"$tmp/const.ps"
expect "$kova" gpu draw --ps "$tmp/const.ps" --const c3=1,0,0,0.5 --blend srcalpha,invsrcalpha \
    --clear 0,0,1,1 --size 4x4 -o "$tmp/c.png"
[ "$(png_pixel "$tmp/c.png" 1 1)" = "128 0 128" ] || fail "the blend gave $(png_pixel "$tmp/c.png" 1 1)"

# The march over the cube, with the textures make_volume.py writes.
python3 "$examples/make_volume.py" "$tmp" 16 64
expect "$kova" gpu draw --ps "$examples/march.ps" --geometry cube --size 64x64 --threads 3 \
    --texture "0=$tmp/smoke.raw,volume,16x16x16,A16B16G16R16" \
    --texture "1=$tmp/table.raw,2d,64x2,A32B32G32R32F" --clear 0.1,0.12,0.2,1 -o "$tmp/m.png"
expect_match out "^drew [0-9]* triangles, [0-9]* pixels shaded, 0 over budget$"
corner=$(png_pixel "$tmp/m.png" 0 0)
centre=$(png_pixel "$tmp/m.png" 32 32)
[ "$corner" = "26 31 51" ] || fail "the background is $corner"
[ "$corner" != "$centre" ] || fail "no smoke at the centre"
# The same picture on one thread.
expect "$kova" gpu draw --ps "$examples/march.ps" --geometry cube --size 64x64 --threads 1 \
    --texture "0=$tmp/smoke.raw,volume,16x16x16,A16B16G16R16" \
    --texture "1=$tmp/table.raw,2d,64x2,A32B32G32R32F" --clear 0.1,0.12,0.2,1 -o "$tmp/m1.png"
cmp -s "$tmp/m.png" "$tmp/m1.png" || fail "one thread and three differ"

# Texture files are checked before anything is allocated.
head -c 100 "$tmp/smoke.raw" >"$tmp/short.raw"
expect_fail -s 1 "$kova" gpu draw --ps "$examples/march.ps" --size 4x4 -o "$tmp/x.png" \
    --texture "0=$tmp/short.raw,volume,16x16x16,A16B16G16R16"
expect_match err "100 bytes, not the 32768"
expect_fail -s 1 "$kova" gpu draw --ps "$examples/march.ps" --size 4x4 -o "$tmp/x.png" \
    --texture "0=$tmp/short.raw,volume,4096x4096x4096,A16B16G16R16"
expect_match err "above the device's limits"
expect_fail -s 1 "$kova" gpu draw --ps "$examples/march.ps" --size 4x4 -o "$tmp/x.png" \
    --texture "0=$tmp/short.raw,2d,8192x8192,A16B16G16R16"
expect_match err "bytes, not the"
expect_fail -s 1 timeout 120 "$kova" gpu draw --ps "$examples/march.ps" --size 4x4 -o "$tmp/x.png" \
    --texture "0=$tmp/fifo.ps,2d,1x1,R32F"
expect_match err "not a regular file"
expect_fail -s 2 "$kova" gpu draw --ps "$examples/march.ps" --size 4x4 -o "$tmp/x.png" \
    --texture "0=$tmp/short.raw,cube,4x4,R32F"
expect_fail -s 2 "$kova" gpu draw --ps "$examples/gradient.ps" --size 0x4 -o "$tmp/x.png"
expect_fail -s 2 "$kova" gpu draw --ps "$examples/gradient.ps" --size 4x4 --const c224=1,2,3,4 \
    -o "$tmp/x.png"
expect_fail -s 2 "$kova" gpu draw --ps "$examples/gradient.ps" --size 4x4 --blend one,two \
    -o "$tmp/x.png"
echo "kova gpu: ok"
