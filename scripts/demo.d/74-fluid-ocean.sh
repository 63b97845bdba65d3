# demo: the liquid mesher's ocean: a flat 48 x 48 x 16 water grid under ocean waves, extended to the camera's horizon, stitched and subdivided, drawn from the camera and from above
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 -c 'import sys; sys.stdout.buffer.write(bytes(4 * 48 * 48 * 16))' >"$out/fluid-ocean.raw"
view="--size 48,48,16 --mode 5 --pure-ocean --ocean-level 50 --camera-position 24,-20,20
    --camera-target 24,30,8 --camera-fov 1.1 --camera-size 320x180"
# The sheet reaches 10 % of the image past its edges, so the waves near the camera, which
# move the surface by several pixels, leave no gap along the picture's bottom.
waves="--displace ocean --map-param amplitude=0.4 --map-param wavelength=9 --detail
    --extra-margin 10"
echo "-- the ocean mesh: the grid's surface, the sheet to the horizon, the seam between them"
# shellcheck disable=SC2086
"$KOVA" fluid mesh "$out/fluid-ocean.raw" $view $waves -o "$out/fluid-ocean.obj" \
    --png "$out/fluid-ocean.png" --log 2>&1 |
    grep -E '^(vertices|triangles|open edges|Build Mesh: (extend vrt|subdiv))'
echo "-- without waves (no subdivision), from above: the sheet's rows and the seam"
# shellcheck disable=SC2086
"$KOVA" fluid mesh "$out/fluid-ocean.raw" $view -o "$out/fluid-ocean-top.obj" \
    --png "$out/fluid-ocean-top.png" --png-view top --wireframe
echo "-- $out/fluid-ocean.png (the render camera), $out/fluid-ocean-top.png (from above, wireframe)"
