#!/usr/bin/env bash
# kova blackbody: white at 6500 K in the working spaces with a D65 or ACES white, black at 0 K
# (also written -0), and a refused temperature or space as a usage error.
source "$(dirname "$0")/test_lib.sh"
kova=$1
for args in "6500" "6500 1" "6500 2"; do
    # shellcheck disable=SC2086
    expect "$kova" blackbody $args
    expect_line out "1.000000 1.000000 1.000000"
done
for kelvin in 0 -0 0.0; do
    expect "$kova" blackbody "$kelvin"
    expect_line out "0.000000 0.000000 0.000000"
done
expect "$kova" blackbody 1900 0
expect_match out '^[0-9.]* [0-9.]* [0-9.]*$'
for kelvin in -5 1e999 3.5e38 inf nan x 12K ""; do
    expect_fail -s 2 "$kova" blackbody "$kelvin"
    expect_line err "kova blackbody: the temperature must be a number of kelvin, 0 or more"
done
for space in 3 -1 01 x; do
    expect_fail -s 2 "$kova" blackbody 6500 "$space"
    expect_line err "kova blackbody: the space must be 0 (CIE RGB), 1 (linear sRGB) or 2 (ACEScg)"
    expect_line err "(see 'kova blackbody --help')"
done
expect_fail -s 2 "$kova" blackbody
expect_fail -s 2 "$kova" blackbody 6500 1 1
echo "kova blackbody test passed"
