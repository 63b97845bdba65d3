# demo: texture tiled: the levels of a tiled TIFF as the file stores them, and a filtered ground plane from a tiled OpenEXR file, again through a 4 KB cache that gives the same picture with tiles loaded again, on one thread and on four
set -e
cd "$EXAMPLES/images"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$KOVA" texture mips texture.tif "$DEMO_OUT/mips_tiled_texture"
"$KOVA" texture plane swatch_mip.exr "$DEMO_OUT/plane_tiled_exr.png" --filter all --size 128x64
"$KOVA" texture plane swatch_mip.exr "$out/small.png" --filter all --size 128x64 --cache-kb 4
cmp "$DEMO_OUT/plane_tiled_exr.png" "$out/small.png"
"$KOVA" texture plane swatch_mip.exr "$out/four.png" --filter all --size 128x64 --cache-kb 4 --threads 4
cmp "$DEMO_OUT/plane_tiled_exr.png" "$out/four.png"
