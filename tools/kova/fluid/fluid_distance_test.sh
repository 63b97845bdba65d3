#!/usr/bin/env bash
# kova fluid distance: distances, found flags by the search distance and inside answers for a
# unit cube, and refused meshes and arguments.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

cat >"$tmp/cube.obj" <<'OBJ'
v 0 0 0
v 1 0 0
v 1 1 0
v 0 1 0
v 0 0 1
v 1 0 1
v 1 1 1
v 0 1 1
f 1 4 3 2
f 5 6 7 8
f 1 2 6 5
f 4 8 7 3
f 1 5 8 4
f 2 3 7 6
OBJ
expect "$kova" fluid distance "$tmp/cube.obj" --point 0.5,0.5,0.5 --point 3,0.5,0.5 \
    --point 0.5,0.5,1
expect_line out "point 0.5 0.5 0.5: distance 0.5 found 1 inside 1"
expect_line out "point 3 0.5 0.5: distance 2 found 1 inside 0"
expect_line out "point 0.5 0.5 1: distance 0 found 1 inside 0"
expect "$kova" fluid distance "$tmp/cube.obj" --search 1 --point 3,0.5,0.5
expect_line out "point 3 0.5 0.5: distance none found 0 inside 0"

printf 'v 0 0 0\nv 1 0 0\nf 1 2 3\n' >"$tmp/bad.obj"
expect_fail -s 1 "$kova" fluid distance "$tmp/bad.obj" --point 0,0,0
expect_match err 'bad.obj:3: the face names vertex 3 of 2'
printf 'v 0 nan 0\n' >"$tmp/nan.obj"
expect_fail -s 1 "$kova" fluid distance "$tmp/nan.obj" --point 0,0,0
expect_match err 'three finite numbers'
expect_fail -s 2 "$kova" fluid distance "$tmp/cube.obj" --point 1,2
expect_fail -s 2 "$kova" fluid distance "$tmp/cube.obj" --search -1 --point 1,2,3
echo "kova fluid distance test passed"
