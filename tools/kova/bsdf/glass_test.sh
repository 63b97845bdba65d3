#!/usr/bin/env bash
# kova bsdf spectrum against the tables' rows and Cauchy's formula written out here; the glass
# and light adders listed; pictures against expectations computed here: a clear glass ball in
# front of a half-plane emitter shows it inverted as Snell's law at both surfaces gives it, the
# ball in a white furnace stays white, a light member renders its colour head-on and black from
# behind unless it emits there; the glass scene's bytes on 1 and 8 threads; bad options exit 1.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
expect "$kova" bsdf spectrum 555
expect_text out "xyz 0.62 1 0"
expect "$kova" bsdf spectrum 557.5
python3 - "$out" <<'PY' || fail "557.5 nm is not the midpoint of the 555 and 560 nm rows"
import sys
x, y, z = map(float, sys.argv[1].split()[1:])
assert abs(x - 0.66) < 1e-6 and abs(y - 0.995) < 1e-6 and z == 0, (x, y, z)
PY
expect "$kova" bsdf spectrum 357.5
expect_text out "xyz 0 0 0"
expect "$kova" bsdf spectrum 486.1 --ior 1.5 --abbe 40
python3 - "$out" <<'PY' || fail "the dispersed index is not Cauchy's"
import sys
lines = sys.argv[1].splitlines()
assert lines[0].startswith("xyz "), lines
n, v, w = 1.5, 40.0, 0.4861
f, c, d = 0.4861, 0.6563, 0.5892
b = (n - 1) / v / (1 / f ** 2 - 1 / c ** 2)
want = n - b / d ** 2 + b / w ** 2
got = float(lines[1].split()[1])
assert lines[1].startswith("ior ") and abs(got - want) < 2e-5, (got, want)
PY
expect "$kova" bsdf spectrum 589.2 --ior 1.5 --abbe 20
expect_line out "ior 1.5"
expect "$kova" bsdf list
expect_count out "^glass: " 1
expect_count out "^light: " 1
for bad in "0.5" "10001" "nan" "500 --ior 1.5 --abbe 0" "500 --ior 0 --abbe 40" \
    "500 --ior -1 --abbe 40" "500 --ior 1.5"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 "$kova" bsdf spectrum $bad
done
printf '{"members": [{"adder": "light", "emitBack": 2}]}\n' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err "emitBack"

# A clear ball (radius 1, index 1.5) at the origin, seen along +y by an orthographic camera 4
# wide, in front of an emitter covering x > 0 at y = 6.
cat >ball.json <<'JSON'
{"format": "kova-render-scene", "version": 1,
 "camera": {"projection": "ortho", "eye": [0, -10, 0], "target": [0, 0, 0],
            "up": [0, 0, 1], "orthoWidth": 4},
 "settings": {"size": [64, 64], "spp": 4, "threads": 4, "maxDepth": 32, "seed": 1, "gi": false},
 "materials": [{"name": "lamp", "kind": "emitter", "radiance": [1, 1, 1]},
               {"name": "clear", "kind": "closures", "members": [{"adder": "glass", "ior": 1.5}]}],
 "objects": [{"kind": "mesh", "material": "lamp",
              "vertices": [[0, 6, -40], [40, 6, -40], [40, 6, 40], [0, 6, 40]],
              "triangles": [[0, 1, 2], [0, 2, 3]]},
             {"kind": "sphere", "center": [0, 0, 0], "radius": 1, "material": "clear"}],
 "lights": [], "background": [0, 0, 0]}
JSON
expect "$kova" render scene ball.json -o ball.png
python3 - <<'PY' >columns.txt
import math
# Snell at both surfaces for the row through the centre; prints "column bright" for the
# columns whose ray lands at least 0.25 from the emitter's edge.
def refract(d, n, eta):
    c = -sum(a * b for a, b in zip(d, n))
    k = 1 - eta * eta * (1 - c * c)
    if k < 0:
        return None
    return [eta * a + (eta * c - math.sqrt(k)) * b for a, b in zip(d, n)]
