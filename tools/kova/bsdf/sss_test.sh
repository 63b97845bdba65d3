#!/usr/bin/env bash
# kova bsdf sss and pack: the coefficients against the diffuse Fresnel polynomial, A, R(a') and
# Jensen's dipole profile (times pi) written out here; the packing's two worked cases; the sss
# adder listed and read; the subsurface scene renders the same bytes on 1 and 8 threads; bad
# options exit 1 naming what is wrong.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
expect "$kova" bsdf sss --ior 1.3 --phase 0 --scatter 1,0.5,0.25 --diffuse 0.8,0.5,0.3 \
    --profile 0.1,0.5,1,2
python3 - "$out" <<'PY' || fail "the subsurface coefficients are wrong"
import json, math, sys
j = json.loads(sys.argv[1])
keys = ["fdr", "fresnelA", "C", "singleScatterConst", "factor", "diffuseReflectance", "sigmaA",
        "sigmaSPrime", "albedoPrime", "sigmaTPrime", "sigmaTr", "diffusionD", "halfSigmaS",
        "realizedReflectance", "sigmaT", "singleAlbedo", "zr", "zv", "profile"]
assert list(j) == keys, list(j)
e = 1.3
fdr = -1.4399 / e ** 2 + 0.7099 / e + 0.6681 + 0.0636 * e
assert abs(j["fdr"] - fdr) < 1e-6, j["fdr"]
A = (1 + fdr) / (1 - fdr)
assert abs(j["fresnelA"] - A) < 1e-5
assert j["factor"] == 1
for c, mfp in enumerate([1, 0.5, 0.25]):
    a = j["albedoPrime"][c]
    assert abs(j["sigmaTr"][c] - 1 / mfp) < 1e-5
    s = math.sqrt(3 * (1 - a))
    R = a / 2 * (math.exp(-4 / 3 * A * s - s) + math.exp(-s))
    assert abs(j["realizedReflectance"][c] - R) < 1e-5
    # The single-scattering term (scatterMode 1): R(a') + a' x 2 C = the diffuse colour.
    want = [0.8, 0.5, 0.3][c]
    assert abs(R + a * j["singleScatterConst"] - want) < 2e-5, (R, want)
    tp = j["sigmaTPrime"][c]
    assert abs(tp - (1 / mfp) / math.sqrt(3 * (1 - a))) < 1e-4 * tp
    zr = 1 / tp
    zv = zr * (1 + 4 * A / 3)
    assert abs(j["zr"][c] - zr) < 1e-5 * zr and abs(j["zv"][c] - zv) < 1e-5 * zv
    tr = 1 / mfp
    for r, rd in zip([0.1, 0.5, 1, 2], j["profile"]):
        dr = math.sqrt(r * r + zr * zr)
        dv = math.sqrt(r * r + zv * zv)
        jensen = a / (4 * math.pi) * (zr * (tr * dr + 1) * math.exp(-tr * dr) / dr ** 3 +
                                      zv * (tr * dv + 1) * math.exp(-tr * dv) / dv ** 3)
        assert abs(rd[c] - math.pi * jensen) <= 1e-4 * math.pi * jensen + 1e-12, (r, c, rd)
PY
expect "$kova" bsdf sss --ior 1 --scatter 0,1,2 --diffuse 0.5,0.5,0.5 --table
python3 - "$out" <<'PY' || fail "eta 1 or the zero path is wrong"
import json, sys
j = json.loads(sys.argv[1])
assert abs(j["C"] - 0.073856026) < 1e-9 and abs(j["fdr"] - 0.0017) < 1e-6, j
assert j["sigmaTr"][0] == 0 and j["sigmaTPrime"][0] == 0
assert all(v == v for k in j for v in (j[k] if isinstance(j[k], list) else [j[k]]))
PY
expect "$kova" bsdf pack 1,0.5,0.25
expect_text out "64 32 16 129"
expect "$kova" bsdf pack 0,0,0
expect_text out "0 0 0 0"
expect "$kova" bsdf list
expect_count out "^sss: " 1
# Bad options.
expect_fail -s 1 "$kova" bsdf sss --ior 1.3 --scatter 1,2
expect_match err "--scatter"
expect_fail -s 1 "$kova" bsdf sss --ior nan
expect_match err "--ior"
radii=$(python3 -c 'print(",".join(["1"] * 1001))')
expect_fail -s 1 "$kova" bsdf sss --ior 1.3 --profile "$radii"
expect_match err "at most 1000"
expect_fail "$kova" bsdf sss --ior 1.3 --scatter-mode 1.5
expect_fail -s 1 "$kova" bsdf pack 1,x,2
expect_match err "pack"
printf '{"members": [{"adder": "sss", "scatterMode": 2.5}]}\n' >bad.json
expect_fail -s 1 "$kova" bsdf info bad.json --view 0,0,-1
expect_match err "scatterMode"
# The subsurface scene, small: the same bytes on 1 and 8 threads.
scene="$root/examples/render/subsurface.json"
expect "$kova" render scene "$scene" --size 40x24 --spp 1 --threads 1 -o one.png
expect "$kova" render scene "$scene" --size 40x24 --spp 1 --threads 8 -o eight.png
cmp one.png eight.png || fail "1 and 8 threads render different bytes"
# scatterMode 4 renders nothing: a subsurface sphere in front of the background leaves it as it
# is; scatterMode 1 covers it with its colour.
for mode in 4 1; do
    python3 - "$scene" "$mode" >m.json <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["materials"][1]["members"][0]["scatterMode"] = int(sys.argv[2])
s["objects"] = [o for o in s["objects"] if o["kind"] == "sphere"]
s["lights"] = [l for l in s["lights"] if l["kind"] == "directional"]
print(json.dumps(s))
PY
    expect "$kova" render scene m.json --size 24x16 --spp 1 --plane-means -o m.png
    if [ "$mode" = 4 ]; then
        expect_match out "^mean RGBA 1 1 1 0$"
    else
        python3 - "$out" <<'PY' || fail "the lit sphere does not cover the background"
import sys
line = [l for l in sys.argv[1].splitlines() if l.startswith("mean RGBA")][0]
r, g, b, a = map(float, line.split()[2:])
assert a > 0 and g < 1, line
PY
    fi
done
# A thick slab (diffuse colour 0.8, 0.4, 0.2) filling the view under a dome, white background:
# within (0, 1] with its hue.
python3 - "$scene" >slab.json <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["objects"] = [s["objects"][0]]
s["lights"] = [l for l in s["lights"] if l["kind"] == "dome"]
s["lights"][0]["radiance"] = [1, 1, 1]
s["camera"] = {"projection": "perspective", "eye": [0, 0, 4], "target": [0, 0, 0],
               "up": [0, 1, 0], "fov": 30}
print(json.dumps(s))
PY
expect "$kova" render scene slab.json --size 16x12 --spp 2 --plane-means -o slab.png
python3 - "$out" <<'PY' || fail "the slab is not within (0, 1] with its hue"
import sys
line = [l for l in sys.argv[1].splitlines() if l.startswith("mean RGBA")][0]
r, g, b, a = map(float, line.split()[2:])
assert 1 >= r > g > b > 0 and a == 1, line
PY
