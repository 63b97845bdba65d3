# demo: a tiled, mip-mapped TIFF texture read whole, and converted to PNG
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" image info "$EXAMPLES/images/texture.tif"
"$KOVA" image convert "$EXAMPLES/images/texture.tif" "$DEMO_OUT/texture.png"
"$KOVA" image info "$DEMO_OUT/texture.png"
# A TIFF that libtiff cannot parse fails at once with the loader's open error.
head -c 64 "$EXAMPLES/images/texture.tif" >"$out/cut.tif"
expect_failure "a TIFF cut after 64 bytes fails with the loader's open error" \
    "$KOVA" image info "$out/cut.tif" >/dev/null 2>"$out/err"
cat "$out/err"
