#!/usr/bin/env bash
# kova mesh polygons: the bundled cube comes back as six quads and the hexagon fan as one
# six-sided polygon rotated to its start vertex; an OBJ input; the OBJ and PNG outputs; a voxel
# whose triangles index past its vertices is the empty mesh description (exit 1); usage errors.
kova=$1
cd "$2/examples/mesh"
# shellcheck source=tools/kova/test_lib.sh
source "$2/tools/kova/test_lib.sh"

expect "$kova" mesh polygons cube.kvmesh --voxel 0:0 --obj "$tmp/cube.obj" --png "$tmp/cube.png"
expect_line out "triangles: 12"
expect_line out "polygons: 6"
expect_line out "size 4: 6"
expect_line out "polygon 0: 0 3 2 1 (triangles 0 1)"
expect_line out "polygon 5: 3 0 4 7 (triangles 10 11)"
[ "$(grep -c '^f ' "$tmp/cube.obj")" = 6 ] || fail "the OBJ holds no 6 faces"
grep -qx 'f 1 4 3 2' "$tmp/cube.obj" || fail "the OBJ lacks the first quad"
[ "$(grep -c '^v ' "$tmp/cube.obj")" = 8 ] || fail "the OBJ holds no 8 vertices"
[ "$(head -c 8 "$tmp/cube.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "no PNG written"
# 512 x 512, as the IHDR chunk says.
[ "$(od -An -j16 -N8 -tx1 "$tmp/cube.png" | tr -d ' \n')" = 0000020000000200 ] ||
    fail "the picture is not 512 x 512"

expect "$kova" mesh polygons hexagon.kvmesh --voxel 0:0
expect_line out "triangles: 4"
expect_line out "polygons: 1"
expect_line out "size 6: 1"
expect_line out "polygon 0: 3 4 5 0 1 2 (triangles 0 1 2 3)"

expect "$kova" mesh polygons cube.obj
expect_line out "polygons: 6"
expect_line out "polygon 0: 0 1 2 3 (triangles 0 1)"

expect_fail -s 1 "$kova" mesh polygons hexagon.kvmesh --voxel 0:1
expect_line err "kova mesh polygons: hexagon.kvmesh: empty mesh description"
expect_fail -s 1 "$kova" mesh polygons hexagon.kvmesh --voxel 0:7
expect_line err "kova mesh polygons: hexagon.kvmesh: no voxel 0:7"
expect_fail -s 1 "$kova" mesh polygons "$tmp/missing.kvmesh"
expect_match err "^kova mesh polygons: "
expect_fail -s 2 "$kova" mesh polygons cube.kvmesh --voxel x
expect_fail -s 1 "$kova" mesh polygons cube.kvmesh --png "$tmp/no-such-dir/p.png"
expect_match err "^kova mesh polygons: cannot write "
