#!/usr/bin/env bash
# kova fluid bvh and instances: a small tree's shape and answers under each builder, its level
# dumps, a malformed line refused, and segments through placed grids.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

printf '0 0 0 1 1 1\n3 0 0 4 1 1\n6 0 0 7 1 1\n9 0 0 10 1 1\n' >"$tmp/boxes.txt"
printf -- '-1 0.5 0.5 1 0 0 0 100\n2 0.5 0.5 1 0 0 0 100\n0.5 5 0.5 0 1 0 0 10\n-1 0.5 0.5 1 0 0 0 4.5\n' \
    >"$tmp/rays.txt"
for builder in sah morton even; do
    expect "$kova" fluid bvh --boxes "$tmp/boxes.txt" --rays "$tmp/rays.txt" --builder $builder --threads 2
    expect_match out "^built 4 boxes: depth 3, nodes 3, leaves 4, root 0x"
    expect_line out "ray 0: closest 1 0; any yes; collect 0 1 2 3"
    expect_line out "ray 1: closest 1 1; any yes; collect 1 2 3"
    expect_line out "ray 2: closest none; any no; collect"
    expect_line out "ray 3: closest 1 0; any yes; collect 0 1"
done
expect "$kova" fluid bvh --boxes "$tmp/boxes.txt" --dump "$tmp/level"
for i in 0 1 2 3; do
    [ -f "$tmp/level_$i.obj" ] || fail "no level $i dump"
done
[ -f "$tmp/level_4.obj" ] && fail "a level 4 dump"
[ "$(grep -c '^v ' "$tmp/level_3.obj")" = 96 ] || fail "level 3 holds not four boxes"
# A moving box at its position at the ray's time.
printf '0 1 0 0 0 1 1 1 10 0 0 10 0 0\n' >"$tmp/moving.txt"
printf -- '5.5 -1 0.5 0 1 0 0 10 0.5\n5.5 -1 0.5 0 1 0 0 10 0\n' >"$tmp/mrays.txt"
expect "$kova" fluid bvh --boxes "$tmp/moving.txt" --rays "$tmp/mrays.txt"
expect_line out "ray 0: closest 1 0; any yes; collect 0"
expect_line out "ray 1: closest none; any no; collect"
printf '0 0 0 1 1\n' >"$tmp/bad.txt"
expect_fail -s 1 "$kova" fluid bvh --boxes "$tmp/bad.txt"
expect_line err "kova fluid bvh: $tmp/bad.txt:1: 5 numbers, expected 6 or 14"
printf '0 0 0 1 1 x\n' >"$tmp/bad.txt"
expect_fail -s 1 "$kova" fluid bvh --boxes "$tmp/bad.txt"
expect_line err "kova fluid bvh: $tmp/bad.txt:1: 'x' is not a number"

printf '4 4 4 0 0 0\n4 4 4 10 0 0\n8 8 8 0 10 0 0.5\n' >"$tmp/vols.txt"
printf -- '-1 2 2 1 0 0 0 100\n2 -1 2 0 1 0 0 100\n-1 20 2 1 0 0 0 100\n' >"$tmp/segs.txt"
for stepped in "" --stepped; do
    expect "$kova" fluid instances --volumes "$tmp/vols.txt" --segments "$tmp/segs.txt" $stepped
    expect_text out "segment 0: volumes 0 1
segment 1: volumes 0 2
segment 2: volumes"
done
echo "kova fluid bvh test passed"
