#!/usr/bin/env bash
# kova fluid mesh: raw grids meshed to OBJ (counts, vertex positions, 1-based faces), the same
# mesh for every thread count, the picture, and refused grids and arguments.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

# One liquid cell: six vertices, eight triangles; 0.5 - 1 over 0.4 - 1 from the cell.
python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<f", 1.0))' >"$tmp/one.raw"
expect "$kova" fluid mesh "$tmp/one.raw" --size 1,1,1 -o "$tmp/one.obj"
expect_line out "vertices 6"
expect_line out "triangles 8"
grep -q '^v 0.833333313 0 0$' "$tmp/one.obj" || fail "no vertex at x = 0.8333: $(head -3 "$tmp/one.obj")"
[ "$(grep -c '^f ' "$tmp/one.obj")" = 8 ] || fail "not eight faces"
! grep -q '^f .*\b0\b' "$tmp/one.obj" || fail "faces are 1-based"

# The same two-drop grid for 1 and 3 jobs; --log shows the stages.
python3 "$(dirname "$0")/../../../examples/fluid/mesh/make_grids.py" "$tmp"
expect "$kova" fluid mesh "$tmp/drops.raw" --size 48,32,32 --threads 1 -o "$tmp/d1.obj" --log
expect_match err '^Build Mesh: march cubes conn time: '
expect "$kova" fluid mesh "$tmp/drops.raw" --size 48,32,32 --threads 3 -o "$tmp/d3.obj" \
    --png "$tmp/d.png"
cmp -s "$tmp/d1.obj" "$tmp/d3.obj" || fail "1 and 3 jobs differ"
[ "$(png_pixel "$tmp/d.png" 0 0)" != "" ] || fail "no picture"
# Solid below: the inverted field meshes the air around the drops, inside the grid.
expect "$kova" fluid mesh "$tmp/drops.raw" --size 48,32,32 --solid-below -o "$tmp/inv.obj"
expect_match out '^vertices [1-9]'

expect_fail -s 1 "$kova" fluid mesh "$tmp/one.raw" --size 2,1,1 -o "$tmp/x.obj"
expect_match err 'bytes, a 2 x 1 x 1 grid is 8'
expect_fail -s 1 "$kova" fluid mesh "$tmp/one.raw" --size 65536,65536,2 -o "$tmp/x.obj"
expect_match err 'more than 2^31 cells'
expect_fail -s 1 "$kova" fluid mesh "$tmp/missing.raw" --size 1,1,1 -o "$tmp/x.obj"
expect_fail -s 1 "$kova" fluid mesh "$tmp/one.obj" -o "$tmp/x.obj"
expect_match err 'not a readable cache frame'
for args in "$tmp/one.raw -o $tmp/x.obj" "$tmp/one.raw --size 1,1 -o $tmp/x.obj" \
    "$tmp/one.raw --size 1,1,1 --level x -o $tmp/x.obj" "$tmp/one.raw --size 1,1,1 -o $tmp/x.ply"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid mesh $args
    expect_match err '^kova fluid: '
done
echo "kova fluid mesh test passed"
