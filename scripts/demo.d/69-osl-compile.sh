# demo: osl compile: OSL sources compiled to OSO and run by the interpreter (the marble's stripes of P, the corpus's lambert and glass from their sources), struct parameters listed field by field; an undeclared identifier is refused with its line
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$KOVA" osl compile "$EXAMPLES/osl/marble.osl" -o "$tmp/marble.oso"
"$KOVA" osl run "$EXAMPLES/osl/marble.json" --globals P=0.3,0.2,0 --print Cout
cp "$EXAMPLES/osl/lambert.osl" "$EXAMPLES/osl/glass.osl" "$tmp/"
sed 's/lambert\.oso/lambert.osl/' "$EXAMPLES/../platform/osl/tests/corpus/lambert.json" >"$tmp/lambert.json"
sed 's/glass\.oso/glass.osl/' "$EXAMPLES/../platform/osl/tests/corpus/glass.json" >"$tmp/glass.json"
"$KOVA" osl run "$tmp/lambert.json" --globals N=0,0,1 --closures
"$KOVA" osl run "$tmp/glass.json" --globals N=0,0,1 --closures
"$KOVA" osl query "$EXAMPLES/osl/spotlight.osl"
printf 'shader broken(output float f = 0) {\n  f = missing + 1;\n}\n' >"$tmp/broken.osl"
expect_failure "an undeclared identifier" "$KOVA" osl compile "$tmp/broken.osl" -o "$tmp/broken.oso"
