# demo: render depth: 200 spheres and a small OBJ rabbit seen by the ray kernel, drawn as depth
set -e
cd "$EXAMPLES/render"
"$KOVA" render depth bunny.obj --spheres 200 --size 256x256 --threads 8 -o "$DEMO_OUT/depth.png"
