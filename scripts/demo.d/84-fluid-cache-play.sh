# demo: fluid cache playback through the frame list (loop mode with a joint), sequence patterns, render presets, a smoothed slice beside the unsmoothed one
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$EXAMPLES/fluid/cache/make_cache.py" "$out"
echo "-- scene frames 0..8 at speed 0.5 in loop mode (length 6, joint 2) over $out/fire_####.ixt:"
"$KOVA" fluid cache play "$out/fire_####.ixt" --mode 2 --speed 0.5 --length 6 --joint 2 \
    --offset 1 $(for t in 0 1 2 3 4 5 6 7 8; do echo --time $((t * 160)); done)
echo "-- the pattern and range of the sequence:"
"$KOVA" fluid cache pattern "$out/fire_0002.ixt" --mode 1
"$KOVA" fluid cache range "$out/fire_0002.ixt"
echo "-- render presets, and the calls of preset 1 (FumeFX caches), in order:"
"$KOVA" fluid cache preset-names
"$KOVA" fluid cache preset 0 1
"$KOVA" fluid cache slice "$out/fire_0002.ixt" --channel 2 -o "$out/fire_smoke_unsmoothed.png"
"$KOVA" fluid cache smooth "$out/fire_0002.ixt" --channel 2 --noise 0.2 -o "$out/fire_smoke_smoothed.png"
echo "-- pictures: $out/fire_smoke_unsmoothed.png beside $out/fire_smoke_smoothed.png"
