# demo: texture load: bundled images loaded into the factory's buffers, the levels of one with an sRGB transfer, and a cut file that fails with its error
set -e
cd "$EXAMPLES/images"
"$KOVA" texture info swatch.tga swatch.jpg
out=$(mktemp -d "${TMPDIR:-/tmp}/kova-load.XXXXXX")
"$KOVA" texture mips swatch.tga -o "$out/swatch" --gamma srgb
head -c 300 swatch.tga >"$out/cut.tga"
expect_failure "a TGA file cut after 300 bytes" "$KOVA" texture info "$out/cut.tga"
