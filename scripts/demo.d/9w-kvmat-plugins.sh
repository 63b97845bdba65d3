# demo: the material-library material's plug-in manager loads kova_mtlkvmat.so from the build's
# plug-ins folder and prints its log and records; a folder list shows the folders walked
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" kvmat plugins
mkdir -p "$out/a" "$out/b"
"$KOVA" kvmat plugins --folders "$out/a;$out/b"
expect_failure "a folder list that names no folder is refused" "$KOVA" kvmat plugins --folders ";"
