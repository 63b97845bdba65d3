# demo: a thumbnail carried as Base64 text is decoded in memory (a 16-bit RGBA PNG) and written out as an 8-bit PNG
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" image base64 "$EXAMPLES/images/thumb_rgba16.b64" -o "$DEMO_OUT/thumb.png"
# Text whose length is no multiple of 4 is no Base64 at all.
printf 'abcde' >"$out/short.b64"
expect_failure "five characters are not Base64" "$KOVA" image base64 "$out/short.b64"
