#!/usr/bin/env bash
# kova render scene: the example renders the same bytes at 1 and 8 threads, writes PNG, EXR and
# PFM, and a scene with a fault exits 1 naming the key, writing nothing.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
scene="$root/examples/render/spheres.json"
expect "$kova" render scene "$scene" --size 40x30 --spp 2 --threads 8 -o eight.png -o e.exr -o e.pfm
expect_png eight.png 40 30
[ -s e.exr ] || fail "no EXR written"
expect "$kova" render scene "$scene" --size 40x30 --spp 2 --threads 1 -o one.png
cmp -s one.png eight.png || fail "1 and 8 threads give different pictures"
# The PFM: float RGB, 40 x 30, little-endian, finite values, something lit.
python3 - e.pfm <<'PY' || fail "the PFM is wrong"
import math, struct, sys
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
assert parts[0] == b"PF" and parts[1] == b"40 30" and float(parts[2]) < 0
values = struct.unpack("<%df" % (40 * 30 * 3), parts[3])
assert all(math.isfinite(v) for v in values)
assert max(values) > 0.05
PY

write() { printf '%s\n' "$1" >s.json; }
base='"format": "kova-render-scene", "version": 1'
cases=(
    "{$base, \"colour\": 1}|unknown key \"colour\""
    "{\"format\": \"other\", \"version\": 1}|format"
    "{\"format\": \"kova-render-scene\", \"version\": 2}|version"
    "{$base, \"settings\": {\"size\": [0, 10]}}|settings.size"
    "{$base, \"settings\": {\"spp\": 70000}}|settings.spp"
    "{$base, \"settings\": {\"threads\": 65}}|settings.threads"
    "{$base, \"settings\": {\"flakes\": 1}}|settings.flakes"
    "{$base, \"settings\": {\"oldBumpReflection\": \"on\"}}|settings.oldBumpReflection"
    "{$base, \"settings\": {\"giCache\": null}}|settings.giCache"
    "{$base, \"settings\": {\"colorSpace\": 8}}|settings.colorSpace"
    "{$base, \"settings\": {\"depthMode\": 1}}|settings.depthMode"
    "{$base, \"objects\": [{\"kind\": \"sphere\", \"material\": \"nope\"}]}|objects\[0\]\.material"
    "{$base, \"objects\": [{\"kind\": \"sphere\", \"radius\": 0}]}|objects\[0\]\.radius"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"obj\": \"missing.obj\"}]}|objects\[0\]\.obj"
    "{$base, \"background\": [1, 2]}|background"
    "{$base, \"camera\": {\"fov\": 1e999}}|number overflow"
    "{$base, \"camera\": {\"fov\": 180}}|camera.fov"
    "not json|not JSON"
    "{$base, \"lights\": [{\"kind\": \"point\", \"intensity\": [-1, 0, 0]}]}|lights\[0\]\.intensity"
    "{$base, \"lights\": [{\"kind\": \"sphere\", \"radius\": 0}]}|lights\[0\]\.radius"
    "{$base, \"lights\": [{\"kind\": \"rect\", \"size\": [0, 2]}]}|lights\[0\]\.size"
    "{$base, \"lights\": [{\"kind\": \"spot\", \"direction\": [0, 0, 0]}]}|lights\[0\]\.direction"
    "{$base, \"lights\": [{\"kind\": \"point\", \"subdivs\": 65}]}|lights\[0\]\.subdivs"
    "{$base, \"lights\": [{\"kind\": \"laser\"}]}|lights\[0\]\.kind"
    "{$base, \"lights\": [{\"kind\": \"point\", \"lightSelect\": \"key\"}]}|lights\[0\]\.lightSelect"
    "{$base, \"settings\": {\"lightSelect\": [\"n0\",\"n1\",\"n2\",\"n3\",\"n4\",\"n5\",\"n6\",\"n7\",\"n8\",\"n9\",\"n10\",\"n11\",\"n12\",\"n13\",\"n14\",\"n15\",\"n16\",\"n17\",\"n18\",\"n19\",\"n20\",\"n21\",\"n22\",\"n23\",\"n24\",\"n25\",\"n26\",\"n27\",\"n28\",\"n29\",\"n30\",\"n31\",\"n32\",\"n33\",\"n34\",\"n35\",\"n36\",\"n37\",\"n38\",\"n39\",\"n40\",\"n41\",\"n42\",\"n43\",\"n44\",\"n45\",\"n46\",\"n47\",\"n48\",\"n49\",\"n50\",\"n51\",\"n52\",\"n53\",\"n54\",\"n55\",\"n56\",\"n57\",\"n58\",\"n59\",\"n60\",\"n61\",\"n62\",\"n63\",\"n64\"]}}|at most 64 light-select channels"
    "{$base, \"settings\": {\"channels\": [\"shininess\"]}}|settings.channels"
    "{$base, \"settings\": {\"channels\": [\"ch99\"]}}|settings.channels: \"ch99\" is not a channel alias"
    "{$base, \"settings\": {\"channels\": [\"ch146\"]}}|settings.channels: \"ch146\" is not a channel alias"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[0,1,0]], \"triangles\": [[0,1,2]], \"uvs\": [[0,0],[1,0]]}]}|objects\[0\]: UV count of channel 1 does not match the corners"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[0,1,0]], \"triangles\": [[0,1,2]], \"normals\": [[0,0,1]]}]}|objects\[0\]: normal count does not match the corners"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[0,1,0]], \"triangles\": [[0,1,2]], \"motion\": [{\"translate\": [1,0,0]}]}]}|objects\[0\]\.motion"
    "{$base, \"objects\": [{\"kind\": \"sphere\", \"uvs\": []}]}|objects\[0\]\.uvs"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[0,1,0]], \"triangles\": [[0,1,2]], \"faceMaterials\": [\"gold\"]}]}|objects\[0\]\.faceMaterials\[0\]"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"lambert\"}], \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[1,0,0],[0,1,0]], \"triangles\": [[0,1,2]], \"faceMaterials\": [\"m\", \"m\"]}]}|objects\[0\]\.faceMaterials: expected one material a triangle"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"lambert\", \"absorption\": [1, 1, 1]}]}|materials\[0\]\.absorption"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"checker\", \"scale\": 0}]}|materials\[0\]\.scale"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[1e39,0,0],[0,1,0]], \"triangles\": [[0,1,2]]}]}|objects\[0\]\.vertices\[1\]: a coordinate beyond single precision"
    "{$base, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[0,0,0],[0,1,0],[1e38,0,0]], \"triangles\": [[0,1,2]], \"transform\": {\"scale\": [10,1,1]}}]}|objects\[0\]: vertex 2 (1e+38, 0, 0) is placed beyond single precision"
    "{$base, \"environment\": [-1, 0, 0]}|environment"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"glossy\", \"exponent\": 2e6}]}|materials\[0\]\.exponent"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"glossy\", \"exponent\": -1}]}|materials\[0\]\.exponent"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"lambert\", \"exponent\": 10}]}|materials\[0\]\.exponent"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\"}]}|materials\[0\]\.members"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"lambert\", \"members\": []}]}|materials\[0\]\.members"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"velvet\"}]}]}|materials\[0\]\.members\[0\]\.adder"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"diffuse\", \"shine\": 1}]}]}|materials\[0\]\.members\[0\]: unknown key \"shine\""
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"diffuse\"}, {\"adder\": \"diffuse\", \"color\": [1, 2]}]}]}|materials\[0\]\.members\[1\]\.color"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"diffuse\", \"roughness\": 1e39}]}]}|materials\[0\]\.members\[0\]\.roughness: expected a finite number"
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"transparent\", \"roughness\": 0.5}]}]}|materials\[0\]\.members\[0\]: unknown key \"roughness\""
    "{$base, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"diffuse\", \"normal\": [0, 0, 0]}]}]}|materials\[0\]\.members\[0\]\.normal"
    "{$base, \"materials\": [{\"name\": \"s\", \"kind\": \"layered\"}]}|materials\[0\]\.layers"
    "{$base, \"materials\": [{\"name\": \"s\", \"kind\": \"layered\", \"layers\": []}]}|materials\[0\]\.layers: expected a list of 1 to 8"
    "{$base, \"materials\": [{\"name\": \"l\", \"kind\": \"lambert\"}, {\"name\": \"s\", \"kind\": \"layered\", \"layers\": [$(printf '{"material": "l"},%.0s' 1 2 3 4 5 6 7 8){\"material\": \"l\"}]}]}|materials\[1\]\.layers: expected a list of 1 to 8"
    "{$base, \"materials\": [{\"name\": \"l\", \"kind\": \"lambert\"}, {\"name\": \"s\", \"kind\": \"layered\", \"layers\": [{\"material\": \"l\"}, {\"material\": \"nope\"}]}]}|materials\[1\]\.layers\[1\]\.material: no material \"nope\""
    "{$base, \"materials\": [{\"name\": \"a\", \"kind\": \"layered\", \"layers\": [{\"material\": \"b\"}]}, {\"name\": \"b\", \"kind\": \"layered\", \"layers\": [{\"material\": \"a\"}]}]}|layers\[0\]\.material: the layers loop back"
    "{$base, \"materials\": [{\"name\": \"l\", \"kind\": \"lambert\"}, {\"name\": \"s\", \"kind\": \"layered\", \"layers\": [{\"material\": \"l\", \"color\": [0.5, 1.5, 0]}]}]}|materials\[1\]\.layers\[0\]\.color"
    "{$base, \"materials\": [{\"name\": \"l\", \"kind\": \"lambert\"}, {\"name\": \"s\", \"kind\": \"layered\", \"layers\": [{\"material\": \"l\"}], \"transparency\": [-0.1, 0, 0]}]}|materials\[1\]\.transparency"
    "{$base, \"materials\": [{\"name\": \"l\", \"kind\": \"lambert\", \"transparency\": [0, 0, 0]}]}|materials\[0\]\.transparency"
    "{$base, \"materials\": [{\"name\": \"l\", \"kind\": \"lambert\"}, {\"name\": \"s1\", \"kind\": \"layered\", \"layers\": [{\"material\": \"l\"}]}, {\"name\": \"s2\", \"kind\": \"layered\", \"layers\": [{\"material\": \"s1\"}]}, {\"name\": \"s3\", \"kind\": \"layered\", \"layers\": [{\"material\": \"s2\"}]}, {\"name\": \"s4\", \"kind\": \"layered\", \"layers\": [{\"material\": \"s3\"}]}, {\"name\": \"s5\", \"kind\": \"layered\", \"layers\": [{\"material\": \"s4\"}]}]}|materials\[5\]\.layers: stacks nest at most 4 deep"
)
# The layered example: the same bytes at 1 and 8 threads.
expect "$kova" render scene "$root/examples/render/layered.json" --size 32x18 --spp 2 --threads 8 -o layered8.png
expect "$kova" render scene "$root/examples/render/layered.json" --size 32x18 --spp 2 --threads 1 -o layered1.png
cmp -s layered1.png layered8.png || fail "the layered example differs at 1 and 8 threads"
# --log prints the materials' log lines after the render (the core's own materials write none).
expect "$kova" render scene "$root/examples/render/layered.json" --size 8x6 --spp 1 --log -o log.png
expect_png log.png 8 6
for c in "${cases[@]}"; do
    write "${c%%|*}"
    expect_fail -s 1 "$kova" render scene s.json -o bad.png
    expect_match err "${c##*|}"
    [ ! -e bad.png ] || fail "a refused scene wrote a picture"
