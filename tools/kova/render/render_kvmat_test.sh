#!/usr/bin/env bash
# kova render scene with "kvmat" materials: the core's material-library plug-in shades a plane
# exactly as its Lambert under a directional light; a library it cannot use shades black with
# the core's line on stderr.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"

cat >lib.kvmat <<'KV'
kvmat 1
material "first"
  diffuse 0.3 0.3 0.3
end
material "swatch"
  diffuse 0.8 0.4 0.2
end
KV
scene() { # MATERIAL-JSON
    cat >s.json <<JSON
{"format": "kova-render-scene", "version": 1,
 "camera": {"projection": "ortho", "eye": [0, 0, 5], "target": [0, 0, 0], "up": [0, 1, 0],
            "orthoWidth": 2},
 "settings": {"size": [8, 8], "spp": 2, "threads": 4, "gi": false},
 "materials": [$1],
 "objects": [{"kind": "mesh", "material": "m",
              "vertices": [[-10, -10, 0], [10, -10, 0], [10, 10, 0], [-10, 10, 0]],
              "triangles": [[0, 1, 2], [0, 2, 3]]}],
 "lights": [{"kind": "directional", "direction": [0, 0, -1], "irradiance": [2.5, 2.5, 2.5]}]}
JSON
}
check_pfm() { # FILE R G B: every pixel within 1e-4 relative
    python3 - "$@" <<'PY' || fail "$1 is not diffuse x E / pi everywhere"
import struct, sys
data = open(sys.argv[1], "rb").read()
parts = data.split(b"\n", 3)
w, h = map(int, parts[1].split())
values = struct.unpack("<%df" % (w * h * 3), parts[3][:w * h * 12])
want = [float(v) for v in sys.argv[2:5]]
for i, v in enumerate(values):
    expected = want[i % 3]
    assert abs(v - expected) <= 1e-4 * max(expected, 1e-30), (i, v, expected)
PY
}
E=2.5
PI=3.141592653589793
scene '{"name": "m", "kind": "kvmat", "file": "lib.kvmat", "material": "swatch"}'
expect "$kova" render scene s.json -o kv.pfm
check_pfm kv.pfm "$(python3 -c "print(0.8*$E/$PI)")" "$(python3 -c "print(0.4*$E/$PI)")" \
    "$(python3 -c "print(0.2*$E/$PI)")"
# The same as the core's own Lambert of that colour.
scene '{"name": "m", "kind": "lambert", "color": [0.8, 0.4, 0.2]}'
expect "$kova" render scene s.json -o lambert.pfm
cmp -s kv.pfm lambert.pfm || fail "the kvmat swatch differs from the core's Lambert"

# No "material": the file's first.
scene '{"name": "m", "kind": "kvmat", "file": "lib.kvmat"}'
expect "$kova" render scene s.json -o first.pfm
check_pfm first.pfm "$(python3 -c "print(0.3*$E/$PI)")" "$(python3 -c "print(0.3*$E/$PI)")" \
    "$(python3 -c "print(0.3*$E/$PI)")"

# A missing library and a missing material: black, with the core's sink line.
scene '{"name": "m", "kind": "kvmat", "file": "none.kvmat", "material": "swatch"}'
expect "$kova" render scene s.json -o none.pfm
check_pfm none.pfm 0 0 0
expect_match err "^kova render: core: sink error \"kvmat: ./none.kvmat:0: "
expect_count err 'sink error' 1
scene '{"name": "m", "kind": "kvmat", "file": "lib.kvmat", "material": "nobody"}'
expect "$kova" render scene s.json -o nobody.pfm
check_pfm nobody.pfm 0 0 0
expect_line err 'kova render: core: sink error "kvmat: no material \"nobody\" in \"./lib.kvmat\""'

# The scene's keys are checked.
scene '{"name": "m", "kind": "kvmat"}'
expect_fail "$kova" render scene s.json -o x.pfm
expect_match err 'a kvmat material needs a file'
scene '{"name": "m", "kind": "lambert", "file": "lib.kvmat"}'
expect_fail "$kova" render scene s.json -o x.pfm
expect_match err 'only a kvmat material names a library'

# The example swatches render.
expect "$kova" render scene "$root/examples/render/kvmat/swatches.json" --size 48x32 --spp 1 \
    -o swatches.png
expect_png swatches.png 48 32
[ -z "$err" ] || [ "$(grep -c 'sink error' <<<"$err")" = 0 ] || fail "the swatches report: $err"
