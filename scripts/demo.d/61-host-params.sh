# demo: host params: two fixture boxes with a keyed width, a node table, textures and a custom attribute; their blocks at frame 5, their assets, then a save and a load that lists the same
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" host run "$EXAMPLES/host/params.json" --params --time 5 --save "$out/params.kvhost"
"$KOVA" host run "$EXAMPLES/host/params.json" --assets
echo "saved $(wc -c <"$out/params.kvhost") bytes; loaded back:"
"$KOVA" host run --load "$out/params.kvhost" --params --time 5 | head -12
