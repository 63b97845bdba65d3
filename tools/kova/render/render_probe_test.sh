#!/usr/bin/env bash
# kova render probe: on a plane under a point light, the light's colour and direction equal
# I / (pi r^2) and the unit direction to the light, worked out here from the printed hit point;
# the camera view, the sample block, the metres scale and the scene's GLSL settings; bad input
# exits 1 naming the option or key.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$tmp"
base='"format": "kova-render-scene", "version": 1'
camera='"camera": {"eye": [0, 0, 10], "target": [0, 0, 0], "up": [0, 1, 0], "fov": 60}'
plane='"objects": [{"kind": "mesh", "vertices": [[-20,-20,0],[20,-20,0],[20,20,0],[-20,20,0]], "triangles": [[0,1,2],[0,2,3]]}]'
light='"lights": [{"kind": "point", "position": [1, 2, 3], "intensity": [10, 20, 30]}]'
scene() { # settings...
    printf '%s\n' "{$base, $camera, \"settings\": {\"size\": [32, 24], \"spp\": 4, \"gi\": false$1}, $plane, $light}"
}
scene ', "originOffset": [100.5, 0, -2], "metersScale": 0.0254' >lit.json

expect "$kova" render probe lit.json --pixel 13,9 --sample 2
expect_count out '^hit yes distance ' 1
expect_match out '^camera R1 1 0 0 0 1 0 0 0 -1 T1 0 0 10 O 100.5 0 -2 near .* size 32 24 projection 0 aspect 1 margins 0 0 0 0$'
expect_line out 'supersample 4 2'
expect_match out '^random 0\.[0-9]* 0\.[0-9]* 0\.[0-9]*$'
expect_line out 'lights 1'
expect_line out 'irradiance 0 0 0'
expect_line out 'metres 0.0254'
expect_line out 'fov 1.04719758'
hit=$(printf '%s\n' "$out" | grep '^hit ')
lightline=$(printf '%s\n' "$out" | grep '^light 0 ')
python3 - "$hit" "$lightline" <<'PY' || fail "the light's colour or direction is off"
import math, sys
h = sys.argv[1].split()
l = sys.argv[2].split()
p = [float(v) for v in h[5:8]]
assert abs(p[2]) < 1e-5, p
d = [1 - p[0], 2 - p[1], 3 - p[2]]
r2 = sum(c * c for c in d)
r = math.sqrt(r2)
colour = [float(v) for v in l[3:6]]
direction = [float(v) for v in l[7:10]]
for got, intensity in zip(colour, (10, 20, 30)):
    want = intensity / (math.pi * r2)
    assert abs(got - want) < 1e-5, (got, want)
for got, want in zip(direction, d):
    assert abs(got - want / r) < 1e-5, (got, want / r)
PY

# The same as one JSON object.
expect "$kova" render probe lit.json --pixel 13,9 --sample 2 --json
printf '%s\n' "$out" | python3 -c '
import json, sys
o = json.load(sys.stdin)
assert o["hit"]["hit"] is True
assert o["supersample"] == [4, 2]
assert o["camera"]["O"] == [100.5, 0, -2]
assert len(o["lights"]) == 1 and len(o["lights"][0]["colour"]) == 3
assert o["metres"] == 0.0254
' || fail "--json is not the expected object"

# Without a metres scale, and a ray that misses.
scene '' >plain.json
printf '%s\n' "{$base, $camera, \"settings\": {\"size\": [32, 24], \"spp\": 1}}" >empty.json
expect "$kova" render probe plain.json --pixel 0,0
expect_line out 'metres none'
expect "$kova" render probe empty.json --pixel 5,5
expect_line out 'hit no distance 0 point 0 0 0 normal 0 0 0 geometric 0 0 0'
expect_line out 'lights 0'

# A region renders its pixels only and shows in the camera's margins.
scene ', "region": [4, 2, 8, 6]' >region.json
expect "$kova" render probe region.json --pixel 0,0
expect_match out ' margins 4 8 2 6$'
expect "$kova" render scene region.json -o region.png
expect_png region.png 32 24
[ "$(png_pixel region.png 2 12)" = "0 0 0" ] || fail "a pixel left of the region was rendered"
[ "$(png_pixel region.png 12 22)" = "0 0 0" ] || fail "a pixel below the region was rendered"
[ "$(png_pixel region.png 12 12)" != "0 0 0" ] || fail "a pixel of the region stayed black"

# Bad input: exit 1 naming the option or key (a number beyond double, such as 1e400, is refused
# by the JSON reader itself).
expect_fail -s 1 "$kova" render probe lit.json --pixel 32,0
expect_match err '--pixel 32,0: outside the 32x24 picture'
expect_fail -s 1 "$kova" render probe lit.json --pixel 3
expect_match err '--pixel 3: expected X,Y'
expect_fail -s 1 "$kova" render probe lit.json --pixel 1,1 --sample 4
expect_match err '--sample 4: expected 0..3'
cases=(
    ', "originOffset": ["a", 0, 0]|settings.originOffset: expected a number'
    ', "originOffset": [1, 2]|settings.originOffset'
    ', "metersScale": -2|settings.metersScale'
    ', "metersScale": 0|settings.metersScale'
    ', "rayBias": -0.5|settings.rayBias'
    ', "rayBias": 1.5|settings.rayBias'
    ', "secondaryRays": 1|settings.secondaryRays'
    ', "region": [16, 0, 16, 0]|settings.region: the margins'
    ', "region": [0, 0, 0]|settings.region'
)
for c in "${cases[@]}"; do
    scene "${c%%|*}" >bad.json
    expect_fail -s 1 "$kova" render probe bad.json --pixel 1,1
    expect_match err "${c##*|}"
    expect_fail -s 1 "$kova" render scene bad.json -o bad.png
    expect_match err "${c##*|}"
done
# A region that --size leaves without a pixel.
expect_fail -s 1 "$kova" render scene region.json --size 10x10 -o small.png
expect_match err 'settings.region: the margins'
echo "kova render probe: ok"
