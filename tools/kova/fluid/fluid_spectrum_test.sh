#!/usr/bin/env bash
# kova fluid fft and spectrum: an impulse both ways, a constant grid through the forward and
# backward transforms unchanged, sizes that are not powers of two refused.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" fluid fft --dir 1 1,0 0,0 0,0 0,0
expect_text out "fft: 4 points
0.25 0
0.25 0
0.25 0
0.25 0"
expect "$kova" fluid fft --dir -1 1,0 0,0 0,0 0,0
expect_text out "fft: 4 points
1 0
1 0
1 0
1 0"
expect_fail -s 2 "$kova" fluid fft --dir 1 1,0 0,0 0,0

awk 'BEGIN { for (i = 0; i < 128; i++) printf "%c%c%c%c", 0, 0, 64, 64 }' >"$tmp/c.f32" # 3.0
expect "$kova" fluid spectrum --size 8,4,4 "$tmp/c.f32" "$tmp/s.f32"
expect_match out "^spectrum: 8 x 4 x 4, forward, ms "
expect "$kova" fluid spectrum --size 8,4,4 "$tmp/s.f32" "$tmp/b.f32" --backward --threads 2
expect_match out "^spectrum: 8 x 4 x 4, backward, ms "
# The constant's spectrum is its first coefficient alone; it comes back unchanged.
[ "$(od -An -v -f -w4 "$tmp/s.f32" | awk '{ if (NR == 1) f = $1; else if ($1 > 1e-5 || $1 < -1e-5) n++ }
    END { print f, n + 0 }')" = "3 0" ] || fail "the constant's spectrum is not 3 then zeros"
od -An -v -f -w4 "$tmp/b.f32" | awk '{ d = $1 - 3; if (d > 1e-5 || d < -1e-5) exit 1 }' ||
    fail "the constant did not come back"
expect_fail -s 1 "$kova" fluid spectrum --size 6,4,4 "$tmp/c.f32" "$tmp/x.f32"
expect_line err "kova fluid spectrum: $tmp/c.f32: size 6 is not a power of two"
expect_fail -s 1 "$kova" fluid spectrum --size 4,4,4 "$tmp/c.f32" "$tmp/x.f32"
expect_line err "kova fluid spectrum: $tmp/c.f32: expected 64 floats, found 128"
echo "kova fluid spectrum test passed"
