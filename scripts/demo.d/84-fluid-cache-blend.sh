# demo: frame blending of the example cache: playback at quarter frames, the blend at 0.5 beside its two sources, the liquid rebuilt from the "Liquid" particles, the Field3D preset's calls
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$EXAMPLES/fluid/cache/make_cache.py" "$out"
echo "-- scene frames 1..2 at quarter frames (ticks 160 a frame): blends between cache frames:"
"$KOVA" fluid cache play "$out/fire_####.ixt" --time 160 --time 200 --time 240 --time 280 --time 320
echo "-- frames 1 and 2 blended at 0.5 (linear grids, particles by ID):"
"$KOVA" fluid cache slice "$out/fire_0001.ixt" --channel 2 -o "$out/blend_source_1.png"
"$KOVA" fluid cache slice "$out/fire_0002.ixt" --channel 2 -o "$out/blend_source_2.png"
"$KOVA" fluid cache blend "$out/fire_0001.ixt" "$out/fire_0002.ixt" --fraction 0.5 \
    --slice 2 -o "$out/blend_0.5.png" | grep -E '^(code|frame number|grid|particle systems|  system|slice)'
echo "-- the same with velocity matching and precise tracing:"
"$KOVA" fluid cache blend "$out/fire_0001.ixt" "$out/fire_0002.ixt" --fraction 0.5 --method 1 | head -1
"$KOVA" fluid cache blend "$out/fire_0001.ixt" "$out/fire_0002.ixt" --fraction 0.5 --method 2 | head -1
echo "-- the liquid rebuilt from frame 2's \"Liquid\" particles:"
"$KOVA" fluid cache particles-to-grid "$out/fire_0002.ixt" -o "$out/liquid_from_particles.png"
echo "-- the calls of the Field3D preset:"
"$KOVA" fluid cache preset 0 1 | head -8
echo "-- pictures: $out/blend_source_1.png, $out/blend_0.5.png, $out/blend_source_2.png; $out/liquid_from_particles.png"