for px in range(64):
    x = -2 + 4 * (px + 0.5) / 64
    if abs(abs(x) - 1) < 0.15:
        continue
    o, d = [x, -10.0, 0.0], [0.0, 1.0, 0.0]
    if abs(x) < 1:
        t = 10 - math.sqrt(1 - x * x)
        p = [o[i] + t * d[i] for i in range(3)]
        d = refract(d, p, 1 / 1.5)
        b = 2 * sum(p[i] * d[i] for i in range(3))
        t = -b
        q = [p[i] + t * d[i] for i in range(3)]
        d = refract(d, [-v for v in q], 1.5)
        if d is None:
            continue
        o = q
    if d[1] <= 0:
        continue
    t = (6 - o[1]) / d[1]
    hx = o[0] + t * d[0]
    if abs(hx) < 0.25:
        continue
    print(px, 1 if hx > 0 else 0)
PY
[ "$(grep -c ' 1$' columns.txt)" -ge 4 ] && [ "$(grep -c ' 0$' columns.txt)" -ge 4 ] ||
    fail "too few columns to check"
inverted=0
while read -r px bright; do
    read -r r _ _ < <(png_pixel ball.png "$px" 31)
    if [ "$bright" = 1 ]; then
        [ "$r" -ge 200 ] || fail "column $px should see the emitter: $r"
    else
        [ "$r" -le 40 ] || fail "column $px should see the dark half: $r"
    fi
    if [ "$px" -gt 22 ] && [ "$px" -lt 32 ] && [ "$bright" = 1 ]; then
        inverted=1
    fi
done <columns.txt
[ "$inverted" = 1 ] || fail "the ball does not invert the half-plane"

# The ball in a white furnace (background and environment white, maximum depth 32): white
# within 2 %.
python3 - <<'PY' >furnace.json
import json
s = json.load(open("ball.json"))
s["objects"] = [s["objects"][1]]
s["background"] = [1, 1, 1]
s["environment"] = [1, 1, 1]
print(json.dumps(s))
PY
expect "$kova" render scene furnace.json --size 32x32 --plane-means -o furnace.png
python3 - "$out" <<'PY' || fail "the glass ball is not white in the furnace"
import sys
line = [l for l in sys.argv[1].splitlines() if l.startswith("mean RGBA")][0]
r, g, b, a = map(float, line.split()[2:])
assert all(abs(v - 1) <= 0.02 for v in (r, g, b)), line
PY

# A light member of colour 2 filling the view: 2 head-on, black from behind; 2 from behind with
# emitBack when double-sided (the core asks a back hit for side 1, which a one-sided light
# does not answer).
for case in "front 0 0 2" "back 0 0 0" "back 0 1 0" "back 1 0 0" "back 1 1 2"; do
    read -r side double emit want <<<"$case"
    python3 - "$side" "$double" "$emit" <<'PY' >light.json
import json, sys
side, double, emit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
y = -1 if side == "front" else 1
s = {"format": "kova-render-scene", "version": 1,
     "camera": {"projection": "ortho", "eye": [0, 5 * y, 0], "target": [0, 0, 0],
                "up": [0, 0, 1], "orthoWidth": 2},
     "settings": {"size": [8, 8], "spp": 1, "threads": 1, "maxDepth": 4, "seed": 1, "gi": False},
     "materials": [{"name": "panel", "kind": "closures",
                    "members": [{"adder": "light", "color": [2, 2, 2], "doubleSided": double,
                                 "emitBack": emit}]}],
     "objects": [{"kind": "mesh", "material": "panel",
                  "vertices": [[-5, 0, -5], [5, 0, -5], [5, 0, 5], [-5, 0, 5]],
                  "triangles": [[0, 1, 2], [0, 2, 3]]}],
     "lights": [], "background": [0, 0, 0]}
print(json.dumps(s))
PY
    expect "$kova" render scene light.json --plane-means -o light.png
    expect_match out "^mean RGBA $want $want $want 1$"
done

# The glass scene, small: the same bytes on 1 and 8 threads.
scene="$root/examples/render/glass.json"
expect "$kova" render scene "$scene" --size 40x24 --spp 1 --threads 1 -o one.png
expect "$kova" render scene "$scene" --size 40x24 --spp 1 --threads 8 -o eight.png
cmp one.png eight.png || fail "1 and 8 threads render different bytes"
