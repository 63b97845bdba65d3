# demo: the material-library material's plug-in manager loads kova_mtlkvmat.so from the build's
# plug-ins folder and prints its log and records (a folder list shows the folders walked); the
# reader lists a library's materials and hands out a thumbnail, written as a PNG
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" kvmat plugins
mkdir -p "$out/a" "$out/b"
"$KOVA" kvmat plugins --folders "$out/a;$out/b"
expect_failure "a folder list that names no folder is refused" "$KOVA" kvmat plugins --folders ";"
"$KOVA" kvmat list "$EXAMPLES/render/kvmat/library.kvmat"
"$KOVA" kvmat thumbnail "$EXAMPLES/render/kvmat/library.kvmat" red -o "$DEMO_OUT/kvmat-red-thumb.png"
expect_failure "a material without a thumbnail has none" \
    "$KOVA" kvmat thumbnail "$EXAMPLES/render/kvmat/library.kvmat" nobody
