# demo: texture tiles: tiled, mip-mapped files read tile by tile through the tile cache, every texel once, then with a 2 KB budget that unloads tiles and loads them again
set -e
cd "$EXAMPLES/images"
"$KOVA" texture info texture.tif swatch_mip.exr --read-all
"$KOVA" texture info texture.tif --read-all --cache-kb 2
