# demo: BSDF family, glossy: the GTR microfacet functions for a few view and light pairs (D, the two maskings, the lobe value and its density), a GGX member's albedo by its draws beside the integral of its eval, and a GGX, a Ward and a Phong sphere over a mirror plane under a rect light as "closures" materials
set -e
cd "$EXAMPLES/bsdf"
"$KOVA" bsdf microfacet --alpha 0.3 --gamma 2 --pairs pairs.txt
"$KOVA" bsdf furnace ggx.json --view 0,0.5,-0.866 --count 65536
cd "$EXAMPLES/render"
"$KOVA" render scene glossy.json --size 160x100 --spp 4 --plane-means -o "$DEMO_OUT/glossy.png"
