# demo: a small leather-like kvscan file written from the layout by examples/scanned/make_scan.py
# is loaded through the holder cache: its information text, its settings block read without a
# load, and the first light's top view written as a picture
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$EXAMPLES/scanned/make_scan.py" "$out/leather.kvscan"
"$KOVA" scan info "$out/leather.kvscan"
"$KOVA" scan settings "$out/leather.kvscan" | head -4
"$KOVA" scan image "$out/leather.kvscan" --shot 0 --view 0 -o "$DEMO_OUT/scan-layer.png"
head -c 100 "$out/leather.kvscan" >"$out/cut.kvscan"
expect_failure "a truncated file does not load" "$KOVA" scan info "$out/cut.kvscan"
