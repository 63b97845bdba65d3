# demo: fluid cache channel streams: a channel of floats compressed, decoded back, and a cut copy refused
set -e
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- $EXAMPLES/fluid/cache/ramp.txt (320 floats with runs) at rate 10, levels 1, 4 zones:"
"$KOVA" fluid cache encode "$EXAMPLES/fluid/cache/ramp.txt" --rate 10 --levels 1 --zones 4 \
    -o "$out/ramp.sgc"
echo "-- decoded back, the first values (value 40 onwards is the ramp):"
"$KOVA" fluid cache decode "$out/ramp.sgc" --values 320 | cut -c1-200
head -c 60 "$out/ramp.sgc" >"$out/ramp_cut.sgc"
expect_failure "a stream cut to 60 bytes fails with result 2" \
    "$KOVA" fluid cache decode "$out/ramp_cut.sgc" --values 320 | cut -c1-60
