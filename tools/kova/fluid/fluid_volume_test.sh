#!/usr/bin/env bash
# kova fluid shader, sample, march and render: a fresh shader's state, one sample's colour and
# opacity, kernels at points, a march along a ray and pictures; bad channel files refused.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" fluid shader
expect_text out "flags: 0x00201800
ray visibility: 3
grid size: 0 0 0
box: (0, 0, 0)-(0, 0, 0)
light cache: no"
expect "$kova" fluid shader --grid -4,10,12
expect_line out "grid size: 0 10 12"
expect_line out "box: (0, 0, 0)-(0, 10, 12)"
expect_line out "light cache: yes"
expect_line err "VolumeShader::setGridSize: 0 10 12"
expect "$kova" fluid shader --flags 0x3 --value 0,0,2,0,0.5,0.25,0 --step 1 --set simpleColor=0.1,0.2,0.3
expect_line out "emission: (0.5, 0.25, 0)"
expect_line out "diffuse: (0.100000001, 0.200000003, 0.300000012)"
expect_match out "^smoke opacity: (0.7"
expect_line out "fire opacity: (0, 0, 0) no"
expect "$kova" fluid shader --fastexp 0 1
expect_line out "fastExp(0) = 0.999998868"
expect_line out "fastExp(1) = 2.71828723"

head -c 12 /dev/zero >"$tmp/short.raw"
expect_fail -s 1 "$kova" fluid shader --grid 2,2,2 --channel 2="$tmp/short.raw"
expect_line err "kova fluid shader: $tmp/short.raw: expected 8 floats, found 3"
expect_fail -s 1 "$kova" fluid shader --set noSuchField=1 --grid 1,1,1
expect_match err "^kova fluid shader: --set .noSuchField=1.: no such setting"

expect "$kova" fluid sample --synthetic constant:0.5 --grid 4,4,4 --sampler spherical --at 0,0,0 --at 9,9,9
expect_count out "^sample .*: values 0 0 0.5 0 0 0 0, " 2
expect "$kova" fluid sample --synthetic constant:0.5 --grid 4,4,4 --kernel-only --mask 4,0 --at 1,1,1
expect_line out "kernel (1, 1, 1): - - 0.5 - - - -"

expect "$kova" fluid march --synthetic constant:1 --grid 8,8,8 --set rendShadStep=1 --ray 0,4,4,1,0,0,0,2.5
expect_count out "^hit " 3
expect_line out "samples: 3"
expect_line out "transmittance: (0.124999642, 0.124999642, 0.124999642)"

expect "$kova" fluid render --synthetic smoke-blob --grid 24,24,24 --size 32,24 --out "$tmp/t.png"
expect_match out "^wrote $tmp/t.png: 32 x 24, mean transmittance "
expect_png "$tmp/t.png" 32 24
expect "$kova" fluid render --synthetic fire-in-smoke --grid 24,24,24 --size 32,32 --mode colour \
    --threads 3 --view -x --out "$tmp/c.png"
expect_png "$tmp/c.png" 32 32
expect_fail -s 2 "$kova" fluid render --synthetic sphere --view up --out "$tmp/x.png"
expect "$kova" fluid prepare --synthetic smoke-blob --grid 64,64,64 --transparency
expect_match out "^transparency map: result 0, marked 0 of 262144 cells, ms "
expect "$kova" fluid prepare --synthetic sphere --grid 250,200,100 --transparency --threads 2
expect_match out "^transparency map: result 1, marked [1-9][0-9]* of 5000000 cells, ms "
expect "$kova" fluid prepare --synthetic fire-in-smoke --grid 32,32,32 --lights 2 --motion-blur \
    --set selfIllumMinPow=0 --threads 2
expect_line out "additional lights: 2"
expect_match out "^light 0: position (16.00000[0-9]*, 16.00000[0-9]*, 16.00000[0-9]*), colour ("
expect_match out "^light 1: position "
expect_match out "^motion blur: valid, box (0, 0, 0)-(32, 32, 32), ms "
expect_line err "Additional lights created: 2"
expect "$kova" fluid prepare --synthetic fire-in-smoke --grid 32,32,32 --lights 0 --motion-blur \
    --abort-after 0
