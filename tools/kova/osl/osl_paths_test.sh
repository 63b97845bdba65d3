#!/usr/bin/env bash
# kova osl digest and includes: the digest against md5sum of the same bytes (also up to a NUL),
# the refusals (a missing file, a FIFO, a folder) without blocking, and the include list of a
# variable value.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples=$2/examples/osl

upper_md5() { md5sum | cut -d' ' -f1 | tr a-f A-F; }

expect "$kova" osl digest "$examples/lambert.oso"
expect_text out "$(upper_md5 <"$examples/lambert.oso")"
printf '' >"$tmp/empty"
expect "$kova" osl digest "$tmp/empty"
expect_text out "D41D8CD98F00B204E9800998ECF8427E"
printf 'shader a() {}\0trailing bytes' >"$tmp/nul.osl"
expect "$kova" osl digest "$tmp/nul.osl"
expect_text out "$(printf 'shader a() {}' | upper_md5)"
head -c 300000 /dev/urandom | tr -d '\0' >"$tmp/big"
expect "$kova" osl digest "$tmp/big"
expect_text out "$(upper_md5 <"$tmp/big")"
expect_fail -s 1 "$kova" osl digest "$tmp/missing.osl"
expect_match err "missing.osl"
mkfifo "$tmp/fifo.osl"
expect_fail -s 1 timeout 120 "$kova" osl digest "$tmp/fifo.osl"
expect_text err "kova osl: $tmp/fifo.osl: not a regular file"
expect_fail -s 1 "$kova" osl digest "$tmp"

expect "$kova" osl includes --env " /usr/share/kova/osl ; ;shaders"
expect_text out "system /usr/share/kova/osl
system shaders"
expect "$kova" osl includes --env ""
expect_text out ""
KOVA_OSL_PATH_HOST2020="a;b ;" expect "$kova" osl includes
expect_text out "system a
system b"
echo "kova osl digest and includes: ok"
