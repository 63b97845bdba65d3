#!/usr/bin/env bash
# kova texture codec: stored bytes, colour range and the three decodes of one texel; usage
# errors with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
# says OUTPUT ARGS...: kova texture codec ARGS prints exactly OUTPUT.
says() {
    local want=$1
    shift
    expect "$kova" texture codec "$@"
    expect_text out "$want"
}
says "RGBE32Bmp: 80 40 20 81
range: 1 0.5 0.25 1 .. 1 0.5 0.25 1
getColor: 1 0.5 0.25 1
convert: 1 0.5 0.25 1
convertSpan: 1 0.5 0.25 1" RGBE32Bmp 1 0.5 0.25 1
# Options before the positional arguments; the packed word widens the alpha range although no
# alpha is stored, and the span stays in stored units.
says "MonoU8Bmp: 6a
range: 1 0.250980407 0 0.501960814 .. 1 0.250980407 0 0.501960814
getColor: 0.415686309 0.415686309 0.415686309 1
convert: 0.415686309 0.415686309 0.415686309 1
convertSpan: 106 106 106 255" --packed 0x80FF4000 MonoU8Bmp
# +inf stores the largest RGBE value (255 * 2^119), not black; the minimum starts at 1e18.
says "RGBE32BmpMaya: ff 00 00 ff
range: 9.99999984e+17 1 0 1 .. inf 1 0 1
getColor: 1.69476569e+38 0 0 5.08429708e+37
convert: 1.69476569e+38 0 0 5.08429708e+37
convertSpan: 1.69476569e+38 0 0 5.08429708e+37" RGBE32BmpMaya inf 1 0 1
# sRGB through the 8-bit table: alpha untransferred.
expect "$kova" texture codec RGB32Bmp 0.5 0.25 1 1 --gamma srgb
expect_line out "RGB32Bmp: ff 40 80 ff"
expect_line out "convert: 0.215860531 0.0512694679 1 1"
expect_line out "convertSpan: 0.215860531 0.0512694679 1 1"
# A power transfer on a signed Maya type leaves the derived alpha alone.
expect "$kova" texture codec MonoS8BmpMaya 0.5 0.5 0.5 1 --gamma 2.2
expect_line out "convert: 0.221425548 0.221425548 0.221425548 0.503937006"
expect "$kova" texture --help
expect_match out '^  codec '
expect "$kova" texture codec --help
expect_match out '^usage: kova texture codec TYPE'
expect "$kova" --help
expect_match out '^  texture '
for args in "Foo 1 2 3 4" "RGB32Bmp 1 x 3 4" "RGB32Bmp 1 2 3" "RGB32Bmp --packed 0x1FFFFFFFF" \
            "RGB32Bmp --packed zz" "RGB32Bmp 1 2 3 4 --gamma fast" "RGB32Bmp 1 2 3 4 --gamma" \
            "RGB32Bmp --packed 1 2"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" texture codec $args
    expect_match err '^kova texture: '
done
echo "kova texture codec test passed"
