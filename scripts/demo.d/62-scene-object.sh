# demo: scene object: the kovascene2020 module as the host lists it, three KovaScene nodes (a scene with overrides, a frame-pattern sequence, a disabled clone) with their blocks and the assets they report, and a flip-axis value the block refuses
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" module classes kovascene2020
echo
"$KOVA" host run "$EXAMPLES/host/kovascene.json" --params | sed -n '1,17p'
echo "  ..."
"$KOVA" host run "$EXAMPLES/host/kovascene.json" --assets
cat >"$out/bad.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "nodes": [{"name": "b", "object": {"class": "KovaScene", "params": {"flipAxis": 4}}}]}
JSON
expect_failure "flipAxis takes 0 to 3, so 4 is refused by the block" "$KOVA" host run "$out/bad.json"
