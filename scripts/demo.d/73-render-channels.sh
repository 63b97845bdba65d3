# demo: render channels: a checkered cube moving over the shutter beside a glass sphere holding a red absorbing volume, with its normal, z-depth and light-select planes; then the lit plane scene's albedo, the alias channel ch101 its Lambert materials write
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene cube_glass.json --size 128x128 --spp 8 --threads 8 -o "$DEMO_OUT/cube.png" -o "$DEMO_OUT/cube.exr"
"$KOVA" render scene cube_glass.json --size 128x128 --spp 8 --threads 8 --channel normal -o "$DEMO_OUT/cube_normal.png"
"$KOVA" render scene cube_glass.json --size 128x128 --spp 8 --threads 8 --channel ls_key -o "$DEMO_OUT/cube_key.png"
"$KOVA" render scene lit_plane.json --size 128x96 --spp 4 --threads 8 --channel ch101 -o "$DEMO_OUT/lit-plane-albedo.png"
