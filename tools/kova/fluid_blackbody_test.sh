#!/usr/bin/env bash
# kova fluid blackbody: the black-body colour, its chromaticity and table entry; the strip of
# table colours as a PNG; temperatures that are not finite kelvin refused with exit 2.
set -euo pipefail
kova=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
line=$("$kova" fluid blackbody 6500)
grep -q '^6500 K: XYZ .* xy 0\.3136 0\.3248 table\[6500\] XYZ .* RGB ' <<<"$line" ||
    { echo "unexpected: $line" >&2; exit 1; }
"$kova" fluid blackbody 1000 | grep -q 'xy 0\.6466 0\.3512 table\[1000\]'
"$kova" fluid blackbody 0 | grep -qx '0 K: XYZ 0 0 0 xy 0.0000 0.0000 table\[150\] XYZ 0 0 0 RGB 0 0 0'
"$kova" fluid blackbody 20000 | grep -q 'table\[9999\]'
"$kova" fluid blackbody 6499.6 | grep -q 'table\[6500\]'
[ "$("$kova" fluid blackbody 1000 2000 3000 | wc -l)" = 3 ]
"$kova" fluid blackbody --png "$tmp/strip.png" --from 1500 --to 8000 --width 64 --height 8 |
    grep -q "wrote $tmp/strip.png: 64 x 8"
[ "$(head -c 8 "$tmp/strip.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
for bad in -1 nan inf 1e999 abc "--width 0 --png $tmp/x.png" "--bogus"; do
    set +e
    err=$("$kova" fluid blackbody $bad 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "blackbody $bad: exit $rc" >&2; exit 1; }
    grep -q '^kova fluid: ' <<<"$err" || { echo "blackbody $bad: $err" >&2; exit 1; }
done
echo "kova fluid blackbody test passed"
