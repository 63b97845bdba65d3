#!/usr/bin/env bash
# kova bsdf, the glossy members: the adders listed; the GTR functions at normal incidence against
# their closed forms; refraction by Snell's law and total internal reflection; a GGX member's
# albedo by its draws and by integrating eval agree; a glossy scene renders the same bytes on 1
# and 8 threads; bad pairs and options exit 1 naming what is wrong.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
ex="$root/examples/bsdf"
expect "$kova" bsdf list
for adder in blinn ward cooktorrance ggx phong mirror; do
    expect_count out "^$adder: " 1
done
# Normal incidence, alpha 0.3: D = 1 / (pi alpha^2), no masking, value = density = 2 pi D / 4.
printf '0 0 -1 0 0 1\n0 0.6 -0.8 0 -0.6 0.8\n' >pairs.txt
expect "$kova" bsdf microfacet --alpha 0.3 --gamma 2 --pairs pairs.txt
python3 - "$out" <<'PY' || fail "the GTR functions are wrong"
import math, sys
rows = [[float(v) for v in l.split()] for l in sys.argv[1].splitlines()]
assert len(rows) == 2
d = 1 / (math.pi * 0.09)
want = [d, 1, 1, 2 * math.pi * d / 4, 2 * math.pi * d / 4]
assert all(abs(a - b) < 1e-4 * b for a, b in zip(rows[0], want)), rows[0]
# The mirror pair at 36.87 degrees: Smith's G1 for tan = 0.75 on both sides.
g1 = 2 / (1 + math.sqrt(1 + 0.09 * 0.75 ** 2))
assert abs(rows[1][1] - g1) < 1e-5 and abs(rows[1][2] - g1) < 1e-5, rows[1]
PY
expect "$kova" bsdf microfacet --alpha 0.3 --beckmann --pairs pairs.txt
expect_match out '^[0-9.e+-]* 0 0 [0-9.e+-]* [0-9.e+-]*$'
# eta 1.5: straight through at normal incidence; 30 degrees from inside leaves at sin 0.75; 80
# degrees from inside reflects.
printf '0 0 -1 0 0 1\n0.5 0 0.8660254 0 0 1\n0.98480775 0 0.17364818 0 0 1\n' >dirs.txt
expect "$kova" bsdf refract --ior 1.5 --pairs dirs.txt
python3 - "$out" <<'PY' || fail "the refraction is wrong"
import sys
rows = [l.split() for l in sys.argv[1].splitlines()]
assert [r[3:] for r in rows] == [["tir", "0"], ["tir", "0"], ["tir", "1"]], rows
t = [[float(v) for v in r[:3]] for r in rows]
assert abs(t[0][2] + 1) < 1e-6 and abs(t[1][0] - 0.75) < 1e-5 and t[1][2] > 0, t
assert abs(t[2][0] - 0.98480775) < 1e-6 and abs(t[2][2] + 0.17364818) < 1e-6, t
PY
# GGX of glossiness 0.6 seen at 30 degrees: the draws' mean weight is the integral of eval.
expect "$kova" bsdf furnace "$ex/ggx.json" --view 0,0.5,-0.866 --count 65536
python3 - "$out" <<'PY' || fail "the GGX furnace does not agree"
import sys
lines = dict(l.split(None, 1) for l in sys.argv[1].splitlines())
s = [float(v) for v in lines["sampled"].split()]
i = [float(v) for v in lines["integrated"].split()]
assert all(abs(a - b) < 0.02 * b for a, b in zip(s, i)), (s, i)
assert all(0.7 < b <= 0.9 for b in i), i
PY
# The same bytes on 1 and 8 threads.
expect "$kova" render scene "$root/examples/render/glossy.json" --size 48x30 --spp 2 --threads 1 \
    -o one.png
expect "$kova" render scene "$root/examples/render/glossy.json" --size 48x30 --spp 2 --threads 8 \
    -o eight.png
cmp -s one.png eight.png || fail "1 and 8 threads differ"
# Bad input.
printf '0 0 -1 0 0 1\n0 0 0 0 0 1\n' >zero.txt
expect_fail -s 1 "$kova" bsdf microfacet --alpha 0.3 --pairs zero.txt
expect_match err 'line 2: a zero vector'
expect_fail -s 1 "$kova" bsdf refract --ior 1.5 --pairs zero.txt
expect_match err 'line 2: a zero vector'
printf '0 0 -1 0 0\n' >short.txt
expect_fail -s 1 "$kova" bsdf refract --ior 1.5 --pairs short.txt
expect_match err 'line 1: expected six numbers dx dy dz nx ny nz'
expect_fail -s 1 "$kova" bsdf refract --ior 0 --pairs dirs.txt
expect_match err '^kova bsdf: --ior'
expect_fail -s 1 "$kova" bsdf microfacet --alpha -1 --pairs pairs.txt
expect_match err '^kova bsdf: --alpha'
expect_fail -s 1 "$kova" bsdf microfacet --alpha 0.3 --pairs "$tmp"
expect_match err 'not a regular file'
printf '{"adder": "ggx", "roughness": 0.5}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'members\[0\]: unknown key "roughness"'
"$kova" bsdf microfacet --help | grep -q -- '--beckmann' || fail "--help does not list --beckmann"
