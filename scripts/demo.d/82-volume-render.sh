# demo: the test volume grid (a fire-and-smoke frame) rendered through the host's render driver
# as a volume primitive and as an isosurface
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" host run "$EXAMPLES/host/volume_grid.json" --render "$out/fire.png" --size 128x96 --spp 8
"$KOVA" host run "$EXAMPLES/host/volume_grid_isosurface.json" --render "$out/isosurface.png" \
    --size 128x96 --spp 8
echo "-- open $out/fire.png and $out/isosurface.png to look at them"
