# demo: osl query: a hand-written OSO shader's parameters, an OSL source compiled to OSO and read back as JSON, a mapper widget's options; a malformed OSO file is refused with its line
set -e
cd "$EXAMPLES/osl"
"$KOVA" osl query lambert.oso
"$KOVA" osl compile marble.osl -o "$DEMO_OUT/marble.oso"
"$KOVA" osl query "$DEMO_OUT/marble.oso" --json
"$KOVA" osl mapper "Low:0|High:1" --mapper
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'OpenShadingLanguage 1.00\nsurface broken\nparam color tint 1 0\ncode ___main___\nend\n' >"$tmp/broken.oso"
expect_failure "a colour default with two values" "$KOVA" osl query "$tmp/broken.oso"
