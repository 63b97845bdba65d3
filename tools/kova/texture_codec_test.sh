#!/usr/bin/env bash
# kova texture codec: stored bytes, colour range and the three decodes of one texel; usage
# errors with exit 2.
set -euo pipefail
kova=$1
expect() {
    local got
    got=$("$kova" texture codec "${@:2}")
    [ "$got" = "$1" ] || { printf 'kova texture codec %s:\n%s\nexpected:\n%s\n' "${*:2}" "$got" "$1" >&2; exit 1; }
}
expect "RGBE32Bmp: 80 40 20 81
range: 1 0.5 0.25 1 .. 1 0.5 0.25 1
getColor: 1 0.5 0.25 1
convert: 1 0.5 0.25 1
convertSpan: 1 0.5 0.25 1" RGBE32Bmp 1 0.5 0.25 1
# Options before the positional arguments; the packed word widens the alpha range although no
# alpha is stored, and the span stays in stored units.
expect "MonoU8Bmp: 6a
range: 1 0.250980407 0 0.501960814 .. 1 0.250980407 0 0.501960814
getColor: 0.415686309 0.415686309 0.415686309 1
convert: 0.415686309 0.415686309 0.415686309 1
convertSpan: 106 106 106 255" --packed 0x80FF4000 MonoU8Bmp
# +inf stores the largest RGBE value (255 * 2^119), not black; the minimum starts at 1e18.
expect "RGBE32BmpMaya: ff 00 00 ff
range: 9.99999984e+17 1 0 1 .. inf 1 0 1
getColor: 1.69476569e+38 0 0 5.08429708e+37
convert: 1.69476569e+38 0 0 5.08429708e+37
convertSpan: 1.69476569e+38 0 0 5.08429708e+37" RGBE32BmpMaya inf 1 0 1
# sRGB through the 8-bit table: alpha untransferred.
out=$("$kova" texture codec RGB32Bmp 0.5 0.25 1 1 --gamma srgb)
grep -qx 'RGB32Bmp: ff 40 80 ff' <<<"$out"
grep -qx 'convert: 0.215860531 0.0512694679 1 1' <<<"$out"
grep -qx 'convertSpan: 0.215860531 0.0512694679 1 1' <<<"$out"
# A power transfer on a signed Maya type leaves the derived alpha alone.
out=$("$kova" texture codec MonoS8BmpMaya 0.5 0.5 0.5 1 --gamma 2.2)
grep -qx 'convert: 0.221425548 0.221425548 0.221425548 0.503937006' <<<"$out"
"$kova" texture --help | grep -q '^  codec '
"$kova" texture codec --help | grep -q '^usage: kova texture codec TYPE'
"$kova" --help | grep -q '^  texture '
for args in "Foo 1 2 3 4" "RGB32Bmp 1 x 3 4" "RGB32Bmp 1 2 3" "RGB32Bmp --packed 0x1FFFFFFFF" \
            "RGB32Bmp --packed zz" "RGB32Bmp 1 2 3 4 --gamma fast" "RGB32Bmp 1 2 3 4 --gamma" \
            "RGB32Bmp --packed 1 2"; do
    set +e
    # shellcheck disable=SC2086
    err=$("$kova" texture codec $args 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "kova texture codec $args: exit $rc" >&2; exit 1; }
    grep -q '^kova texture: ' <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
done
echo "kova texture codec test passed"
