#!/usr/bin/env bash
# kova glsl dump and run: a shader's image, one run with uniforms and inputs, a grid picture,
# and the errors of bad options and of runs that fail.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples=$2/examples/glsl
expect "$kova" glsl dump "$examples/phong.frag"
expect_match out '^image version 4 functions 2 globals 6 types 0 entry 0 size [0-9][0-9]*$'
expect_line out 'global 0 "diffuseColor" type -96 flags 0x9 array 0 size 12'
expect_line out 'global 4 "gl_FragColor" type -95 flags 0x8 array 0 size 16'
expect_line out 'global 5 "gl_TexCoord" type -95 flags 0x0 array 16 size 256'
expect_match out '^function 0 "main" params 0 locals [0-9][0-9]* code 0+[0-9][0-9]*$'
expect_match out '^function 1 "specular" params 3 locals 4 code [0-9][0-9]*+[0-9][0-9]*$'
expect_match out '^  [0-9a-f][0-9a-f]*: BVAR 550$'
expect_match out '^  [0-9a-f][0-9a-f]*: ELEM -95$'
expect_match out '^  [0-9a-f][0-9a-f]*: FSWZ 2 0x4$'
expect_match out '^  [0-9a-f][0-9a-f]*: DISCARD$'
expect_match out '^  [0-9a-f][0-9a-f]*: CALL 1$'
expect_match out '^  [0-9a-f][0-9a-f]*: CLAMPVS 3$'
expect_match out '^  [0-9a-f][0-9a-f]*: JZ [0-9a-f][0-9a-f]*$'
expect "$kova" glsl run "$examples/checker.frag" --texcoord 0.1,0.1 --set colorA=1,0,0
expect_text out $'color 1 0 0 1\nstatus 0 "No error"'
expect "$kova" glsl run "$examples/checker.frag" --texcoord 0.2,0.05
expect_text out $'color 0.150000006 0.200000003 0.349999994 1\nstatus 0 "No error"'
expect "$kova" glsl run "$examples/checker.frag" --texcoord 0.3,0.1 --set colorA=1,0,0 --set squares=2
expect_text out $'color 1 0 0 1\nstatus 0 "No error"'
printf 'uniform mat2 m;\nuniform ivec2 k;\nvoid main() { gl_FragColor = vec4(m[0] + vec2(k), m[1]); }\n' \
    >"$tmp/mat.frag"
expect "$kova" glsl run "$tmp/mat.frag" --set m=1,2,3,4 --set k=10,-20
expect_text out $'color 11 -18 3 4\nstatus 0 "No error"'
expect_fail -s 1 "$kova" glsl run "$tmp/mat.frag" --set k=1.5,2
expect_text err "kova glsl: '1.5' is not a value for uniform 'k'"
expect "$kova" glsl run "$examples/phong.frag" --texcoord 0.01,0.01
expect_text out $'color 0 0 0 1\nstatus 13 "Fragment shader discarded"'
expect "$kova" glsl run "$examples/checker.frag" --grid 16x8 -o "$tmp/checker.png"
expect_line out "wrote $tmp/checker.png 16x8"
[[ -s $tmp/checker.png ]] || fail "no picture"
expect_fail -s 1 "$kova" glsl run "$examples/checker.frag" --set colorA=1,0
expect_text err "kova glsl: uniform 'colorA' takes 3 values, not 2"
expect_fail -s 1 "$kova" glsl run "$examples/checker.frag" --set nothing=1
expect_text err "kova glsl: no uniform 'nothing'"
expect_fail -s 1 "$kova" glsl run "$examples/checker.frag" --set colorA
expect_fail -s 1 "$kova" glsl run "$examples/checker.frag" --grid 0x4 -o "$tmp/x.png"
expect_fail -s 1 "$kova" glsl run "$examples/checker.frag" --grid 5000x4 -o "$tmp/x.png"
printf 'void main() { gl_FragColor = vec4(kv_Normal, 1.0); }\n' >"$tmp/native.frag"
expect_fail -s 1 "$kova" glsl run "$tmp/native.frag"
expect_text out $'color 0 0 0 1\nstatus 17 "Not implemented"'
printf 'float f(float x) { return f(x); }\nvoid main() { gl_FragColor = vec4(f(1.0)); }\n' \
    >"$tmp/recursive.frag"
expect_fail -s 1 "$kova" glsl run "$tmp/recursive.frag"
expect_text err "$tmp/recursive.frag: unsupported: recursive call to 'f' at line 1"
echo ok
