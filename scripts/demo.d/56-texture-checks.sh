# demo: texture checks: an opaque grey image reduces to one channel, an opaque colour one keeps its colours, one translucent texel keeps the alpha
set -e
cd "$EXAMPLES/images"
"$KOVA" texture info grey.png colour.png translucent.png
