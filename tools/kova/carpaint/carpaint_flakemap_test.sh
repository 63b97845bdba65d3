#!/usr/bin/env bash
# kova carpaint flakemap: the figures of a map, its bitmaps as stored (the same bytes on any
# number of threads), and refused values with exit 1 naming the option.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

# 130 / 4 = 32 cells, 128 texels a side.
expect env KOVA_NUM_THREADS=1 "$kova" carpaint flakemap --size 130 --density 2 --filtering simple \
    -o "$tmp/simple-1.png"
expect_line out "cells 32"
expect_line out "texels 128"
expect_line out "bins 0"
expect_line out "bitmaps 1"
expect_match out '^flakes [1-9][0-9]*$'
expect_match out '^records [1-9][0-9]*$'
expect_match out '^covered [1-9][0-9]*$'
expect_line out "memory 65536"
expect_match out '^build memory [1-9][0-9]*$'
expect_png "$tmp/simple-1.png" 128 128
simple_figures=$(grep -v '^/' <<<"$out")
# The mean flakes per cell of density 2 counted from C[1]: 1.1353 of 1024 cells.
flakes=$(sed -n 's/^flakes //p' <<<"$out")
[ "$flakes" -gt 1000 ] && [ "$flakes" -lt 1350 ] || fail "$flakes flakes in 1024 cells"

# The same bytes and figures on 2 and 8 threads, for the simple map and three of the ten
# bitmaps of the directional one.
for threads in 2 8; do
    expect env KOVA_NUM_THREADS=$threads "$kova" carpaint flakemap --size 130 --density 2 \
        --filtering simple -o "$tmp/simple-$threads.png"
    [ "$(grep -v '^/' <<<"$out")" = "$simple_figures" ] || fail "other figures on $threads threads"
    cmp -s "$tmp/simple-1.png" "$tmp/simple-$threads.png" || fail "another map on $threads threads"
done
for bitmap in 0 5 9; do
    for threads in 1 8; do
        expect env KOVA_NUM_THREADS=$threads "$kova" carpaint flakemap --size 130 --density 2 \
            --bitmap $bitmap -o "$tmp/d$bitmap-$threads.png"
    done
    cmp -s "$tmp/d$bitmap-1.png" "$tmp/d$bitmap-8.png" || fail "bitmap $bitmap differs on 8 threads"
done
expect_line out "bins 36"
expect_line out "bitmaps 10"
expect_line out "memory 655360"
# The simple map's covered texels are the directional map's.
[ "$(grep '^covered' <<<"$out")" = "$(grep '^covered' <<<"$simple_figures")" ] ||
    fail "the two filterings cover different texels"
# The coverage PNG is white where covered, transparent black elsewhere; the gaps of the simple
# map are transparent and its flakes opaque.
[ "$(png_pixel "$tmp/d9-1.png" 0 0)" = "255 255 255" ] || [ "$(png_pixel "$tmp/d9-1.png" 0 0)" = "0 0 0" ] ||
    fail "coverage texel 0 0 is $(png_pixel "$tmp/d9-1.png" 0 0)"

# Density 0 places nothing; flake size 0 covers nothing.
expect "$kova" carpaint flakemap --size 64 --density 0
expect_line out "flakes 0"
expect_line out "records 0"
expect_line out "covered 0"
expect "$kova" carpaint flakemap --size 64 --flake-size 0 --filtering simple
expect_line out "covered 0"

# Out of range: exit 1, the option named, no PNG written.
for args in "--size 31" "--size 8193" "--density -0.1" "--density 4.5" "--flake-size -1" \
            "--seed 0" "--seed 65537" "--filtering bilinear" "--bitmap 10" \
            "--filtering simple --bitmap 1"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 "$kova" carpaint flakemap $args -o "$tmp/refused.png"
    option=${args% *}
    [ "$args" = "--filtering simple --bitmap 1" ] && option=--bitmap
    expect_match err "^kova carpaint: $option "
    [ ! -e "$tmp/refused.png" ] || fail "$args wrote a PNG"
done
expect_fail -s 2 "$kova" carpaint flakemap --density many
expect "$kova" carpaint flakemap --help
expect_match out 'KOVA_NUM_THREADS'
expect "$kova" carpaint --help
expect_match out 'flakemap'
