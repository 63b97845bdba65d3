#!/usr/bin/env bash
# kova bsdf and the hair member: the tables' lines and refusals, the normalisations against a
# plain quadrature, the hair furnace (the draws' mean against the integral of eval), and a hair
# sphere under a white dome whose centre pixel is (1 / pi) x the integral of its eval over the
# lights above the shading normal, the same bytes with 1 and 8 threads.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
ex="$root/examples/bsdf"
expect "$kova" bsdf list
expect_count out '^hair: diffuseColor \[0,0,0\], overallColor \[1,1,1\],' 1
# The sine table: 50 entries from 0 to 1, symmetric, 24 and 25 either side of 0.5.
expect "$kova" bsdf hair-tables --table sine
python3 - "$out" <<'PY' || fail "the sine table is wrong"
import sys
v = [float(x) for x in sys.argv[1].split()]
assert len(v) == 50 and v[0] == 0 and abs(v[49] - 1) < 1e-6, v
assert v[24] < 0.5 < v[25], v[24:26]
assert all(abs(v[k] + v[49 - k] - 1) < 1e-6 for k in range(50))
PY
expect "$kova" bsdf hair-tables --table longitudinal --cell 30,20
python3 - "$out" <<'PY' || fail "the longitudinal cell is not a distribution"
import sys
v = [float(x) for x in sys.argv[1].split()]
assert len(v) == 50 and v[0] == 0 and abs(v[49] - 1) < 1e-6 and v == sorted(v), v
PY
expect "$kova" bsdf hair-tables --table lobe --cell 49,49
expect_count out '^0\( 0\)*$' 1
for cell in 50,0 0,-1 3 0,0,0 x,1; do
    expect_fail -s 1 "$kova" bsdf hair-tables --table lobe --cell "$cell"
    expect_match err "--cell $cell"
done
expect_fail -s 1 "$kova" bsdf hair-tables --table sine --cell 0,1
expect_fail -s 1 "$kova" bsdf hair-tables --table glossy
expect_match err 'expected longitudinal, lobe or sine'
# The normalisations against a midpoint quadrature of the lobes (1 %).
expect "$kova" bsdf hair-norm --sigma 0.2 --cos 0.3 --sigma-phi 0.5
python3 - "$out" <<'PY' || fail "the normalisations disagree with the quadrature"
import math, sys
got = dict((l.split()[0], float(l.split()[1])) for l in sys.argv[1].splitlines())
def g(s, x):
    return math.exp(-x * x / (2 * s * s)) / (s * math.sqrt(2 * math.pi))
s, c, sp = 0.2, 0.3, 0.5
wo = (-math.sqrt(1 - c * c), 0.0, c)
nz, nphi = 600, 300
r = tt = 0.0
for i in range(nz):
    z = -1 + 2 * (i + 0.5) / nz
    ti, tr = math.asin(z), math.asin(-c)
    m = g(s, (ti + tr) / 2) * math.sqrt(1 - z * z) / math.cos((tr - ti) / 2) ** 2
    for j in range(nphi):
        phi = 2 * math.pi * (j + 0.5) / nphi
        cp = math.cos(phi) # the light's projection against -wo's, (1, 0)
        r += m * math.sqrt((cp + 1) / 2)
        tt += m * g(sp, math.pi - math.acos(max(-1.0, min(1.0, cp))))
cell = (2 / nz) * (2 * math.pi / nphi) / (2 * math.pi)
for key, want in (("normR", r * cell), ("normTT", tt * cell)):
    assert abs(got[key] - want) < 0.01 * want, (key, got[key], want)
PY
for bad in "--sigma 1.5 --cos 0" "--sigma -0.1 --cos 0" "--sigma 0.5 --cos 2" \
    "--sigma 0.5 --cos 0 --sigma-phi 3"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 "$kova" bsdf hair-norm $bad
    expect_match err 'expected'
