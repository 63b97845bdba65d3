#!/usr/bin/env bash
# kova texture plane: a picture of the asked size (five renderings and four gaps with --filter
# all); kova texture lookup --filter ewa with zero derivatives at a texel centre of a linear
# ramp gives that texel (the Gaussian weights are symmetric); bad arguments exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
expect "$kova" texture plane --pattern checker 64x64 "$tmp/one.png" --size 96x48 --filter ewa
expect_text out "$tmp/one.png: 96 x 48 ewa"
expect_png "$tmp/one.png" 96 48
expect "$kova" texture plane --pattern noise 32x32 "$tmp/all.png" --size 40x20 --filter all --repeat 3
expect_png "$tmp/all.png" 216 20 # 5 x 40 + 4 x 4
expect "$kova" texture plane --pattern gradient 32x16 "$tmp/t.png" --size 16x16
expect "$kova" texture plane --pattern gradient 32x16 -o "$tmp/t2.png" --size 16x16
cmp -s "$tmp/t.png" "$tmp/t2.png" || fail "-o OUT drew another picture than OUT"
expect_png "$tmp/t.png" 16 16

centre="0.515625 0.484375" # texel (16, 16) of 32 x 32
# shellcheck disable=SC2086
expect "$kova" texture lookup --pattern gradient 32x32 $centre 0 0 0 0 --filter ewa --type AColorBmp
ewa=$out
# shellcheck disable=SC2086
expect "$kova" texture lookup --pattern gradient 32x32 $centre --type AColorBmp
texel=$out
awk -v a="$ewa" -v b="$texel" 'BEGIN {
    split(a, x, " "); split(b, y, " ");
    if (x[1] != "-") exit 1;
    for (i = 2; i <= 5; i++) { d = x[i] - y[i]; if (d < 0) d = -d; if (d > 1e-6) exit 1 }
}' || fail "ewa: $ewa / texel: $texel"

for args in "--pattern checker 8x8 $tmp/x.png --filter fancy" "--pattern checker 8x8 $tmp/x.png --size 0x5" \
            "--pattern checker 8x8 $tmp/x.png --repeat -1" "--pattern checker 8x8"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" texture plane $args
    expect_match err '^kova texture: '
done
# A filtered point of four numbers.
expect_fail -s 2 "$kova" texture lookup --pattern checker 8x8 0.5 0.5 1 1 --filter ewa
echo "kova texture plane test passed"
