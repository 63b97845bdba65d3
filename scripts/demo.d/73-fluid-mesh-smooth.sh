# demo: the liquid mesher's post-processing: the demo sphere raw, smoothed, and displaced by the point-function map with a fade box
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$(dirname "$0")/../../examples/fluid/mesh/make_grids.py" "$out"
printf '%s\n' 'v 14 14 20' 'v 30 14 20' 'v 30 30 20' 'v 14 30 20' 'v 14 14 30' 'v 30 14 30' \
    'v 30 30 30' 'v 14 30 30' 'f 1 4 3 2' 'f 5 6 7 8' 'f 1 2 6 5' 'f 4 8 7 3' 'f 1 5 8 4' \
    'f 2 3 7 6' >"$out/fluid-mesh-fade.obj"
echo "-- raw and smoothed (3 passes)"
"$KOVA" fluid mesh "$out/sphere.raw" --size 32,32,32 --level 0 -o "$out/fluid-mesh-raw.obj"
"$KOVA" fluid mesh "$out/sphere.raw" --size 32,32,32 --level 0 --smooth 3 \
    -o "$out/fluid-mesh-smooth.obj" --png "$out/fluid-mesh-smooth.png" --wireframe
echo "-- displaced by the point-function map, faded out in a box over the top; its stages:"
"$KOVA" fluid mesh "$out/sphere.raw" --size 32,32,32 --level 0 --smooth 3 \
    --displace pointfunction --map-param frequency=0.8 --displace-amount 1 \
    --fade-object "$out/fluid-mesh-fade.obj" --fade-distance 3 --log \
    -o "$out/fluid-mesh-displaced.obj" --png "$out/fluid-mesh-displaced.png" 2>&1 |
    grep -E '^(vertices|triangles|Build Mesh: (smooth|avgWaveHeight|normals|displacement|calculate))'
echo "-- $out/fluid-mesh-smooth.png (wireframe), $out/fluid-mesh-displaced.png"
