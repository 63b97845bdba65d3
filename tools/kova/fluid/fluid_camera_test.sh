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

# Host scenes: a 1920 x 1080 render with a physical camera node and two views.
cat >"$tmp/scene.json" <<'SCENE'
{"format": "kova-host-scene", "version": 1,
 "rendererParams": {"output_getsetsfrommax": 0, "output_width": 1920, "output_height": 1080},
 "nodes": [{"name": "shot", "object": {"class": "PhysicalCamera", "params": {"fov": 50}},
            "transform": {"rotate": {"axis": [1, 0, 0], "angle": 80},
                          "translate": [0, -60, 12]}}],
 "views": [{"name": "persp", "eye": [40, -40, 18], "target": [0, 0, 0], "fov": 60},
           {"name": "top", "projection": "ortho", "eye": [0, 0, 50], "target": [0, 0, 0],
            "up": [0, 1, 0], "orthoWidth": 80}]}
SCENE
expect "$kova" fluid camera scene "$tmp/scene.json" --viewport
expect_line out "kind default"
expect_line out "bounded true"
expect_line out "size 100 56"
expect "$kova" fluid camera scene "$tmp/scene.json" --viewport 0 --full
expect_line out "size 1920 1080"
expect_line out "fov 1.04719758 0.589048624"
# The renderer makes an orthographic view its orthographic model.
expect "$kova" fluid camera scene "$tmp/scene.json" --viewport 1 --full
expect_line out "kind override"
# The host's own render size ("render": "size") when the renderer takes its output from the host.
cat >"$tmp/hostsize.json" <<'SCENE'
{"format": "kova-host-scene", "version": 1,
 "views": [{"name": "persp", "eye": [40, -40, 18], "target": [0, 0, 0], "fov": 60}],
 "render": {"size": [320, 180]}}
SCENE
expect "$kova" fluid camera scene "$tmp/hostsize.json" --viewport 0 --full
expect_line out "size 320 180"
expect "$kova" fluid camera scene "$tmp/scene.json" --node shot --full --png "$tmp/shot.png"
expect_line out "kind physical"
expect_line out "size 1920 1080"
[ "$(png_pixel "$tmp/shot.png" 960 1079)" != "0 0 0" ] || fail "the camera does not see the water"
# A stereo rig is no camera; a missing view, node or file fails the run.
cat >"$tmp/rig.json" <<'SCENE'
{"format": "kova-host-scene", "version": 1,
 "nodes": [{"name": "rig", "object": {"class": "StereoRig"}}]}
SCENE
for args in "$tmp/rig.json --node rig" "$tmp/rig.json --node nobody" "$tmp/rig.json" \
    "$tmp/scene.json --viewport 2" "$tmp/missing.json"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 "$kova" fluid camera scene $args
    expect_match err '^kova fluid: '
done
for args in "scene" "scene $tmp/scene.json --node shot --viewport" \
    "scene $tmp/scene.json --project 1,2,3" "default --full" "scene $tmp/scene.json --time x"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid camera $args
done
expect "$kova" fluid camera scene --help
expect_match out '--node'
expect_match out '--viewport'
expect_match out '--full'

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
