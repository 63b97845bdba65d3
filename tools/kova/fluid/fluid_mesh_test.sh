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
# A box gizmo from x = -5 to 24 keeps the drops' part below x = 24, closed by the cut (the
# cutter works on fields whose surface level is 0.5).
printf '%s\n' 'v -5 -5 -5' 'v 24 -5 -5' 'v 24 40 -5' 'v -5 40 -5' 'v -5 -5 40' 'v 24 -5 40' \
    'v 24 40 40' 'v -5 40 40' 'f 1 4 3 2' 'f 5 6 7 8' 'f 1 2 6 5' 'f 4 8 7 3' 'f 1 5 8 4' \
    'f 2 3 7 6' >"$tmp/box.obj"
expect "$kova" fluid mesh "$tmp/drops.raw" --size 48,32,32 --gizmo "$tmp/box.obj" -o "$tmp/cut.obj"
expect_line out "open edges 0"
awk '/^v /{ if ($2 > m) m = $2 } END { exit !(m > 23.5 && m < 24.5) }' "$tmp/cut.obj" ||
    fail "the cut does not end at x = 24"
expect "$kova" fluid mesh "$tmp/drops.raw" --size 48,32,32 --gizmo "$tmp/box.obj" --invert \
    -o "$tmp/rest.obj"
awk '/^v /{ if (m == "" || $2 < m) m = $2 } END { exit !(m > 23.5 && m < 24.5) }' "$tmp/rest.obj" ||
    fail "the inverted cut does not start at x = 24"
expect_fail -s 2 "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --invert -o "$tmp/x.obj"
printf 'v 0 0 0\nf 1 2 3\n' >"$tmp/bad.obj"
expect_fail -s 1 "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --gizmo "$tmp/bad.obj" \
    -o "$tmp/x.obj"
expect_match err 'names vertex'

# Smoothing keeps the counts and the stages' lines come in order; vn lines with --normals.
expect "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --level 0 -o "$tmp/raw.obj"
raw_vertices=$(grep -c '^v ' "$tmp/raw.obj")
expect "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --level 0 --smooth 3 --normals \
    --log -o "$tmp/smooth.obj"
expect_line out "vertices $raw_vertices"
expect_match err '^Build Mesh: smooth '
expect_match err '^Build Mesh: normals smoothing:'
[ "$(grep -c '^vn ' "$tmp/smooth.obj")" = "$raw_vertices" ] || fail "not one normal a vertex"
grep -q '^f [0-9]*//[0-9]* ' "$tmp/smooth.obj" || fail "faces do not name their normals"
# Displacement by the point-function map, faded to nothing inside a box around the sphere.
expect "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --level 0 --displace pointfunction \
    --map-param frequency=2 --displace-amount 0.5 --log -o "$tmp/disp.obj"
expect_match err '^Build Mesh: displacement '
cmp -s "$tmp/disp.obj" "$tmp/smooth.obj" && fail "displacement changed nothing"
printf '%s\n' 'v 0 0 0' 'v 40 0 0' 'v 40 40 0' 'v 0 40 0' 'v 0 0 40' 'v 40 0 40' 'v 40 40 40' \
    'v 0 40 40' 'f 1 4 3 2' 'f 5 6 7 8' 'f 1 2 6 5' 'f 4 8 7 3' 'f 1 5 8 4' 'f 2 3 7 6' \
    >"$tmp/all.obj"
expect "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --level 0 --displace pointfunction \
    --fade-object "$tmp/all.obj" -o "$tmp/faded.obj"
cmp -s "$tmp/faded.obj" "$tmp/raw.obj" || fail "inside the fade object the mesh moved"
# Particles: lines of three numbers.
printf '15.5 15.5 26\n# a comment\n\n16 15 26.2\n' >"$tmp/p.xyz"
expect "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --level 0 --smooth 1 \
    --particles "$tmp/p.xyz" -o "$tmp/part.obj"
printf '1 2\n' >"$tmp/bad.xyz"
expect_fail -s 1 "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 --smooth 1 \
    --particles "$tmp/bad.xyz" -o "$tmp/x.obj"
expect_match err 'bad.xyz:1: a particle is three finite numbers'
for args in "--displace nothing" "--map-param frequency=1" "--displace checker --map-param size=0" \
    "--displace pointfunction --map-param colour=1" "--smooth x" "--fade-object $tmp/all.obj"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid mesh "$tmp/sphere.raw" --size 32,32,32 $args -o "$tmp/x.obj"
done
# The render camera and the ocean settings: a pure ocean seen from under the water gets the
# quad in front of the camera.
ocean="--size 1,1,1 --mode 6 --pure-ocean --ocean-level 50 --camera-position 0.5,-3,0.2
    --camera-target 0.5,0,0.2"
# shellcheck disable=SC2086
expect "$kova" fluid mesh "$tmp/one.raw" $ocean -o "$tmp/o.obj"
plain=$(grep -c '^v ' "$tmp/o.obj")
# shellcheck disable=SC2086
expect "$kova" fluid mesh "$tmp/one.raw" $ocean --underwater-glasses -o "$tmp/o.obj"
expect_line out "vertices $((plain + 4))"
for args in "--mode 7" "--pure-ocean" "--camera-position 1,1,1" \
    "--camera-position 0,0,0 --camera-target 0,0,1" "--camera-position 0,0 --camera-target 1,1,1" \
    "--extra-margin -1" "--subdiv 0"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid mesh "$tmp/one.raw" --size 1,1,1 $args -o "$tmp/x.obj"
