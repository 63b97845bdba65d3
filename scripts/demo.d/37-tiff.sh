# demo: a tiled, mip-mapped TIFF texture read whole, and converted to PNG
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" image info "$EXAMPLES/images/texture.tif"
"$KOVA" image convert "$EXAMPLES/images/texture.tif" "$out/texture.png"
"$KOVA" image info "$out/texture.png"
# A TIFF that libtiff cannot parse fails at once with the loader's open error.
head -c 64 "$EXAMPLES/images/texture.tif" >"$out/cut.tif"
if "$KOVA" image info "$out/cut.tif" >/dev/null 2>"$out/err"; then
    echo "a cut TIFF was accepted" >&2
    exit 1
fi
cat "$out/err"
