# demo: the voxel preview: the example smoke sphere with a temperature gradient gathered into coloured points (black-body colours from the automatic range), coarser with downsampling, and splatted into a picture seen from the side
set -e
out=${DEMO_OUT:-$(mktemp -d)}
ex="$(cd "$(dirname "$0")/../.." && pwd)/examples/fluid"
echo "-- the sphere at full resolution, then with a cell stride of 3:"
"$KOVA" fluid preview "$ex/preview_sphere.json" --png "$out/fluid_preview.png" --view y
"$KOVA" fluid preview "$ex/preview_sphere.json" --set prv_dwnsmp=2 | head -4
echo "-- picture: $out/fluid_preview.png (the points seen along y: hot at the top)"
