#!/usr/bin/env bash
# kova mesh polygons: the bundled cube comes back as six quads and the hexagon fan as one
# six-sided polygon rotated to its start vertex; an OBJ input; the OBJ and PNG outputs; a voxel
# whose triangles index past its vertices is the empty mesh description (exit 1); usage errors.
kova=$1
cd "$2/examples/mesh"
# shellcheck source=tools/kova/common/test_lib.sh
source "$2/tools/kova/common/test_lib.sh"

expect "$kova" mesh polygons cube.kvmesh --voxel 0:0 --obj "$tmp/cube.obj" --png "$tmp/cube.png"
expect_line out "triangles: 12"
expect_line out "polygons: 6"
expect_line out "size 4: 6"
expect_line out "polygon 0: 0 3 2 1 (triangles 0 1)"
expect_line out "polygon 5: 3 0 4 7 (triangles 10 11)"
expect cat "$tmp/cube.obj"
expect_count out '^f ' 6
expect_line out "f 1 4 3 2"
expect_count out '^v ' 8
expect_png "$tmp/cube.png" 512 512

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
