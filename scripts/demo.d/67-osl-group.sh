# demo: osl group: two hand-written OSO layers built into a shader group, the upstream colour connected to the downstream input, the shading system's calls in order; a connection between unequal types is refused
set -e
cd "$EXAMPLES/osl"
"$KOVA" osl group two-layer.json --print base.Cout --print top.Cin --trace
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp base.oso top.oso "$tmp/"
printf '{"format": "kova-osl-group", "version": 1, "layers": [{"shader": "base.oso", "layer": "b"}, {"shader": "top.oso", "layer": "t"}], "connections": [["b", "scale", "t", "Cin"]]}\n' >"$tmp/bad.json"
expect_failure "a float output connected to a colour input" "$KOVA" osl group "$tmp/bad.json"
