#!/usr/bin/env bash
# kova glsl: the codes and type sizes; the add3 example's image; a listing's error with its
# line; a file that cannot be read.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples=$2/examples/glsl
expect "$kova" glsl codes
expect_line out 'code 0 "No error"'
expect_line out 'code 22 "Unable to instantiate an object of an unknown type"'
expect_line out 'code 25 "Initialization error."'
expect_line out 'code 26 "Unknown error"'
expect_line out 'type -88 value 16 element 8'
expect_line out 'type -86 value 64 element 16'
expect_line out 'type -78 value 8 element 8'
expect_count out '^code ' 27
expect_count out '^type ' 23
expect "$kova" glsl asm "$examples/add3.glvm"
expect_line out 'version 4'
expect_line out 'entry 0'
expect_line out 'fragcolor -1'
expect_line out 'global 1 "b" type -96 flags 0x0 array 0 size 12'
expect_line out 'function 0 "main" params 0 locals 0 code 12'
printf 'function f\n  PUSHL 0\n  FADD 300\n' >"$tmp/bad.glvm"
expect_fail -s 1 "$kova" glsl asm "$tmp/bad.glvm"
expect_text err "kova glsl: $tmp/bad.glvm: line 3: lane count '300' is out of range 0..255"
expect_fail -s 1 "$kova" glsl asm "$tmp/missing.glvm"
expect_text err "kova glsl: cannot read $tmp/missing.glvm"
expect_fail -s 1 "$kova" glsl asm "$tmp"
expect "$kova" glsl asm "$examples/fresnel.glvm"
expect_line out 'global 3 "Kr" type -98 flags 0x0 array 0 size 4'
expect_line out 'function 0 "main" params 0 locals 0 code 30'
expect "$kova" glsl asm "$examples/moves.glvm" --run
expect_line out 'status 0 "No error"'
expect_line out 'global "seven" = 7'
expect_line out 'global "half" = 0.5'
expect_line out 'global "fellThrough" = 1'
expect_line out 'global "skipped" = 0'
expect_line out 'global "arrCopy" = 0.5 1.5 2.5'
expect "$kova" glsl asm "$examples/loop.glvm" --run --context-word 42
expect_line out 'status 11 "Shader execution timed out"'
expect_line out 'global "g" = 1'
printf 'function main\n UNIMP10\n' >"$tmp/unimp.glvm"
expect "$kova" glsl asm "$tmp/unimp.glvm" --run
expect_text out 'status 17 "Not implemented"'
expect "$kova" glsl asm "$examples/add3.glvm" --run
expect_line out 'status 0 "No error"'
expect_line out 'global "sum" = 1.5 2.25 -1'
expect "$kova" glsl asm "$examples/fresnel.glvm" --run
expect_line out 'global "Kr" = 0.040000014'
expect_line out 'global "Kt" = 2.15999985'
expect_line out 'global "R" = 0 0 1'
expect_line out 'global "Tr" = 0 0 -1'
printf 'function main\n PUSHZ\n' >"$tmp/falls.glvm"
expect_fail -s 1 "$kova" glsl asm "$tmp/falls.glvm" --run
expect_text err "kova glsl: $tmp/falls.glvm: function 0 at 0: control reaches past the code or into an instruction"
expect "$kova" glsl asm "$examples/texcoord.glvm" --run --trace-natives
expect_line out 'native 21 out 2 1'
expect_line out 'native 2 out 1 -1'
expect_line out 'native 26 texture sampler 7 coords 0 0 count 2 scale 16 extra 0 flag 0'
expect_line out 'native 33 light index 0 position 1 2 3 normal 0 0 1'
expect_line out 'native 0 colour 0 0 0 0'
expect_line out 'native 1 depth 0.5'
expect_line out 'status 0 "No error"'
expect "$kova" glsl asm "$examples/texcoord.glvm" --run --trace-natives --null 21,1
expect_count out '^native 21 ' 0
expect_count out '^native 1 ' 0
expect_line out 'native 2 out 1 -1'
expect_fail -s 1 "$kova" glsl asm "$examples/texcoord.glvm" --run --null 68
expect_text err "kova glsl: --null 68 is not an entry of 0..67"