done
# A moving mesh with UVs and normals renders.
write "{$base, \"settings\": {\"channels\": [\"velocity\"]}, \"objects\": [{\"kind\": \"mesh\", \"vertices\": [[-1,-1,0],[1,-1,0],[1,1,0]], \"triangles\": [[0,1,2]], \"uvs\": [[0,0],[1,0],[1,1]], \"normals\": [[0,0,1],[0,0,1],[0,0,1]], \"motion\": [{\"translate\": [0,0,0]}, {\"translate\": [0.5,0,0]}]}]}"
expect "$kova" render scene s.json --size 8x8 --spp 1 -o moving.png
expect_png moving.png 8 8
# The lit example renders with its three lights; its EXR holds the light-select and channel
# layers beside RGBA.
expect "$kova" render scene "$root/examples/render/lit_plane.json" --size 32x24 --spp 1 -o lit.png -o lit.exr
expect_png lit.png 32 24
python3 - lit.exr <<'PY' || fail "lit.exr lacks its layers"
import sys
head = open(sys.argv[1], "rb").read(4096)
for name in (b"ls_key.R", b"ls_fill.B", b"normal.G", b"zdepth"):
    assert name + b"\0" in head, name
PY
# The channels example: a plane written alone, and the light-select means adding up to nearly
# the picture's: every light has a light-select name there and the background, which no light
# gives, is made black; what the glass sphere passes on by refraction is in no light's plane.
cube="$root/examples/render/cube_glass.json"
python3 -c 'import json, sys; s = json.load(open(sys.argv[1])); s["background"] = [0, 0, 0]; json.dump(s, open("cube_dark.json", "w"))' "$cube"
expect "$kova" render scene cube_dark.json --size 32x24 --spp 2 --plane-means -o cube.png -o cube.exr
expect_png cube.png 32 24
python3 - .stdout cube.exr <<'PY' || fail "the cube's planes do not add up"
import sys
means = {}
for line in open(sys.argv[1]):
    w = line.split()
    if w[0] == "mean" and w[1] == "RGBA":
        means["R"], means["G"], means["B"] = map(float, w[2:5])
    elif w[0] == "mean":
        means[w[1]] = float(w[2])
