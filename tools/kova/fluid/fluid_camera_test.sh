#!/usr/bin/env bash
# kova fluid camera: projections, plane hits and rays of the mesher cameras, the camera models'
# rays and mappings, the plane picture, and refused arguments.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

# 100 x 100, fov pi/2, at the origin looking along +x: right is -y, up +z.
view=(--size 100,100 --position 0,0,0 --target 10,0,0 --fov 1.57079633)
expect "$kova" fluid camera default "${view[@]}" --project 5,0,0 --project 2,-2,0 \
    --project -3,0,0 --hit 50,75,2,-1 --hit 50,50,2,0 --ray 50,50
expect_line out "project 5 0 0: 50 50 5"
expect_match out '^project 2 -2 0: 100 50 2$'
expect_match out '^project -3 0 0: 50 50 -3$'
expect_line out "hit 50 75: 2 0 -1"
expect_line out "hit 50 50: miss"
expect_line out "ray 50 50: 1 0 0"

expect "$kova" fluid camera ortho "${view[@]}" --ortho-width 20 --hit 25,50,0,4 --project 4,5,0
expect_line out "hit 25 50: 4 5 0"
expect_match out '^project 4 5 0: 25 50 '
expect "$kova" fluid camera dome "${view[@]}" --fov 3.14159265 --project 7,0,0 --project 0,-5,0
expect_line out "project 7 0 0: 50 50 7"
expect_match out '^project 0 -5 0: 100 50 5$'
expect "$kova" fluid camera physical "${view[@]}" --project 5,0,0 --hit 50,75,2,-1
expect_match out '^project 5 0 0: 50 50 5$'
expect_match out '^hit 50 75: [12][.0-9]* 0 -[01][.0-9]*$'

expect "$kova" fluid camera model pinhole "${view[@]}" --screen-ray 50,50 --map 5,0,0 \
    --map -5,0,0
expect_line out "ray 50 50: 0 0 0 1 0 0"
expect_line out "map 5 0 0: 50 50 true"
expect_line out "map -5 0 0: 0 0 false"
expect "$kova" fluid camera model panorama "${view[@]}" --map 5,0,0
expect_line out "map 5 0 0: 0 0 true"
for type in ortho sphere warped-sphere cylinder fisheye; do
    expect "$kova" fluid camera model "$type" "${view[@]}" --screen-ray 50,50
    expect_match out '^ray 50 50: '
done

# The water plane from above it: the lower half hits, the sky is black.
expect "$kova" fluid camera default --size 64,32 --position 0,0,5 --target 30,0,3 \
    --png "$tmp/plane.png" --plane 2,0
[ "$(png_pixel "$tmp/plane.png" 32 1)" = "0 0 0" ] || fail "the sky is not black"
[ "$(png_pixel "$tmp/plane.png" 32 30)" != "0 0 0" ] || fail "the water plane is missing"

for args in "bogus" "model bogus" "default --size 0,10" "default --size 70000,10" \
    "default --fov x" "default --position 1,2" "default --hit 1,2,5,0" \
    "default --target 0,0,10" "model pinhole --project 1,2,3" "default --map 1,2,3"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid camera $args
    expect_match err '^kova fluid: '
done
expect "$kova" fluid camera --help
expect_match out 'default'
expect_match out 'dome'
echo "kova fluid camera test passed"
