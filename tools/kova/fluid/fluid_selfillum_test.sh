#!/usr/bin/env bash
# kova fluid selfillum: the pass's line on a fire in smoke, a slice of the map as a PNG, a grid
# without fire, refused arguments; kova fluid render --selfillum.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" fluid selfillum --synthetic fire-in-smoke --grid 32,32,32 --base 8 --threads 2 \
    --slice z=8 --out "$tmp/slice.png"
expect_match out "^self-illumination: emitters [1-9][0-9]*, reduced grid 16 x 16 x 16, ms [0-9][0-9]*, result false$"
expect_match out "^wrote $tmp/slice.png: slice z=8, 16 x 16, brightest [0-9.e+-]*$"
expect_png "$tmp/slice.png" 16 16
# The middle of the slice (the fire's neighbourhood) is lit, the corner is darker.
mid=$(png_pixel "$tmp/slice.png" 8 8)
corner=$(png_pixel "$tmp/slice.png" 0 0)
[ "${mid%% *}" -gt "${corner%% *}" ] || fail "the middle ($mid) is not brighter than the corner ($corner)"

expect "$kova" fluid selfillum --synthetic fire-in-smoke --grid 20,10,7 --base 10 --threads 1
expect_match out "^self-illumination: emitters [0-9][0-9]*, reduced grid 10 x 5 x 4, ms [0-9][0-9]*, result false$"

expect "$kova" fluid selfillum --synthetic smoke-blob --grid 16,16,16 --base 1
expect_match out "^self-illumination: emitters 0, reduced grid 16 x 16 x 16, ms [0-9][0-9]*, result false$"
expect_fail -s 1 "$kova" fluid selfillum --synthetic smoke-blob --grid 16,16,16 --slice z=1 \
    --out "$tmp/none.png"
expect_line err "kova fluid selfillum: no self-illumination map to write (nothing emits)"
expect_fail -s 1 "$kova" fluid selfillum --synthetic fire-in-smoke --grid 16,16,16 --base 8 \
    --slice z=8 --out "$tmp/far.png"
expect_line err "kova fluid selfillum: --slice z=8 is outside the reduced grid (0 to 7)"
expect_fail "$kova" fluid selfillum --synthetic fire-in-smoke --grid 8,8,8 --base -1
expect_match err "--base must be a number above 0"
expect_fail "$kova" fluid selfillum --synthetic fire-in-smoke --grid 8,8,8 --slice 3 --out "$tmp/x.png"
expect_match err "--slice '3' must be z=K"
expect_fail "$kova" fluid selfillum --synthetic fire-in-smoke --grid 8,8,8 --slice z=1
expect_match err "--slice needs --out"

expect "$kova" fluid render --synthetic fire-in-smoke --grid 24,24,24 --size 48,48 --mode colour \
    --set fireOpacityMode=1 --set gridReductInv=8 --selfillum --out "$tmp/lit.png"
expect_png "$tmp/lit.png" 48 48
