# demo: OpenEXR: a mip-mapped texture's tiles and levels, and an exact float round trip
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" image info "$EXAMPLES/images/swatch_mip.exr"
# What the loader delivered, written as float OpenEXR, reads back to the same samples: a
# second conversion writes the same file.
"$KOVA" image convert "$EXAMPLES/images/swatch.tga" "$DEMO_OUT/swatch.exr"
"$KOVA" image convert "$DEMO_OUT/swatch.exr" "$out/again.exr"
cmp "$DEMO_OUT/swatch.exr" "$out/again.exr"
"$KOVA" image info "$DEMO_OUT/swatch.exr"
