# demo: native fluid cache frames: header values, header-only reads, particle IDs, slice pictures, a cut frame refused
set -e
out=${DEMO_OUT:-$(mktemp -d)}
python3 "$EXAMPLES/fluid/cache/make_cache.py" "$out"
echo "-- $out/fire_0002.ixt (version 4):"
"$KOVA" fluid cache info "$out/fire_0002.ixt"
echo "-- $out/fire_0001.ixt, header only (version 3):"
"$KOVA" fluid cache info "$out/fire_0001.ixt" --header | head -n 8
echo "-- the IDs of the \"Liquid\" particles, and where ID 107 is:"
"$KOVA" fluid cache channels "$out/fire_0002.ixt" --channel 2 --particles --values --id 107 |
    grep -A1 'channel 10' | cut -c1-160
"$KOVA" fluid cache channels "$out/fire_0002.ixt" --channel 2 --id 107 | grep ' id '
"$KOVA" fluid cache slice "$out/fire_0002.ixt" --channel 2 -o "$out/fire_smoke_z.png"
"$KOVA" fluid cache slice "$out/fire_0002.ixt" --channel 7 --channel 8 --channel 9 --rgb \
    -o "$out/fire_colour_z.png"
echo "-- pictures: $out/fire_smoke_z.png (smoke across z), $out/fire_colour_z.png (colour)"
head -c 20000 "$out/fire_0003.ixt" >"$out/fire_cut.ixt"
expect_failure "a frame cut short has no footer (result 12)" \
    "$KOVA" fluid cache info "$out/fire_cut.ixt" >/dev/null
