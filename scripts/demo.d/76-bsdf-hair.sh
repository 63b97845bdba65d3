# demo: BSDF family: the hair BSDF's sine sampling table (50 entries from 0 to 1), the reflection and transmission lobes' sphere normalisations, the hair member's furnace (its draws' mean, all four lobes over the whole sphere, beside the integral of eval above the shading normal), and three hair-shaded spheres as "closures" materials with their highlights and the glow of a back light through the fibres
set -e
cd "$EXAMPLES/bsdf"
"$KOVA" bsdf hair-tables --table sine
"$KOVA" bsdf hair-norm --sigma 0.2 --cos 0.3 --sigma-phi 0.5
"$KOVA" bsdf furnace hair.json --view 0,1,0 --count 65536 --kind 2
cd "$EXAMPLES/render"
"$KOVA" render scene hair.json --size 160x80 --spp 8 -o "$DEMO_OUT/hair.png"
