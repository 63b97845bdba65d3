# demo: the GLSL interpreter's calls of natives, traced: gl_TexCoord[1], gl_FragCoord, a texture
# lookup and kv_evalLight, then the same run with the gl_TexCoord entry left null
set -e
"$KOVA" glsl asm "$EXAMPLES/glsl/texcoord.glvm" --run --trace-natives
echo "-- with entry 21 (gl_TexCoord) null:"
"$KOVA" glsl asm "$EXAMPLES/glsl/texcoord.glvm" --run --trace-natives --null 21