done
# The camera of a host scene: its camera node (a "Camera" turned to look along +y) or its
# first view; under the water the quad comes, above it not.
cat >"$tmp/shot.json" <<'SCENE'
{"format": "kova-host-scene", "version": 1,
 "nodes": [
  {"name": "low", "object": {"class": "Camera"},
   "transform": {"rotate": {"axis": [1, 0, 0], "angle": 90}, "translate": [0.5, -3, 0.2]}},
  {"name": "high", "object": {"class": "Camera"},
   "transform": {"rotate": {"axis": [1, 0, 0], "angle": 90}, "translate": [0.5, -3, 0.8]}},
  {"name": "box"}],
 "views": [{"name": "under", "eye": [0.5, -3, 0.2], "target": [0.5, 0, 0.2]}]}
SCENE
ocean="--size 1,1,1 --mode 6 --pure-ocean --ocean-level 50 --underwater-glasses"
for c in "--camera-node low:4" "--camera-node high:0" ":4"; do
    # shellcheck disable=SC2086
    expect "$kova" fluid mesh "$tmp/one.raw" $ocean --camera-scene "$tmp/shot.json" ${c%:*} \
        -o "$tmp/s.obj"
    expect_line out "vertices $((plain + ${c#*:}))"
done
expect_fail -s 1 "$kova" fluid mesh "$tmp/one.raw" --size 1,1,1 --camera-scene "$tmp/shot.json" \
    --camera-node nobody -o "$tmp/x.obj"
expect_match err 'no node "nobody"'
expect_fail -s 1 "$kova" fluid mesh "$tmp/one.raw" --size 1,1,1 --camera-scene "$tmp/shot.json" \
    --camera-node box -o "$tmp/x.obj"
expect_match err 'node "box" holds no camera object'
expect_fail -s 1 "$kova" fluid mesh "$tmp/one.raw" --size 1,1,1 --camera-scene "$tmp/none.json" \
    -o "$tmp/x.obj"
for args in "--camera-node low" "--camera-scene $tmp/shot.json --camera-position 1,1,1 \
    --camera-target 2,2,2"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid mesh "$tmp/one.raw" --size 1,1,1 $args -o "$tmp/x.obj"
done
# The ocean to the horizon: a flat 24 x 24 x 12 pure ocean seen from above its side. The sheet
# reaches far beyond the grid, the picture from the camera shows water below the horizon and
# the background above it.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(4 * 24 * 24 * 12))' >"$tmp/sea.raw"
sea="--size 24,24,12 --mode 5 --pure-ocean --camera-position 12,-10,12 --camera-target 12,12,6
    --camera-fov 1 --camera-size 80x45"
# shellcheck disable=SC2086
expect "$kova" fluid mesh "$tmp/sea.raw" $sea --log -o "$tmp/sea.obj" --png "$tmp/sea.png"
expect_match out '^open edges [0-9]'
expect_match err '^Build Mesh: extend vrt:[1-9][0-9]* trg:[1-9][0-9]* border:[1-9]'
sea_vertices=$(grep -c '^v ' "$tmp/sea.obj")
awk '/^v /{ d = ($2 - 12) ^ 2 + ($3 + 10) ^ 2; if (d > m) m = d } END { exit !(m > 100 ^ 2) }' \
    "$tmp/sea.obj" || fail "the sheet does not reach the distance"
read -r r g b <<<"$(png_pixel "$tmp/sea.png" 40 40)"
[ "$b" -gt "$r" ] || fail "no water at the bottom of the picture: $r $g $b"
[ "$(png_pixel "$tmp/sea.png" 40 0)" = "$(png_pixel "$tmp/sea.png" 0 0)" ] ||
    fail "the sky is drawn on"
# shellcheck disable=SC2086
expect "$kova" fluid mesh "$tmp/sea.raw" $sea --png-view top --wireframe -o "$tmp/sea2.obj" \
    --png "$tmp/top.png"
cmp -s "$tmp/sea.obj" "$tmp/sea2.obj" || fail "the picture changed the mesh"
# A second container beside the first joins the same ocean; waves subdivide it.
# shellcheck disable=SC2086
expect "$kova" fluid mesh "$tmp/sea.raw" $sea --grid "$tmp/sea.raw" --offset 30,0,0 \
    -o "$tmp/two.obj"
[ "$(grep -c '^v ' "$tmp/two.obj")" -gt "$sea_vertices" ] || fail "the second grid added nothing"
# shellcheck disable=SC2086
expect "$kova" fluid mesh "$tmp/sea.raw" $sea --displace ocean --map-param amplitude=0.3 \
    --detail --log -o "$tmp/waves.obj"
expect_match err '^Build Mesh: subdiv 0 '
expect_match err '^Build Mesh: add detail to normals '
[ "$(grep -c '^v ' "$tmp/waves.obj")" -gt "$sea_vertices" ] || fail "the waves were not subdivided"
for args in "--grid $tmp/sea.raw" "--offset 1,2,3" "--grid $tmp/sea.raw --offset x,2,3" \
    "--png-view side" "--grid $tmp/sea.obj --offset 1,2,3"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid mesh "$tmp/sea.raw" $sea $args -o "$tmp/x.obj"
done
echo "kova fluid mesh test passed"
