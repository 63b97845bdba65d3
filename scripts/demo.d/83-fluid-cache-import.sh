# demo: foreign fluid caches through the importers: their state, the default mapping of a Field3D sequence, a frame's header values and a slice, the refusal without mappings, an OpenVDB sphere and its density slice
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
writer="$(dirname "$KOVA")/../../platform/openvdbio/make_vdb_fixtures"
if [ -x "$writer" ]; then
    "$writer" "$out"
    echo "-- the OpenVDB fixtures written with OpenVDB's API; the default mapping of $out/fixtures.vdb:"
    "$KOVA" fluid cache mapping "$out/fixtures.vdb"
    "$KOVA" fluid cache info "$out/fixtures.vdb" | head -n 9
    "$KOVA" fluid cache slice "$out/fixtures.vdb" --channel 2 -o "$out/vdb_density.png"
    echo "-- picture: $out/vdb_density.png (the fog sphere's density through the middle: a disc)"
fi
