# demo: shader layout: the layout key and run-time tweak block a shader with the example inputs gets, the first slot of the material's static slot block; a tweak of an unknown type is refused naming its entry
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$KOVA" shader layout "$EXAMPLES/shader/tweaks.json"
"$KOVA" shader layout --static mtl >"$tmp/static.txt"
head -10 "$tmp/static.txt"
echo '[{"name": "dir", "type": "Vector", "value": [0, 0, 1]}]' >"$tmp/vector.json"
expect_failure "Vector is not a tweak type" "$KOVA" shader layout "$tmp/vector.json"