expect_text out "additional lights: aborted
motion blur: aborted, map invalid"
# The map changes no pixel, only the samples taken.
expect "$kova" fluid render --synthetic sphere --grid 250,200,100 --size 40,32 --out "$tmp/a.png"
plain=$out
expect "$kova" fluid render --synthetic sphere --grid 250,200,100 --size 40,32 --out "$tmp/b.png" --transparency
mapped=$out
cmp -s "$tmp/a.png" "$tmp/b.png" || fail "the transparency map changed the picture"
[ "$(sed 's/.*samples \([0-9]*\).*/\1/' <<<"$mapped")" -lt "$(sed 's/.*samples \([0-9]*\).*/\1/' <<<"$plain")" ] ||
    fail "the transparency map saved no samples: $plain / $mapped"
# Two overlapping copies: samples alternate between them in distance order.
expect "$kova" fluid segment --synthetic constant:0.05 --grid 8,8,8 --volume 0,0,0 --volume 3.5,0,0 \
    --from -1,4,4 --to 13,4,4 --trace
expect_match out "^segment: parts 2, colour ("
expect_match out "^sample 0: volume 0, t "
expect_match out "^sample [0-9]*: volume 1, t "
awk -F't ' '/^sample/ { if ($2 + 0 <= last + 0 && NR > 1) bad = 1; last = $2 } END { exit bad }' \
    <<<"$out" || fail "samples out of distance order"
# Without --trace only the result line.
expect "$kova" fluid segment --synthetic constant:0.05 --grid 8,8,8 --volume 0,0,0 --volume 3.5,0,0 \
    --from -1,4,4 --to 13,4,4
[ "$(wc -l <<<"$out")" = 1 ] || fail "segment printed more than its result without --trace: $out"
expect_match out "^segment: parts 2, colour ("
expect "$kova" fluid segment --synthetic constant:0 --grid 8,8,8 --volume 0,0,0 --from -1,4,4 --to 9,4,4 --alpha
expect_line out "segment: parts 1, colour (0, 0, 0), alpha (0, 0, 0)"
expect "$kova" fluid segment --synthetic constant:1 --grid 8,8,8 --volume 0,0,0 --from 20,4,4 --to 30,4,4
expect_line out "segment: parts 0, colour (0, 0, 0), alpha (0, 0, 0)"
expect_fail -s 2 "$kova" fluid segment --synthetic constant:1 --from 0,0,0 --to 1,1,1
# The isosurface picture: a sphere's normals as colours; the middle faces the viewer along +z
# (normal (0, 0, -1): blue 0), the rim's left side points to -x (red low), a corner misses.
expect "$kova" fluid render --synthetic sphere --grid 32,32,32 --size 32,32 --isosurface 0.5 \
    --sampler linear --out "$tmp/iso.png"
expect_png "$tmp/iso.png" 32 32
expect_match out "^wrote $tmp/iso.png: 32 x 32, mean transmittance 0.[3-7][0-9]*, "
read -r r g b < <(png_pixel "$tmp/iso.png" 16 16)
[ "$b" -lt 40 ] || fail "the sphere's middle is not facing the viewer: $r $g $b"
read -r r g b < <(png_pixel "$tmp/iso.png" 7 16)
[ "$r" -lt 150 ] || fail "the sphere's left side does not point to -x: $r $g $b"
[ "$(png_pixel "$tmp/iso.png" 0 0)" = "0 0 0" ] || fail "the corner is not empty"
expect_fail -s 2 "$kova" fluid render --synthetic sphere --isosurface x --out "$tmp/x.png"
# Overlapping copies shaded segment by segment: two copies overlap in the middle, so the
# picture is darker there than where one copy lies alone.
expect "$kova" fluid render --synthetic constant:0.1 --grid 8,8,8 --size 24,8 --view +z \
    --volume 0,0,0 --volume 8,0,0 --volume 4,0,0 --out "$tmp/copies.png"
expect_png "$tmp/copies.png" 24 8
read -r lone _ < <(png_pixel "$tmp/copies.png" 2 4)
read -r both _ < <(png_pixel "$tmp/copies.png" 12 4)
[ "$both" -lt "$lone" ] || fail "the overlap ($both) is not darker than one copy ($lone)"
expect_fail -s 2 "$kova" fluid render --synthetic sphere --volume 0,0 --out "$tmp/x.png"
expect_fail -s 2 "$kova" fluid render --synthetic sphere --volume 0,0,0 --isosurface 1 --out "$tmp/x.png"
echo "kova fluid volume test passed"
