# demo: the fluid library's render ramps, splines and pixel surface: curves and gradients evaluated and plotted, a spline, the primitives
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" fluid spline 0,0.2,0.9,1,0.6 --eval 0.5 1.5 2.5 5 --inverse 0.5
"$KOVA" fluid spline 0,0.2,0.9,1,0.6 --flags 2 --eval 1.5
# The spline plotted: its values at 256 parameters joined by lines on a y-up surface, with a
# dashed frame and its keys as dots.
ops="$out/fluid_spline.ops"
{
    echo "fill 0 0 256 128 202020"
    echo "dashrect 0 0 255 127"
    echo "flags 2"
    "$KOVA" fluid spline 0,0.2,0.9,1,0.6 --eval $(seq 0 0.015625 3.984375) |
        awk '{ x = $2 * 63.75; y = 8 + $3 * 110; if (NR > 1) printf "line %f %f %f %f 00c0ff\n", px, py, x, y; px = x; py = y }'
    echo 0 0.2 0.9 1 0.6 |
        awk '{ for (i = 1; i <= NF; ++i) printf "ellipse %f %f 3 3 ffffff filled\n", (i - 1) * 63.75, 8 + $i * 110 }'
} >"$ops"
"$KOVA" fluid surface 256 128 "$ops" -o "$out/fluid_spline.png"
"$KOVA" fluid surface 256 160 "$EXAMPLES/fluid/surface.ops" -o "$out/fluid_surface.png"
echo "-- the fire curve at a few points, then its first Spline key made a Smooth Bezier key:"
"$KOVA" fluid curve "$EXAMPLES/fluid/fire.curve" --eval 0.1 0.3 0.6 0.9
"$KOVA" fluid curve "$EXAMPLES/fluid/fire.curve" --make 1 smooth --points
"$KOVA" fluid curve "$EXAMPLES/fluid/fire.curve" --plot "$out/fluid_fire_curve.png"
"$KOVA" fluid curve "$EXAMPLES/fluid/smoke_opacity.curve" --plot "$out/fluid_smoke_curve.png"
echo "-- the fire gradient, smooth (mode 7) and linear (mode 1):"
"$KOVA" fluid gradient "$EXAMPLES/fluid/fire.gradient" --eval 0.3 0.6 --plot "$out/fluid_fire_gradient.png"
"$KOVA" fluid gradient "$EXAMPLES/fluid/fire_linear.gradient" --eval 0.3 0.6 \
    --plot "$out/fluid_fire_gradient_linear.png"
printf 'in 0 0\nlinear 1 1\n' >"$out/fluid_invalid.curve"
expect_failure "a curve point with a handle and no key" "$KOVA" fluid curve "$out/fluid_invalid.curve"
echo "-- pictures: $out/fluid_fire_curve.png, $out/fluid_smoke_curve.png,"
echo "   $out/fluid_fire_gradient.png, $out/fluid_fire_gradient_linear.png,"
echo "   $out/fluid_spline.png (the spline), $out/fluid_surface.png (the primitives)"
