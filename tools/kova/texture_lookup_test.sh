#!/usr/bin/env bash
# kova texture lookup: points from the command line and from a file give the same lines; a
# point outside the texture without wrapping is clear; malformed points exit 2.
set -euo pipefail
kova=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/points" <<'POINTS'
# u v [fu fv]

0.3 0.6
0.3 0.6 1 1
0.3 0.6 4 4
POINTS
from_file=$("$kova" texture lookup --pattern checker 256x256 --points "$tmp/points" 2>/dev/null)
one=$("$kova" texture lookup --pattern checker 256x256 0.3 0.6 2>/dev/null)
two=$("$kova" texture lookup --pattern checker 256x256 0.3 0.6 1 1 2>/dev/null)
three=$("$kova" texture lookup 256x256 0.3 0.6 4 4 --pattern checker 2>/dev/null)
[ "$from_file" = "$one
$two
$three" ] || { printf '%s\n---\n%s\n%s\n%s\n' "$from_file" "$one" "$two" "$three" >&2; exit 1; }
# The trilinear level: the even blend of levels 7 and 8 for a footprint of the whole texture.
[ "${two%% *}" = 7.5 ] || { echo "level: $two" >&2; exit 1; }
[ "${three%% *}" = 8 ] || { echo "level: $three" >&2; exit 1; }
[ "$("$kova" texture lookup --pattern gradient 64x64 1.0001 0.5 --wrap 0 2>/dev/null)" = "0 0 0 0 0" ]
# A texel centre reads back the texel under every interpolation but the quadratic.
a=$("$kova" texture lookup --pattern checker 64x64 0.0078125 0.9921875 --interp 0 2>/dev/null)
b=$("$kova" texture lookup --pattern checker 64x64 0.0078125 0.9921875 --interp 1 2>/dev/null)
[ "$a" = "$b" ] || { echo "$a / $b" >&2; exit 1; }
[ "$("$kova" texture lookup --pattern checker 64x64 0.5 0.5 --level 99 2>/dev/null | cut -d' ' -f1)" = 6 ]
printf '0.5 0.5 1\n' >"$tmp/bad"
for args in "--pattern checker 8x8 1 2 3" "--pattern checker 8x8" "--pattern checker 8x8 1 x" \
            "--pattern checker 8x8 --points $tmp/bad" "--pattern checker 8x8 1 1 --wrap w" \
            "--pattern dots 8x8 1 1" "--pattern checker 8x0 1 1"; do
    set +e
    # shellcheck disable=SC2086
    err=$("$kova" texture lookup $args 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "kova texture lookup $args: exit $rc" >&2; exit 1; }
    grep -q '^kova texture: ' <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
done
"$kova" texture lookup --help | grep -q '^usage: kova texture lookup'
# A tiled file through a 4 KB cache: the same lines as with the default budget, and tiles
# loaded again on stderr.
pts=$(mktemp)
awk 'BEGIN { for (i = 0; i < 3000; ++i) printf "%.6f %.6f\n", (i * 37 % 1000) / 1000, (i * 53 % 997) / 997 }' >"$pts"
big=$("$kova" texture lookup "$root/examples/images/texture.tif" --points "$pts" 2>/dev/null)
small=$("$kova" texture lookup "$root/examples/images/texture.tif" --points "$pts" --cache-kb 4 2>"$pts.err")
rm -f "$pts"
[ "$big" = "$small" ] || { echo "a small cache changed the lookups" >&2; rm -f "$pts.err"; exit 1; }
again=$(sed -n 's/^  cache: .* \([0-9]*\) loaded again.*/\1/p' "$pts.err")
rm -f "$pts.err"
[ "${again:-0}" -gt 0 ] || { echo "no tile loaded again" >&2; exit 1; }
echo "kova texture lookup test passed"
