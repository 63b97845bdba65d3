# demo: the liquid mesher's marching cubes: a sphere and two merging drops from raw grids, shaded and in wireframe
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$(dirname "$0")/../../examples/fluid/mesh/make_grids.py" "$out"
echo "-- a sphere of radius 10 in 32^3 (level 0)"
"$KOVA" fluid mesh "$out/sphere.raw" --size 32,32,32 --level 0 -o "$out/fluid-mesh-sphere.obj" \
    --png "$out/fluid-mesh-sphere.png"
echo "-- two drops in 48 x 32 x 32 (level 0.5)"
"$KOVA" fluid mesh "$out/drops.raw" --size 48,32,32 -o "$out/fluid-mesh-drops.obj" \
    --png "$out/fluid-mesh-drops.png" --wireframe
echo "-- $out/fluid-mesh-sphere.png (shaded), $out/fluid-mesh-drops.png (wireframe)"
