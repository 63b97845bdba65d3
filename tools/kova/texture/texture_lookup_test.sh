#!/usr/bin/env bash
# kova texture lookup: points from the command line and from a file give the same lines; a
# point outside the texture without wrapping is clear; malformed points exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$(cd "$(dirname "$0")/../../.." && pwd)
cat >"$tmp/points" <<'POINTS'
# u v [fu fv]

0.3 0.6
0.3 0.6 1 1
0.3 0.6 4 4
POINTS
expect "$kova" texture lookup --pattern checker 256x256 0.3 0.6
one=$out
expect "$kova" texture lookup --pattern checker 256x256 0.3 0.6 1 1
two=$out
expect "$kova" texture lookup 256x256 0.3 0.6 4 4 --pattern checker
three=$out
expect "$kova" texture lookup --pattern checker 256x256 --points "$tmp/points"
expect_text out "$one
$two
$three"
# The trilinear level: the even blend of levels 7 and 8 for a footprint of the whole texture.
[ "${two%% *}" = 7.5 ] || fail "level: $two"
[ "${three%% *}" = 8 ] || fail "level: $three"
expect "$kova" texture lookup --pattern gradient 64x64 1.0001 0.5 --wrap 0
expect_text out "0 0 0 0 0"
# A texel centre reads back the texel under every interpolation but the quadratic.
expect "$kova" texture lookup --pattern checker 64x64 0.0078125 0.9921875 --interp 0
nearest=$out
expect "$kova" texture lookup --pattern checker 64x64 0.0078125 0.9921875 --interp 1
expect_text out "$nearest"
expect "$kova" texture lookup --pattern checker 64x64 0.5 0.5 --level 99
[ "$(cut -d' ' -f1 <<<"$out")" = 6 ] || fail "not level 6: $out"
printf '0.5 0.5 1\n' >"$tmp/bad"
for args in "--pattern checker 8x8 1 2 3" "--pattern checker 8x8" "--pattern checker 8x8 1 x" \
            "--pattern checker 8x8 --points $tmp/bad" "--pattern checker 8x8 1 1 --wrap w" \
            "--pattern dots 8x8 1 1" "--pattern checker 8x0 1 1"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" texture lookup $args
    expect_match err '^kova texture: '
done
expect "$kova" texture lookup --help
expect_match out '^usage: kova texture lookup'
# A tiled file through a 4 KB cache: the same lines as with the default budget, and tiles
# loaded again on stderr.
awk 'BEGIN { for (i = 0; i < 3000; ++i) printf "%.6f %.6f\n", (i * 37 % 1000) / 1000, (i * 53 % 997) / 997 }' >"$tmp/many"
expect "$kova" texture lookup "$root/examples/images/texture.tif" --points "$tmp/many"
big=$out
expect "$kova" texture lookup "$root/examples/images/texture.tif" --points "$tmp/many" --cache-kb 4
[ "$out" = "$big" ] || fail "a small cache changed the lookups"
again=$(sed -n 's/^  cache: .* \([0-9]*\) loaded again.*/\1/p' <<<"$err")
[ "${again:-0}" -gt 0 ] || fail "no tile loaded again: $err"
echo "kova texture lookup test passed"
