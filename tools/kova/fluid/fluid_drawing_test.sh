#!/usr/bin/env bash
# kova fluid spline and surface: spline values, derivatives and inverses; primitives drawn on
# the pixel surface into a PNG; malformed operations refused with FILE:LINE and exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
expect "$kova" fluid spline 0,1,2 --eval 0.5 3
expect_text out "eval 0.5 0.5 1
eval 3 3 1"
expect "$kova" fluid spline 0,1,2 --flags 4 --eval 3
expect_text out "eval 3 2 0"
expect "$kova" fluid spline 0,10,20 --inverse -5 25
expect_text out "inverse -5 -0.5
inverse 25 2.5"
expect "$kova" fluid spline 0,0,1 --flags 2 --inverse -1
expect_text out "inverse -1 0"
expect "$kova" fluid spline 0,1 --flags 1 --eval 2 4 0.5
expect_text out "eval 2 0 0
eval 4 0 0
eval 0.5 0.5 1.5"

expect "$kova" fluid surface 256 160 "$root/examples/fluid/surface.ops" -o "$tmp/s.png"
expect_line out "wrote $tmp/s.png: 256 x 160"
expect_png "$tmp/s.png"
printf 'fill 0 0 4 4 ff\nplot nan 1 ffffff\nellipse 2 2 1e30 1e30 ffffff outline\n' >"$tmp/ok.ops"
expect "$kova" fluid surface 4 4 "$tmp/ok.ops" -o "$tmp/ok.png"
printf 'fill 0 0 64 24 0x202020\ntext 2 2 0xffffff Label: 1.5K  \ntext 0.1 0.9 ff00 up\n' >"$tmp/text.ops"
expect "$kova" fluid surface 64 24 "$tmp/text.ops" -o "$tmp/text.png" --yup --normalised
expect_png "$tmp/text.png" 64 24
for ops in 'wobble 1 2' 'fill 0 0 1' 'plot 1 x ff' 'ellipse 1 1 1 1 ff round' 'line 0 0 1 1 zz' \
    'text 1 2 ff' 'text 1 2 zz words'; do
    printf 'flags 0\n%s\n' "$ops" >"$tmp/bad.ops"
    expect_fail -s 2 "$kova" fluid surface 4 4 "$tmp/bad.ops" -o "$tmp/bad.png"
    expect_match err "^kova fluid: $tmp/bad.ops:2: "
done
for bad in "spline 0,x" "spline 0,1 --flags 16" "surface 0 4 $tmp/ok.ops -o $tmp/x.png"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid $bad
done
echo "kova fluid spline and surface test passed"