for c in "RGB":
    s = means["ls_key." + c] + means["ls_fill." + c]
    assert 0.85 * means[c] <= s <= 1.02 * means[c] + 1e-4, (c, s, means[c])
head = open(sys.argv[2], "rb").read(4096)
for name in (b"normal.R", b"zdepth", b"ls_key.G"):
    assert name + b"\0" in head, name
PY
expect "$kova" render scene "$cube" --size 16x12 --spp 1 --channel normal -o normal.png
expect_png normal.png 16 12
expect_fail -s 1 "$kova" render scene "$cube" --size 16x12 --spp 1 --channel gloss -o gloss.png
expect_match err 'no such channel'
[ ! -e gloss.png ] || fail "an unknown channel wrote a picture"
# A host scene goes to the render driver.
expect "$kova" render scene "$root/examples/host/render_lit.json" --size 32x24 --spp 1 -o host.png -o host.exr
expect_png host.png 32 24
[ -s host.exr ] || fail "no EXR of the host scene"
# Its photon log: the photons its module lights start (the lit scene's lights are the host's).
expect "$kova" render scene "$root/examples/host/render_lit.json" --size 8x6 --spp 1 --photons -o host.png
expect_line out "photons 0, dropped 0"
expect_fail -s 1 "$kova" render scene "$root/examples/host/render_lit.json" --plane-means -o host.png
expect_match err 'for kova-render-scene files'
expect_fail -s 1 "$kova" render scene "$root/examples/host/render_lit.json" --light-mis off -o host.png
expect_match err 'for kova-render-scene files'
# An alias plane the scene lists: the lit example's albedo (ch101, which its Lambert materials
# write); an alias outside ch100 .. ch145 is refused naming it.
expect "$kova" render scene "$root/examples/render/lit_plane.json" --size 32x24 --spp 1 --channel ch101 -o albedo.pfm
python3 - albedo.pfm <<'PY' || fail "the albedo plane is wrong"
import struct, sys
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
values = struct.unpack("<%df" % (32 * 24 * 3), parts[3])
# The floor's 0.75 and the red ball's 0.8 are there; nothing is brighter than an albedo.
assert any(abs(v - 0.75) < 1e-6 for v in values) and any(abs(v - 0.8) < 1e-6 for v in values)
assert max(values) <= 0.8 + 1e-6
PY
expect_fail -s 1 "$kova" render scene "$root/examples/render/lit_plane.json" --size 8x6 --spp 1 --channel ch146 -o alias.png
expect_match err '--channel ch146: not a channel alias'
grep -q 'ch100 .. ch145' help.txt 2>/dev/null || "$kova" render scene --help | grep -q 'ch100' || fail "--help does not name the aliases"
# Closures: more than 10000 members are refused; a diffuse sphere under a dome is its albedo
# (convex: one bounce, the light samples and the diffuse draws weighed against each other); a
# diffuse plane under a point light is rho / pi x I cos / r^2; the example renders the same bytes
# at 1 and 8 threads.
python3 -c "
import json
print(json.dumps({'format': 'kova-render-scene', 'version': 1, 'materials': [{'name': 'm', 'kind': 'closures', 'members': [{'adder': 'diffuse'}] * 10001}]}))" >s.json
expect_fail -s 1 "$kova" render scene s.json -o many.png
expect_match err 'materials\[0\]\.members: more than 10000 members'
write "{$base, \"camera\": {\"projection\": \"ortho\", \"eye\": [0, 0, 5], \"target\": [0, 0, 0], \"up\": [0, 1, 0], \"orthoWidth\": 1}, \"settings\": {\"giDepth\": 4, \"maxDepth\": 6}, \"materials\": [{\"name\": \"clay\", \"kind\": \"closures\", \"members\": [{\"adder\": \"diffuse\", \"weight\": [0.7, 0.7, 0.7]}]}], \"objects\": [{\"kind\": \"sphere\", \"radius\": 1, \"material\": \"clay\"}], \"lights\": [{\"kind\": \"dome\", \"radiance\": [1, 1, 1]}]}"
expect "$kova" render scene s.json --size 8x8 --spp 64 -o furnace.pfm
write "{$base, \"camera\": {\"projection\": \"ortho\", \"eye\": [0, 0, 5], \"target\": [0, 0, 0], \"up\": [0, 1, 0], \"orthoWidth\": 0.01}, \"settings\": {\"gi\": false}, \"materials\": [{\"name\": \"m\", \"kind\": \"closures\", \"members\": [{\"adder\": \"diffuse\", \"weight\": [0.5, 0.5, 0.5]}]}], \"objects\": [{\"kind\": \"mesh\", \"material\": \"m\", \"vertices\": [[-5,-5,0],[5,-5,0],[5,5,0],[-5,5,0]], \"triangles\": [[0,1,2],[0,2,3]]}], \"lights\": [{\"kind\": \"point\", \"position\": [0, 0, 2], \"intensity\": [4, 4, 4]}]}"
expect "$kova" render scene s.json --size 4x4 --spp 1 -o plane.pfm
python3 - furnace.pfm plane.pfm <<'PY' || fail "the closures pictures are wrong"
import math, struct, sys
def read(path, w, h):
    data = open(path, "rb").read()
    return struct.unpack("<%df" % (w * h * 3), data.split(b"\n", 3)[3])