done
# The furnace of the example: every lobe's draws against the integral of eval; the draws do
# not stop at the shading normal, so the integral (cut there by eval) is the smaller.
expect "$kova" bsdf furnace "$ex/hair.json" --view 0,1,0 --count 65536 --kind 2
python3 - "$out" <<'PY' || fail "the hair furnace is off"
import sys
lines = dict(l.split(None, 1) for l in sys.argv[1].splitlines())
s = [float(v) for v in lines["sampled"].split()]
i = [float(v) for v in lines["integrated"].split()]
want = [0.3 + 0.2 + 0.2 + 0.25, 0.2 + 0.2 + 0.12 + 0.15, 0.1 + 0.2 + 0.05 + 0.05]
for a, b, w in zip(s, i, want):
    assert abs(a - w) < 0.12 * w and 0 < b < a, (s, i)
PY
printf '{"adder": "hair", "glossiness": [1, 2]}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'members\[0\]\.glossiness: expected four numbers'
printf '{"adder": "hair", "cachedGI": 2}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'members\[0\]\.cachedGI: expected 0 or 1'
printf '{"adder": "diffuse", "primaryColor": [1, 1, 1]}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'unknown key "primaryColor"'

# A hair sphere under a white dome, seen head on: the centre pixel against (1 / pi) x the
# integral of eval over the upper hemisphere of its shading normal (0, -1, 0), view (0, 1, 0).
member='{"adder": "hair", "tangent": [0, 0, 1], "diffuseColor": [0.3, 0.2, 0.1],
  "primaryColor": [0.2, 0.2, 0.2], "secondaryColor": [0.15, 0.1, 0.05],
  "transmissionColor": [0.2, 0.1, 0.05], "glossiness": [0.6, 0.5, 0.5, 0.4]}'
printf '%s\n' "$member" >sphere-member.json
cat >dome.json <<JSON
{"format": "kova-render-scene", "version": 1,
 "camera": {"projection": "perspective", "eye": [0, -6, 0], "target": [0, 0, 0],
            "up": [0, 0, 1], "fov": 2},
 "settings": {"size": [5, 5], "spp": 2048, "threads": 8, "maxDepth": 2, "seed": 2, "gi": false},
 "materials": [{"name": "hair", "kind": "closures", "members": [$member]}],
 "objects": [{"kind": "sphere", "center": [0, 0, 0], "radius": 1, "material": "hair"}],
 "lights": [{"kind": "dome", "radiance": [1, 1, 1]}],
 "background": [1, 1, 1]}
JSON
expect "$kova" render scene dome.json --light-mis off -o eight.pfm
expect "$kova" render scene dome.json --light-mis off --threads 1 -o one.pfm
cmp -s one.pfm eight.pfm || fail "1 and 8 threads give different pictures"
python3 - >pairs.txt <<'PY'
import math
nz, nphi = 200, 400
for i in range(nz):
    z = -1 + 2 * (i + 0.5) / nz
    s = math.sqrt(1 - z * z)
    for j in range(nphi):
        phi = 2 * math.pi * (j + 0.5) / nphi
        print(0, 1, 0, s * math.cos(phi), s * math.sin(phi), z)
PY
expect "$kova" bsdf eval sphere-member.json --normal 0,-1,0 --pairs pairs.txt
printf '%s\n' "$out" >evals.txt
python3 - eight.pfm evals.txt <<'PY' || fail "the dome's centre pixel is not the integral of eval"
import struct, sys, math
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
w, h = map(int, parts[1].split())
px = struct.unpack("<%df" % (w * h * 3), parts[3][: w * h * 12])
c = ((h // 2) * w + w // 2) * 3
pixel = px[c : c + 3]
sums = [0.0, 0.0, 0.0]
for line in open(sys.argv[2]):
    v = [float(x) for x in line.split()]
    for k in range(3):
        sums[k] += v[k]
cell = (2 / 200) * (2 * math.pi / 400) / math.pi
want = [s * cell for s in sums]
for a, b in zip(pixel, want):
    assert b > 0 and abs(a - b) < 0.03 * b, (pixel, want)
PY
