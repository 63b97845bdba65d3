# demo: a fluid cache frame built from a compressed grid block: its description, colour split from the packed channel, derived speed, a trilinear sample
set -e
block="$EXAMPLES/fluid/cache/smoke.block"
echo "-- $block (written by examples/fluid/cache/make_cache.py: smoke, velocity, packed colour)"
"$KOVA" fluid cache block "$block" --size 16,12,8 --channel 2 --channel 7 --channel 3 \
    --cell 7,5,3 --sample 7.5,5.5,3.5
