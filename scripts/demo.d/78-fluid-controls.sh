# demo: the curve and gradient editors: the example ramp and fire gradient loaded, their first marks dragged and a mark added from the context menu, the models printed and both windows written as pictures, one with a rubber band
set -e
out=${DEMO_OUT:-$(mktemp -d)}
ex="$(cd "$(dirname "$0")/../.." && pwd)/examples/fluid"
echo "-- the opacity ramp (a spline curve over 300..1500 K) before and after the drag:"
"$KOVA" fluid diagram-control --load "$ex/ramp.dgm" --eval 750 --eval 1000
"$KOVA" fluid diagram-control --load "$ex/ramp.dgm" --script "$ex/drag.script" \
    --png "$out/fluid_diagram.png"
"$KOVA" fluid diagram-control --load "$ex/ramp.dgm" --script "$ex/band.script" \
    --png "$out/fluid_band.png" >/dev/null
echo "-- the fire gradient after the same drag (in a 400 x 200 window):"
"$KOVA" fluid gradient-control --size 400 200 --load "$ex/fire.grd" --script "$ex/drag.script" \
    --eval 0.5
"$KOVA" fluid gradient-control --load "$ex/fire.grd" --png "$out/fluid_gradient.png" >/dev/null
echo "-- pictures: $out/fluid_diagram.png (the curve editor), $out/fluid_band.png (a rubber band"
echo "   dragged up and to the left), $out/fluid_gradient.png (the gradient)"
