# demo: foreign fluid caches through the importers: their state, the default mapping of a Field3D sequence, a frame's header values and a slice, the refusal without mappings
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$EXAMPLES/fluid/cache/make_cache.py" "$out"
"$KOVA" fluid cache importers
echo "-- the default mapping of $out/smoke_####.f3d (the union of both frames' channels):"
"$KOVA" fluid cache mapping "$out/smoke_####.f3d"
echo "-- $out/smoke_0002.f3d with that mapping:"
"$KOVA" fluid cache info "$out/smoke_0002.f3d"
"$KOVA" fluid cache slice "$out/smoke_0002.f3d" --channel 2 -o "$out/smoke_f3d_density.png"
echo "-- picture: $out/smoke_f3d_density.png (density across z)"
expect_failure "a Field3D frame without mappings is refused (result 9)" \
    "$KOVA" fluid cache info "$out/smoke_0002.f3d" --mapping "" >/dev/null
