# demo: render lights: a plane and two spheres under a point, a spot and a soft rectangle light; the means of the light-select planes (key and fill) add up to the picture's
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene lit_plane.json --size 128x128 --spp 8 --threads 8 --plane-means -o "$DEMO_OUT/lit.png" -o "$DEMO_OUT/lit.exr"
