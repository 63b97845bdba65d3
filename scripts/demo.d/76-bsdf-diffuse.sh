# demo: BSDF family: the Oren-Nayar member's eval for a few view and light pairs, a Lambert's albedo by its diffuse draws beside the integral of its eval (both 0.7), and a diffuse sphere (0.7) and an Oren-Nayar plane (roughness 0.5) under a point light as "closures" materials, whose members the family's diffuse adder sets up from per-thread pools at every hit
set -e
cd "$EXAMPLES/bsdf"
"$KOVA" bsdf eval oren-nayar.json --pairs pairs.txt
"$KOVA" bsdf furnace lambert.json --view 0,0.6,-0.8 --count 4096 --kind 2
cd "$EXAMPLES/render"
"$KOVA" render scene closures.json --size 160x120 --spp 8 --plane-means -o "$DEMO_OUT/closures.png"
