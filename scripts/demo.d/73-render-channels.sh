# demo: render channels: a checkered cube moving over the shutter beside a glass sphere holding a red absorbing volume, with its normal, z-depth and light-select planes
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene cube_glass.json --size 128x128 --spp 8 --threads 8 -o "$DEMO_OUT/cube.png" -o "$DEMO_OUT/cube.exr"
"$KOVA" render scene cube_glass.json --size 128x128 --spp 8 --threads 8 --channel normal -o "$DEMO_OUT/cube_normal.png"
"$KOVA" render scene cube_glass.json --size 128x128 --spp 8 --threads 8 --channel ls_key -o "$DEMO_OUT/cube_key.png"
