# demo: the fluid library's black-body colours: a candle, tungsten, daylight and a blue sky, and the fire strip
set -e
out=${DEMO_OUT:-$(mktemp -d)}
for kelvin in 1900 3200 6500 12000; do
    "$KOVA" fluid blackbody "$kelvin"
done
"$KOVA" fluid blackbody --png "$out/fluid_blackbody_strip.png"
echo "-- picture: $out/fluid_blackbody_strip.png (deep red at 1000 K to blue-white at 9999 K)"
