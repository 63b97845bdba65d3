#!/usr/bin/env bash
# kova fluid render-probe: a synthetic sphere and a cache frame rendered as volume primitives,
# the box cutter taking part of the surface away, bad arguments refused.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2

hits() { printf '%s\n' "$out" | sed -n 's/.*, hit \([0-9]*\) of .*/\1/p'; }

expect "$kova" fluid render-probe --synthetic sphere:16 --mode surface --size 40,30 -o "$tmp/s.png"
expect_match out "^wrote $tmp/s.png: 40 x 30, hit [0-9][0-9]* of 1200 pixels$"
whole=$(hits)
[ -s "$tmp/s.png" ] || fail "no picture written"
[ "$whole" -gt 100 ] || fail "the sphere covers only $whole pixels"
expect "$kova" fluid render-probe --synthetic sphere:16 --mode surface --size 40,30 --cutter box \
    -o "$tmp/c.png"
cut=$(hits)
[ "$cut" -gt 0 ] && [ "$cut" -lt "$whole" ] || fail "the cutter left $cut of $whole pixels"
# Jittered rays: the sphere's rim blends with the background, its coverage at least the centres'.
expect "$kova" fluid render-probe --synthetic sphere:16 --mode surface --size 40,30 --spp 8 \
    -o "$tmp/s8.png"
[ "$(hits)" -ge "$whole" ] || fail "8 rays a pixel hit $(hits) pixels, one ray $whole"
! cmp -s "$tmp/s.png" "$tmp/s8.png" || fail "--spp 8 gave the one-ray picture"
expect_fail -s 2 "$kova" fluid render-probe --synthetic sphere:16 --spp 0 -o "$tmp/x.png"
expect "$kova" fluid render-probe --synthetic sphere:16 --size 40,30 -o "$tmp/v.png"
expect_match out "^wrote $tmp/v.png: 40 x 30, hit [0-9][0-9]* of 1200 pixels$"
# The smoke's soft edge reaches beyond the surface.
[ "$(hits)" -ge "$whole" ] || fail "coverage $(hits) below the surface's $whole"

# Lit smoke through the volume's shade, with and without the light cache.
for cache in off on; do
    expect "$kova" fluid render-probe --synthetic smoke:8 --shade --light-cache $cache \
        --size 16,16 -o "$tmp/l_$cache.png"
    expect_match out "^wrote $tmp/l_$cache.png: 16 x 16, hit [1-9][0-9]* of 256 pixels$"
done

# Render elements of the shade: the lighting part (129) of the lit smoke, no self-illumination
# (104) without fire.
expect "$kova" fluid render-probe --synthetic smoke:8 --shade --element 129 --size 16,16 \
    -o "$tmp/e129.png"
expect_match out "^wrote $tmp/e129.png: 16 x 16, hit [1-9][0-9]* of 256 pixels$"
expect_match out "^element 129: mean 0[.]0*[1-9][0-9]* "
expect "$kova" fluid render-probe --synthetic smoke:8 --shade --element 104 --size 16,16 \
    -o "$tmp/e104.png"
expect_match out "^element 104: mean 0[.]0000 0[.]0000 0[.]0000$"

python3 "$root/examples/fluid/cache/make_cache.py" "$tmp"
expect "$kova" fluid render-probe "$tmp/fire_0002.ixt" --size 24,24 -o "$tmp/f.png"
expect_match out "^wrote $tmp/f.png: 24 x 24, hit [1-9][0-9]* of 576 pixels$"
expect_fail -s 1 "$kova" fluid render-probe "$tmp/fire_0002.ixt" --channel 30 -o "$tmp/x.png"
expect_match err "^kova fluid render-probe: .*no grid channel 30"
expect_fail -s 1 "$kova" fluid render-probe "$tmp/missing.ixt" -o "$tmp/x.png"
expect_match err "^kova fluid render-probe: $tmp/missing.ixt: cannot read the frame"

for bad in "-o $tmp/x.png" "$tmp/fire_0002.ixt --synthetic sphere:4 -o $tmp/x.png" \
    "--synthetic sphere:1 -o $tmp/x.png" "--synthetic cube:8 -o $tmp/x.png" \
    "--synthetic sphere:8 --mode solid -o $tmp/x.png" \
    "--synthetic sphere:8 --cutter ball -o $tmp/x.png" \
    "--synthetic sphere:8 --size 0,4 -o $tmp/x.png" \
    "--synthetic smoke:8 --shade --light-cache maybe -o $tmp/x.png" \
    "--synthetic smoke:8 --shade --mode surface -o $tmp/x.png" \
    "--synthetic smoke:8 --element 129 -o $tmp/x.png" \
    "--synthetic smoke:8 --shade --element 108 -o $tmp/x.png"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid render-probe $bad
done
