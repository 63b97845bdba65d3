# demo: the image library reads a run-length TGA and a JPEG, and converts one to PNG
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" image info "$EXAMPLES/images/swatch.tga" "$EXAMPLES/images/swatch.jpg"
# The extension is only the first guess: a JPEG under a .png name is read by its content.
cp "$EXAMPLES/images/swatch.jpg" "$out/misnamed.png"
"$KOVA" image info "$out/misnamed.png"
"$KOVA" image convert "$EXAMPLES/images/swatch.tga" "$DEMO_OUT/swatch.png"
"$KOVA" image info "$DEMO_OUT/swatch.png"
# A damaged file ends in an error code, reported on stderr with a non-zero exit.
head -c 100 "$EXAMPLES/images/swatch.tga" >"$out/cut.tga"
expect_failure "a TGA cut after 100 bytes ends in the loader's error code" \
    "$KOVA" image info "$out/cut.tga" >/dev/null
