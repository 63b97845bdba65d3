#!/usr/bin/env bash
# kova mesh subdivide: the bundled cube at Catmull-Clark level 2 (98 vertices, 192 triangles)
# with its OBJ (map channel 0 as vt), kvmesh and PNG outputs; a Loop request on quads warns and
# falls back to Catmull-Clark; an OBJ input named by its object; refused levels, a voxel with a
# bad triangle index and usage errors.
kova=$1
cd "$2/examples/mesh"
# shellcheck source=tools/kova/common/test_lib.sh
source "$2/tools/kova/common/test_lib.sh"

expect "$kova" mesh subdivide cube.kvmesh --voxel 0:0 --scheme catmark --level 2 \
    --obj "$tmp/c2.obj" -o "$tmp/c2.kvmesh" --png "$tmp/c2.png" --threads 2
expect_line out "before: 8 vertices, 12 triangles, 6 polygons"
expect_line out "after: 98 vertices, 192 triangles"
[ "$(grep -c '^v ' "$tmp/c2.obj")" = 98 ] || fail "the OBJ holds no 98 vertices"
[ "$(grep -c '^f ' "$tmp/c2.obj")" = 192 ] || fail "the OBJ holds no 192 triangles"
grep -q '^vt ' "$tmp/c2.obj" || fail "the OBJ holds no texture coordinates"
[ "$(head -c 8 "$tmp/c2.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "no PNG written"
# 512 x 512, as the IHDR chunk says.
[ "$(od -An -j16 -N8 -tx1 "$tmp/c2.png" | tr -d ' \n')" = 0000020000000200 ] ||
    fail "the picture is not 512 x 512"
# The written voxel rebuilds into the 96 refined quads.
expect "$kova" mesh polygons "$tmp/c2.kvmesh" --voxel 0:0
expect_line out "triangles: 192"
expect_line out "polygons: 96"
expect_line out "size 4: 96"

# Pictures: the small cube is its edges with or without --wire; refined to 12288 triangles
# it is drawn shaded, and --wire draws its edges instead.
expect "$kova" mesh subdivide cube.kvmesh --level 1 --png "$tmp/s.png"
expect "$kova" mesh subdivide cube.kvmesh --level 1 --png "$tmp/s_wire.png" --wire
cmp -s "$tmp/s.png" "$tmp/s_wire.png" || fail "--wire changed a small mesh's picture"
expect "$kova" mesh subdivide cube.kvmesh --level 5 --png "$tmp/l.png"
expect_line out "after: 6146 vertices, 12288 triangles"
expect "$kova" mesh subdivide cube.kvmesh --level 5 --png "$tmp/l_wire.png" --wire
expect_png "$tmp/l.png" 512 512
expect_png "$tmp/l_wire.png" 512 512
! cmp -s "$tmp/l.png" "$tmp/l_wire.png" || fail "--wire left a large mesh's picture as it was"

expect "$kova" mesh subdivide cube.kvmesh --scheme loop --level 1
expect_line err "warning: Loop subdivision is supported only for triangular meshes. Switching voxel 0:0 to Catmull-Clark subdivision."
expect_line out "after: 26 vertices, 48 triangles"

expect "$kova" mesh subdivide cube.obj --scheme loop --level 1 --smooth-maps --map-boundary 1
expect_match err "Switching cube to Catmull-Clark"
expect "$kova" mesh subdivide hexagon.kvmesh --scheme bilinear --level 1 --pin-boundaries
expect_line out "before: 6 vertices, 4 triangles, 1 polygons"
expect_line out "after: 13 vertices, 12 triangles"

expect_fail -s 1 "$kova" mesh subdivide cube.kvmesh --level 16
expect_line err "warning: Subdivision level 16 of voxel 0:0 is outside 1 to 15; the mesh is left unchanged."
expect_line err "kova mesh subdivide: cube.kvmesh: the mesh was not refined"
expect_fail -s 1 "$kova" mesh subdivide cube.kvmesh --level 0
expect_fail -s 1 "$kova" mesh subdivide hexagon.kvmesh --voxel 0:1 --level 1
expect_line err "kova mesh subdivide: hexagon.kvmesh: empty mesh description"
expect_fail -s 2 "$kova" mesh subdivide cube.kvmesh --scheme cubic
expect_fail -s 2 "$kova" mesh subdivide cube.kvmesh --map-boundary 3
expect_fail -s 1 "$kova" mesh subdivide "$tmp/missing.obj"
expect_match err "^kova mesh subdivide: "
