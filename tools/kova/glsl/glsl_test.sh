#!/usr/bin/env bash
# kova glsl: check, uniforms (lines and JSON) and export on the bundled shaders; errors as
# "FILE: MESSAGE" with exit 1.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples="$2/examples/glsl"
corpus="$2/platform/kova/glsl/testing/corpus"

expect "$kova" glsl check "$examples/uniforms.frag"
expect_text out "ok kind 1 uniforms 14 result-kind 2"
expect "$kova" glsl check --kind 0 "$corpus/types.frag"
expect_line out "ok kind 0 uniforms 27 result-kind 0"
expect_line out "warning 0:5: #pragma kova uniform gain color: 'gain' is a float, not a vec3 or vec4"

expect "$kova" glsl uniforms "$examples/uniforms.frag"
expect_line out "uniform useTexture type -100 size 4 array 0 flags 0x9 default 1"
expect_line out "uniform roughness type -98 size 4 array 0 flags 0x9 default 0.349999994"
expect_line out "uniform tiling type -97 size 16 array 0 flags 0x9 default 4 2"
expect_line out "uniform baseColor type -96 size 16 array 0 flags 0x19 default 0.800000012 0.300000012 0.100000001"
expect_line out "uniform steps type -93 size 16 array 0 flags 0x9 default 1 2 4"
expect_line out "uniform mirror type -91 size 16 array 0 flags 0x9 default 0 1"
expect_line out "uniform frame type -87 size 48 array 0 flags 0x9 default 1 0 0 0"
expect_line out "uniform diffuseMap type -84 size 8 array 0 flags 0x209 default"
expect_line out "uniform weights type -98 size 12 array 3 flags 0x9 default 0.25 0.5 0.25"
expect_line out "uniform rim type 0 size 32 array 0 flags 0x9 default"
expect_line out "result-kind 2"
expect "$kova" glsl uniforms --kind 0 "$examples/uniforms.frag"
expect_line out "uniform baseColor type -96 size 12 array 0 flags 0x19 default 0.800000012 0.300000012 0.100000001"
expect "$kova" glsl uniforms --json "$corpus/plain.frag"
expect_text out '{"resultKind": 0, "uniforms": []}'
expect "$kova" glsl uniforms --json "$examples/uniforms.frag"
python3 -c 'import json, sys; d = json.loads(sys.argv[1]); assert d["resultKind"] == 2; u = d["uniforms"][4]; assert u == {"name": "baseColor", "type": -96, "size": 16, "array": 0, "flags": 25, "default": [0.800000012, 0.300000012, 0.100000001]}, u' "$out" ||
    fail "unexpected JSON: $out"

# Errors: the file, then the message; exit 1.
expect_fail -s 1 "$kova" glsl check "$examples/broken.frag"
expect_text err "$examples/broken.frag: ERROR: 0:6: 'brightness' : undeclared identifier 
ERROR: 0:6: '' : compilation terminated "
expect_fail -s 1 "$kova" glsl uniforms "$tmp/none.frag"
expect_text err "$tmp/none.frag: cannot read file '$tmp/none.frag': No such file or directory"
expect_fail "$kova" glsl check --kind 3 "$examples/uniforms.frag"

# Export, plain and compressed, and compile back.
expect "$kova" glsl export "$examples/uniforms.frag" -o "$tmp/u.pfrag"
expect "$kova" glsl export "$examples/uniforms.frag" -o "$tmp/c.pfrag" --compress --kind 2
[ "$(head -c 8 "$tmp/c.pfrag")" = KVGLSL01 ] || fail "no magic"
[ "$(stat -c %s "$tmp/c.pfrag")" -lt "$(stat -c %s "$tmp/u.pfrag")" ] || fail "not compressed"
expect "$kova" glsl check "$tmp/c.pfrag"
expect_text out "ok kind 1 uniforms 14 result-kind 2"
head -c 40 "$tmp/c.pfrag" >"$tmp/cut.pfrag"
expect_fail -s 1 "$kova" glsl check "$tmp/cut.pfrag"
expect_match err "^$tmp/cut.pfrag: not a precompiled program: "
expect "$kova" glsl export --help
