# demo: GLSL core: a shader's uniforms, a shader that does not compile, a precompiled program
set -e
"$KOVA" glsl uniforms "$EXAMPLES/glsl/uniforms.frag"
expect_failure "a shader with an undeclared identifier" \
    "$KOVA" glsl check "$EXAMPLES/glsl/broken.frag"
"$KOVA" glsl export "$EXAMPLES/glsl/uniforms.frag" -o "$DEMO_OUT/uniforms.pfrag" --compress
"$KOVA" glsl check "$DEMO_OUT/uniforms.pfrag"
