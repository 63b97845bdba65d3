# demo: the liquid mesher's gizmo: the two demo drops cut by a box node of the host scene, and three distances to the box
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$(dirname "$0")/../../examples/fluid/mesh/make_grids.py" "$out"
printf '%s\n' 'v 4 4 4' 'v 28 4 4' 'v 28 27 4' 'v 4 27 4' 'v 4 4 19' 'v 28 4 19' 'v 28 27 19' \
    'v 4 27 19' 'f 1 4 3 2' 'f 5 6 7 8' 'f 1 2 6 5' 'f 4 8 7 3' 'f 1 5 8 4' 'f 2 3 7 6' \
    >"$out/fluid-mesh-box.obj"
echo "-- the drops (48 x 32 x 32, level 0.5) kept inside the box (4,4,4)-(28,27,19)"
"$KOVA" fluid mesh "$out/drops.raw" --size 48,32,32 --gizmo "$out/fluid-mesh-box.obj" \
    -o "$out/fluid-mesh-cut.obj" --png "$out/fluid-mesh-cut.png"
echo "-- distances to the box: its centre, beside a face, off a corner"
"$KOVA" fluid distance "$out/fluid-mesh-box.obj" --point 16,15.5,11.5 --point 32,15.5,11.5 \
    --point 31,30,22
echo "-- $out/fluid-mesh-cut.png: the drops with the box's outside cut away"
