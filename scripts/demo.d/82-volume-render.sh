# demo: the test volume grid (a fire-and-smoke frame whose fire lights the ground) rendered
# through the host's render driver as a volume primitive, as an isosurface and through the
# volume-grid atmosphere
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" host run "$EXAMPLES/host/volume_grid.json" --render "$out/fire.png" --size 128x96 --spp 8
"$KOVA" host run "$EXAMPLES/host/volume_grid_isosurface.json" --render "$out/isosurface.png" \
    --size 128x96 --spp 8
"$KOVA" host run "$EXAMPLES/host/volume_grid_atmosphere.json" --render "$out/atmosphere.png" \
    --size 128x96 --spp 8
echo "-- open $out/fire.png, $out/isosurface.png and $out/atmosphere.png to look at them"
