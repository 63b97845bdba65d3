# demo: texture info: the buffer the factory makes for each bundled image and for a missing name
set -e
cd "$EXAMPLES/images"
"$KOVA" texture info swatch.tga swatch_mip.exr texture.tif
# A missing file still gets a buffer: the factory's line is there, then the load fails.
out=$(expect_failure "a texture file that does not exist" \
    "$KOVA" texture info no_such_texture.png 2>/dev/null)
echo "$out"
grep -q '^Create bitmap buffer for no_such_texture.png: MipMapBmpBuf<RBG32Bmp>' <<<"$out"
