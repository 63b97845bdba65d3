#!/usr/bin/env bash
# kova fluid curve and gradient: the example ramps evaluated, a point made a Bezier key, plots
# written; malformed files refused with FILE:LINE and exit 2, invalid curves with exit 1.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
ex=$root/examples/fluid
expect "$kova" fluid curve "$ex/fire.curve" --eval 0 0.6
expect_text out "0 0
0.600000024 0.899999976"
printf 'linear 0 0\nlinear 1 1\n' >"$tmp/line.curve"
expect "$kova" fluid curve "$tmp/line.curve" --eval 2
expect_text out "2 2"
expect "$kova" fluid curve "$tmp/line.curve" --mode 2 --eval 2
expect_text out "2 1"
expect "$kova" fluid curve "$tmp/line.curve" --make 1 smooth --width 10 --points
expect_line out "setPointType: true"
expect_line out "2 smooth 1 1"
expect_line out "3 out 1.45000005 1.45000005"
expect "$kova" fluid curve "$ex/smoke_opacity.curve" --plot "$tmp/c.png" --size 200x100
expect_line out "wrote $tmp/c.png: 200 x 100"
expect "$kova" fluid gradient "$ex/fire_linear.gradient" --eval 0.5 0.125
expect_line out "0.5 1 0.449999988 0.0500000007"
expect "$kova" fluid gradient "$ex/fire.gradient" --plot "$tmp/g.png"
expect_match out "^wrote $tmp/g.png"
expect_png "$tmp/g.png"

for bad in 'wavy 0 0' 'linear 0' 'linear x 1' 'linear nan 1' 'range 0 0 1'; do
    printf 'linear -1 0\n%s\n' "$bad" >"$tmp/bad.curve"
    expect_fail -s 2 "$kova" fluid curve "$tmp/bad.curve"
    expect_match err "^kova fluid curve: $tmp/bad.curve:2: "
done
printf 'in 0 0\nlinear 1 1\n' >"$tmp/invalid.curve"
expect_fail -s 1 "$kova" fluid curve "$tmp/invalid.curve"
expect_match err 'the points do not form a valid curve'
printf 'mode 7\nkey 0 1 1\n' >"$tmp/bad.gradient"
expect_fail -s 2 "$kova" fluid gradient "$tmp/bad.gradient"
echo "kova fluid curve and gradient test passed"