furnace = read(sys.argv[1], 8, 8)
mean = sum(furnace[0::3]) / 64
assert abs(mean - 0.7) <= 0.015 * 0.7, mean
plane = read(sys.argv[2], 4, 4)
expected = 0.5 / math.pi * 4 / 4  # cos = 1, r = 2 at the view's centre
assert all(abs(v - expected) <= 0.02 * expected for v in plane[0::3]), (min(plane), expected)
PY
expect "$kova" render scene "$root/examples/render/closures.json" --size 40x30 --spp 2 --threads 1 -o closures1.png
expect "$kova" render scene "$root/examples/render/closures.json" --size 40x30 --spp 2 --threads 8 -o closures8.png
cmp -s closures1.png closures8.png || fail "closures: 1 and 8 threads give different pictures"
# The MIS example: the Lambert plane's mean is the same with the light samples weighed against
# its diffuse bounces and without; a word other than on or off is refused naming the option.
mis="$root/examples/render/mis.json"
expect "$kova" render scene "$mis" --size 48x30 --spp 16 --light-mis on --plane-means -o mis_on.pfm
printf '%s\n' "$out" | grep '^mean lighting.R\|^mean gi.R' | awk '{s += $3} END {print s}' >on.sum
expect "$kova" render scene "$mis" --size 48x30 --spp 16 --light-mis off --plane-means -o mis_off.pfm
printf '%s\n' "$out" | grep '^mean lighting.R\|^mean gi.R' | awk '{s += $3} END {print s}' >off.sum
python3 - "$(cat on.sum)" "$(cat off.sum)" <<'PY' || fail "the Lambert light differs with and without MIS"
import sys
on, off = float(sys.argv[1]), float(sys.argv[2])
assert on > 0.01 and abs(on - off) <= 0.03 * on, (on, off)
PY
"$kova" render scene --help >help.txt
grep -q -- '--light-mis' help.txt || fail "--help does not list --light-mis"
expect_fail -s 1 "$kova" render scene "$mis" --light-mis maybe -o mis.png
expect_match err '--light-mis maybe: expected on or off'
[ ! -e mis.png ] || fail "a refused option wrote a picture"
write "{$base}"
expect_fail -s 1 "$kova" render scene s.json -o out.tga
expect_match err 'written as .png, .exr or .pfm'
# Every output is checked before the render: an unwritable one is refused at once.
expect_fail -s 1 "$kova" render scene "$scene" --size 8x8 --spp 1 -o ok.png -o "$tmp/no/such/folder/x.png"
expect_match err 'no/such/folder/x.png: cannot be written'
[ ! -e ok.png ] || fail "a refused output still let the render write another"
# An albedo above 1 renders, with one warning for the scene.
write "{$base, \"materials\": [{\"name\": \"a\", \"kind\": \"lambert\", \"color\": [1.5, 1, 1]}, {\"name\": \"b\", \"kind\": \"checker\", \"color2\": [2, 2, 2]}], \"objects\": [{\"kind\": \"sphere\", \"material\": \"a\"}, {\"kind\": \"sphere\", \"material\": \"b\"}]}"
expect "$kova" render scene s.json --size 8x8 --spp 1 -o warm.png
expect_count err 'warning: materials\[0\] ("a"): an albedo above 1' 1
expect_count err 'warning:' 1
# A mirror floor filling the view under an environment of 0.5 shows 0.8 x 0.5 in every pixel;
# without a background colour, a pixel no sample covered is clear black in the PNG.
write "{$base, \"camera\": {\"eye\": [0, 0, 5], \"target\": [0, 0, 0], \"up\": [0, 1, 0], \"fov\": 30}, \"materials\": [{\"name\": \"m\", \"kind\": \"mirror\", \"color\": [0.8, 0.8, 0.8]}], \"objects\": [{\"kind\": \"mesh\", \"material\": \"m\", \"vertices\": [[-50,-50,0],[50,-50,0],[50,50,0],[-50,50,0]], \"triangles\": [[0,1,2],[0,2,3]]}], \"environment\": [0.5, 0.5, 0.5]}"
expect "$kova" render scene s.json --size 16x16 --spp 2 -o env.pfm
python3 - env.pfm <<'PY' || fail "the mirror does not show the environment"
import struct, sys
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
values = struct.unpack("<%df" % (16 * 16 * 3), parts[3])
assert all(abs(v - 0.4) < 1e-5 for v in values), (min(values), max(values))
PY
# With a background colour the PNG is opaque and shows it (once drawn with no coverage, it
# read as clear, and white in viewers).
write "{$base, \"objects\": [{\"kind\": \"sphere\", \"radius\": 3}], \"lights\": [{\"kind\": \"dome\"}]}"
expect "$kova" render scene s.json --size 16x16 --spp 1 -o clear.png
[ "$(png_pixel clear.png 0 0 rgba)" = "0 0 0 0" ] || fail "an uncovered pixel: $(png_pixel clear.png 0 0 rgba)"
[ "$(png_pixel clear.png 8 8 rgba | cut -d' ' -f4)" = 255 ] || fail "the covered centre is not opaque"
write "{$base, \"objects\": [{\"kind\": \"sphere\", \"radius\": 0.5}], \"background\": [0.02, 0.02, 0.03]}"
expect "$kova" render scene s.json --size 16x16 --spp 1 -o sky.png
[ "$(png_pixel sky.png 0 0 rgba)" = "39 39 48 255" ] || fail "the background pixel: $(png_pixel sky.png 0 0 rgba)"
# Ctrl-C stops the render between tiles: the picture so far is written and the exit is 1. The
# signal is sent once the tool has taken it over (its SigCgt mask shows SIGINT).
"$kova" render scene "$scene" --size 2048x2048 --spp 256 --threads 2 -o stopped.png >stop.out 2>stop.err &
pid=$!
for _ in $(seq 1 600); do
    mask=$(awk '/^SigCgt:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    (( (16#${mask:-0} & 2) != 0 )) && break
    sleep 0.1
done
kill -INT "$pid"
status=0
wait "$pid" || status=$?
[ "$status" = 1 ] || fail "an interrupted render exited $status: $(cat stop.err)"
grep -q 'the render was stopped' stop.err || fail "no word of the stop: $(cat stop.err)"
expect_png stopped.png 2048 2048
