# demo: render scene: a mirror and a glass sphere over a Lambert floor under an emitter, rendered by the core
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene spheres.json --size 128x128 --spp 8 --threads 8 -o "$DEMO_OUT/spheres.png"
