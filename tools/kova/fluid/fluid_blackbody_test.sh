#!/usr/bin/env bash
# kova fluid blackbody: the black-body colour, its chromaticity and table entry; the strip of
# table colours as a PNG; temperatures that are not finite kelvin refused with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
expect "$kova" fluid blackbody 6500
expect_match out '^6500 K: XYZ .* xy 0\.3136 0\.3248 table\[6500\] XYZ .* RGB '
expect "$kova" fluid blackbody 1000
expect_match out 'xy 0\.6466 0\.3512 table\[1000\]'
expect "$kova" fluid blackbody 0
expect_line out "0 K: XYZ 0 0 0 xy 0.0000 0.0000 table[150] XYZ 0 0 0 RGB 0 0 0"
expect "$kova" fluid blackbody 20000
expect_match out 'table\[9999\]'
expect "$kova" fluid blackbody 6499.6
expect_match out 'table\[6500\]'
expect "$kova" fluid blackbody 1000 2000 3000
expect_count out '^' 3
expect "$kova" fluid blackbody --png "$tmp/strip.png" --from 1500 --to 8000 --width 64 --height 8
expect_match out "wrote $tmp/strip.png: 64 x 8"
expect_png "$tmp/strip.png"
for bad in -1 nan inf 1e999 abc "--width 0 --png $tmp/x.png" "--bogus"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid blackbody $bad
    expect_match err '^kova fluid: '
done
echo "kova fluid blackbody test passed"
