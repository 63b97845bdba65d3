#!/usr/bin/env bash
# kova bsdf: the adders listed; a Lambert's albedo by its draws and by integrating eval agree; eval,
# sample and info answer the formulas at the harness point; bad members, pairs and options exit 1
# naming what is wrong.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
ex="$root/examples/bsdf"
expect "$kova" bsdf list
expect_count out '^diffuse: roughness 0;' 1
expect_count out '^transparent:' 1
# A Lambert of 0.7 seen at 37 degrees: draws of kind 2 and the integral give 0.7 both.
expect "$kova" bsdf furnace "$ex/lambert.json" --view 0,0.6,-0.8 --count 4096 --kind 2
python3 - "$out" <<'PY' || fail "the furnace does not give the albedo"
import sys
lines = dict(l.split(None, 1) for l in sys.argv[1].splitlines())
for key in ("sampled", "integrated"):
    values = [float(v) for v in lines[key].split()]
    assert all(abs(v - 0.7) < 0.007 for v in values), (key, values)
PY
# eval: rho cos with aligned normals (t = 1/2, f = 2 cos); the light passes on through the
# transparency (black here); a light behind gives nothing.
printf '0 0 -1 0.6 0 0.8\n0 0 -1 0 0.6 -0.8\n' >pairs.txt
expect "$kova" bsdf eval "$ex/lambert.json" --pairs pairs.txt
expect_text out "0.560000002 0.560000002 0.560000002 0 0 0
0 0 0 0 0 0"
expect "$kova" bsdf eval "$ex/lambert.json" --pairs pairs.txt --flags 2
expect_text out "0 0 0 0 0 0
0 0 0 0 0 0"
# Draws of kind 2: density 2 sqrt(u), weight the colour; kind 0 gives no context.
expect "$kova" bsdf sample "$ex/lambert.json" --view 0,0,-1 --count 4 --kind 2
expect_count out '^u .* density .* weight 0.699999988 0.699999988 0.699999988 answer 1$' 4
expect_match out '^u 0.125 dir .* density 0.707106769 '
expect "$kova" bsdf sample "$ex/lambert.json" --view 0,0,-1 --count 2
expect_text out "u 0.25 none
u 0.75 none"
expect "$kova" bsdf info "$ex/oren-nayar.json" --view 0,0.6,-0.8
python3 - "$out" <<'PY' || fail "the info object is wrong"
import json, sys
info = json.loads(sys.argv[1])
assert list(info) == ["side", "hasBRDF", "flags", "diffuseColor", "lightMult", "transparency",
                      "bsdfTransparency", "coverage", "selfIllumination", "sampleCount",
                      "diffuseNormal", "members"], list(info)
assert info["side"] == 0 and info["flags"] == 1 and info["members"] == 1
assert abs(info["diffuseColor"][1] - 0.55) < 1e-6 and info["coverage"] == [1, 1, 1]
PY
# Bad input.
printf '{"adder": "velvet"}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'members\[0\]\.adder'
printf '{"members": [{"adder": "diffuse"}, {"adder": "diffuse", "weight": [1, 2]}]}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'members\[1\]\.weight'
printf '{"adder": "diffuse", "gloss": 1}' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err 'members\[0\]: unknown key "gloss"'
expect_fail -s 1 "$kova" bsdf info "$tmp" --view 0,0,-1
expect_match err 'not a regular file'
printf '0 0 -1 0 0\n' >short.txt
expect_fail -s 1 "$kova" bsdf eval "$ex/lambert.json" --pairs short.txt
expect_match err 'line 1: expected six numbers'
printf '0 0 -1 0 0 1\n0 0 0 0 0 1\n' >zero.txt
expect_fail -s 1 "$kova" bsdf eval "$ex/lambert.json" --pairs zero.txt
expect_match err 'line 2: a zero vector'
expect_fail -s 1 "$kova" bsdf furnace "$ex/lambert.json" --view 0,0,-1 --count 0
expect_match err '--count 0: expected 1..10000000'
expect_fail -s 1 "$kova" bsdf eval "$ex/lambert.json" --pairs pairs.txt --flags 256
expect_match err '--flags 256: expected 0..255'
expect_fail -s 1 "$kova" bsdf sample "$ex/lambert.json" --view 0,0,0 --count 1
expect_match err '--view 0,0,0'
"$kova" bsdf furnace --help | grep -q -- '--kind' || fail "--help does not list --kind"
