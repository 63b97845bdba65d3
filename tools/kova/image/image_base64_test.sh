#!/usr/bin/env bash
# kova image base64: a PNG picture as Base64 text decodes to its header line and pictures;
# text that is not Base64, or not a PNG, fails on stderr with exit 1.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
data=$(cd "$(dirname "$0")/../../../core/image/testdata" && pwd)

# The test's own encoder: coreutils base64, one line and a line end.
base64 -w 0 "$data/rgba16.png" >"$tmp/thumb.b64"
echo >>"$tmp/thumb.b64"
expect "$kova" image base64 "$tmp/thumb.b64" -o "$tmp/thumb.png"
expect_match out '^png [0-9][0-9]* x [0-9][0-9]* bits 64 channels 4 bytes-per-pixel 8$'
expect "$kova" image info "$tmp/thumb.png"
expect_match out 'channels: 4'

base64 -w 0 "$data/grey2.png" >"$tmp/grey.b64"
expect "$kova" image base64 "$tmp/grey.b64"
expect_match out 'channels 1 bytes-per-pixel 1$'

printf 'abcde' >"$tmp/short.b64"
expect_fail -s 1 "$kova" image base64 "$tmp/short.b64"
expect_match err 'short.b64: not Base64 (length 5 is not a multiple of 4)'

printf 'QUJD' >"$tmp/abc.b64"
expect_fail -s 1 "$kova" image base64 "$tmp/abc.b64"
expect_match err 'abc.b64: 3: error in file format'

expect_fail -s 1 "$kova" image base64 "$tmp/missing.b64"
expect_match err 'missing.b64: cannot be read'
