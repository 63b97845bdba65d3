# demo: BSDF family, glass and light: the colour-matching values at 555 nm and the dispersed index at the F line, and a clear and a frosted glass sphere in front of a checker of emitter quads with a light member plane as "closures" materials
set -e
"$KOVA" bsdf spectrum 555
"$KOVA" bsdf spectrum 486.1 --ior 1.5 --abbe 40
cd "$EXAMPLES/render"
"$KOVA" render scene glass.json --size 96x60 --spp 2 -o "$DEMO_OUT/glass.png"
