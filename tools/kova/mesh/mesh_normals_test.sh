#!/usr/bin/env bash
# kova mesh normals: the bundled cube keeps its faces apart at 30 degrees (24 normals, one
# triple per triangle) and smooths into 8 at 180; the written OBJ names a normal per corner; a
# face naming a missing vertex and usage errors fail.
kova=$1
cd "$2/examples/mesh"
# shellcheck source=tools/kova/common/test_lib.sh
source "$2/tools/kova/common/test_lib.sh"

expect "$kova" mesh normals cube.obj --obj "$tmp/cube_n.obj"
expect_line out "triangles: 12"
expect_line out "normals: 24"
expect_line out "index triples: 12"
expect cat "$tmp/cube_n.obj"
expect_count out '^vn ' 24
expect_count out '^f [0-9]*//[0-9]* [0-9]*//[0-9]* [0-9]*//[0-9]*$' 12
# The bottom face (z = 0) looks down.
expect_line out "vn 0 0 -1"

expect "$kova" mesh normals cube.obj --angle 180 --obj "$tmp/cube_s.obj"
expect_line out "normals: 8"
expect_line out "index triples: none"
expect cat "$tmp/cube_s.obj"
expect_count out '^vn ' 8
# Vertex normals: each corner names its vertex's normal.
expect_line out "f 1//1 4//4 3//3"

# At 100 degrees the cube's right angles are smooth too.
expect "$kova" mesh normals cube.obj --angle 100
expect_line out "normals: 8"
expect_line out "index triples: 12"

printf 'v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n' >"$tmp/bad.obj"
expect_fail -s 1 "$kova" mesh normals "$tmp/bad.obj"
expect_match err "^kova mesh normals: "
expect_fail -s 1 "$kova" mesh normals "$tmp/missing.obj"
expect_fail -s 2 "$kova" mesh normals cube.obj --angle x
expect_fail -s 1 "$kova" mesh normals cube.obj --obj "$tmp/no-such-dir/n.obj"
expect_line err "kova mesh normals: cannot write $tmp/no-such-dir/n.obj"
