# demo: the GLSL interpreter's arithmetic: two vec3 globals added into a third, and the
# dielectric Fresnel coefficients at normal incidence with eta 1.5
set -e
"$KOVA" glsl asm "$EXAMPLES/glsl/add3.glvm" --run
"$KOVA" glsl asm "$EXAMPLES/glsl/fresnel.glvm" --run
