# demo: BSDF family: a diffuse sphere (0.7) and an Oren-Nayar plane (roughness 0.5) under a point light, each a "closures" material whose members the family's diffuse adder sets up from per-thread pools at every hit
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene closures.json --size 160x120 --spp 8 --plane-means -o "$DEMO_OUT/closures.png"
