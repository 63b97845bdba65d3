# demo: texture load: bundled images loaded into the factory's buffers, the levels of one with an sRGB transfer, and a cut file that fails with its error
set -e
cd "$EXAMPLES/images"
"$KOVA" texture info swatch.tga swatch.jpg
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" texture mips swatch.tga -o "$DEMO_OUT/mips_swatch_srgb" --gamma srgb
head -c 300 swatch.tga >"$out/cut.tga"
expect_failure "a TGA file cut after 300 bytes" "$KOVA" texture info "$out/cut.tga"
