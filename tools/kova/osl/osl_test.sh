#!/usr/bin/env bash
# kova osl: the query of a hand-written OSO file (text and JSON), the compile of an OSL source
# with an include, -D and -Werror, the mapper texts, and the refusals: a malformed OSO file, a
# compile error with its place, a FIFO, an unknown -W option.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples=$2/examples/osl

expect "$kova" osl query "$examples/lambert.oso"
expect_line out "surface lambert"
expect_line out "param float Kd = 0.800000012"
expect_line out "    metadata string options = \"Plain|Tinted|Inverted\""
expect_line out "oparam closure color bsdf (no default)"
expect_count out '^param\|^oparam' 5

expect "$kova" osl query --json "$examples/lambert.oso"
python3 - "$out" <<'PY'
import json, sys
q = json.loads(sys.argv[1])
assert list(q) == ["shadertype", "shadername", "metadata", "params"], list(q)
assert q["shadertype"] == "surface" and q["shadername"] == "lambert"
cs = q["params"][1]
assert list(cs) == ["name", "type", "output", "validdefault", "varlenarray", "isstruct",
                    "isclosure", "basetype", "aggregate", "vecsemantics", "arraylen", "default",
                    "metadata"], list(cs)
assert (cs["type"], cs["basetype"], cs["aggregate"], cs["vecsemantics"]) == ("color", "float", 3, "color")
bsdf = q["params"][4]
assert bsdf["isclosure"] and bsdf["output"] and bsdf["basetype"] == "unknown" and bsdf["default"] == []
assert q["params"][0]["metadata"][0] == {"name": "label", "type": "string", "value": ["Diffuse weight"]}
PY

expect "$kova" osl compile "$examples/marble.osl" -o "$tmp/marble.oso"
expect_line out "$tmp/marble.oso: surface marble, 12 parameters"
expect "$kova" osl query --json "$tmp/marble.oso"
python3 - "$out" <<'PY'
import json, sys
q = json.loads(sys.argv[1])
p = {x["name"]: x for x in q["params"]}
assert abs(p["base"]["default"][0] - 0.92) < 1e-6, p["base"]
assert abs(p["turbulence"]["default"][0] - 0.785398185) < 1e-6
assert p["octaves"]["default"] == [6] and p["octaves"]["basetype"] == "int"
assert p["weights"]["type"] == "float[3]" and p["weights"]["arraylen"] == 3
assert p["placement"]["aggregate"] == 16
assert p["bump"]["validdefault"] is False and p["bump"]["default"] == []
assert q["metadata"][1] == {"name": "category", "type": "string", "value": ["Kova/Examples"]}
PY
# The .osl file straight into the query gives the same parameters.
expect "$kova" osl query --json "$examples/marble.osl"
compiled=$out
expect "$kova" osl query --json "$tmp/marble.oso"
[ "$compiled" = "$out" ] || fail "querying the source and its OSO differ"

printf '#define V 1\n#define V 2\nshader t(float f = V, float g = SCALE) {}\n' >"$tmp/warn.osl"
expect "$kova" osl compile "$tmp/warn.osl" -o "$tmp/warn.oso" -D SCALE=3 -U NOTHING
expect_line err "$tmp/warn.osl:2: warning: 'V' redefined"
expect "$kova" osl query "$tmp/warn.oso"
expect_line out "param float g = 3"
expect_fail -s 1 "$kova" osl compile "$tmp/warn.osl" -o "$tmp/strict.oso" -DSCALE=3 -Werror
expect_line err "$tmp/warn.osl:2: error: 'V' redefined"
[ ! -e "$tmp/strict.oso" ] || fail "a failed compile wrote its output"
expect_fail -s 2 "$kova" osl compile "$tmp/warn.osl" -o "$tmp/x.oso" -Wall

printf 'shader t(\n  float a = 1,\n  float b = 2 3) {}\n' >"$tmp/bad.osl"
expect_fail -s 1 "$kova" osl query "$tmp/bad.osl"
expect_line err "$tmp/bad.osl:3: error: syntax error: unexpected '3'"

printf 'OpenShadingLanguage 1.00\nshader s\nparam color c 1 0\ncode ___main___\nend\n' >"$tmp/bad.oso"
expect_fail -s 1 "$kova" osl query "$tmp/bad.oso"
expect_text err "kova osl: $tmp/bad.oso: line 3: expected 3 default values for color c, found 2"
mkfifo "$tmp/fifo.oso"
expect_fail -s 1 timeout 120 "$kova" osl query "$tmp/fifo.oso"
expect_text err "kova osl: $tmp/fifo.oso: not a regular file"

expect "$kova" osl mapper "Low:0|High:1" --mapper
expect_text out 'count 2
item 0 name "Low" int 0 float 0 string "0" values 0 0 0
item 1 name "High" int 1 float 1 string "1" values 1 1 1'
expect "$kova" osl mapper "a|b||c" -n 2
expect_text out 'count 3
item 0 name "a" int 0 float 0 string - values 0 0
item 1 name "b" int 1 float 1 string - values 1 1
item 2 name "c" int 2 float 2 string - values 2 2'
expect "$kova" osl mapper "|"
expect_text out "count 0"
expect_fail -s 2 "$kova" osl mapper "a" -n -1
