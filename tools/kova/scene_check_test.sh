#!/usr/bin/env bash
# kova scene check: OK for a sound scene; the first error as FILE:LINE: MESSAGE on stderr with
# exit 1, also for an error inside an included file, a missing file and a reference to an
# unknown object or property.
set -euo pipefail
kova=$1
cd "$2/examples/scene"
[ "$("$kova" scene check animated_box.kvscene)" = "OK" ]
[ "$("$kova" scene check tokens.kvscene)" = "OK" ]
expect_failure() { # file, expected stderr (a grep pattern)
    local err status=0
    err=$("$kova" scene check "$1" 2>&1 >/dev/null) || status=$?
    [ "$status" = 1 ] || { echo "$1: exit status $status, not 1" >&2; exit 1; }
    grep -qx "$2" <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
}
expect_failure broken_box.kvscene 'broken_box.kvscene:4: Expected "," in Color definition'
expect_failure cycle.kvscene 'cycle.kvscene:4: Circular include of ".*cycle.kvscene"'
expect_failure no-such.kvscene '.*No file ".*no-such.kvscene" exists'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'Node a { p = 1; }\n#include "bad.kvscene"\n' >"$tmp/outer.kvscene"
printf 'Node b {\n  q = 2 ^ 3;\n}\n' >"$tmp/bad.kvscene"
expect_failure "$tmp/outer.kvscene" ".*bad.kvscene:2: expected a \";\" after property definition"
printf 'Node a {\n  p = b.q;\n}\n' >"$tmp/unknown_object.kvscene"
expect_failure "$tmp/unknown_object.kvscene" '.*unknown_object.kvscene:0: Could not find b object.'
printf 'Node a {\n  p = 1;\n  q = a.r;\n}\n' >"$tmp/unknown_property.kvscene"
expect_failure "$tmp/unknown_property.kvscene" \
    '.*unknown_property.kvscene:0: Could not find r property of object a'
if "$kova" scene check >/dev/null 2>&1; then
    echo "check without a file was accepted" >&2
    exit 1
fi
echo "kova scene check test passed"
