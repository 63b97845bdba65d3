# demo: the example scan relit: the deterministic sample lookup blends the measured images of
# the calibrated lights and views nearest to each light direction, over 2 x 2 tiles
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$EXAMPLES/scanned/make_scan.py" "$out/leather.kvscan"
"$KOVA" scan cell 0.3,0.2,0.93
"$KOVA" scan blend "$out/leather.kvscan" --table light --dir 0.3,0.2,0.93
for light in "overhead 0,0,1" "side 0.8,0,0.6" "grazing 0.3,0.95,0.1"; do
    set -- $light
    "$KOVA" scan relight "$out/leather.kvscan" --light "$2" --view 0,0,1 --size 96x96 --tiles 2 \
        -o "$DEMO_OUT/scan-relight-$1.png"
done
"$KOVA" scan lookup "$out/leather.kvscan" --uv 0.25,0.5 --light 0.8,0,0.6 --view 0,0,1
expect_failure "a zero light direction is refused" \
    "$KOVA" scan lookup "$out/leather.kvscan" --uv 0,0 --light 0,0,0 --view 0,0,1
