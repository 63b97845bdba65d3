#!/usr/bin/env bash
# kova scene check: OK for a sound scene; the first error as FILE:LINE: MESSAGE on stderr with
# exit 1, also for an error inside an included file, a missing file and a reference to an
# unknown object or property.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/scene"
for file in animated_box.kvscene tokens.kvscene studio/studio.kvscene; do
    expect "$kova" scene check "$file"
    [ "$out" = "OK" ] || fail "check $file printed '$out'"
done
printf 'Node a { p = 1; }\n#include "bad.kvscene"\n' >"$tmp/outer.kvscene"
printf 'Node b {\n  q = 2 ^ 3;\n}\n' >"$tmp/bad.kvscene"
printf 'Node a {\n  p = b.q;\n}\n' >"$tmp/unknown_object.kvscene"
printf 'Node a {\n  p = 1;\n  q = a.r;\n}\n' >"$tmp/unknown_property.kvscene"
# FILE | the error, a whole line
while IFS='|' read -r file error; do
    expect_fail -s 1 "$kova" scene check "$file"
    expect_match err "^$error\$"
    [ -z "$out" ] || fail "check $file printed '$out' on stdout"
done <<CASES
broken_box.kvscene|broken_box.kvscene:4: Expected "," in Color definition
cycle.kvscene|cycle.kvscene:4: Circular include of ".*cycle.kvscene"
no-such.kvscene|.*No file ".*no-such.kvscene" exists
$tmp/outer.kvscene|.*bad.kvscene:2: expected a ";" after property definition
$tmp/unknown_object.kvscene|.*unknown_object.kvscene:0: Could not find b object.
$tmp/unknown_property.kvscene|.*unknown_property.kvscene:0: Could not find r property of object a
CASES
# A damaged payload is a warning, not a failure: the scene still checks.
printf 'Node a {\n  v = ListIntHex("ZZZZZZ");\n}\n' >"$tmp/payload.kvscene"
expect "$kova" scene check "$tmp/payload.kvscene"
expect_line out OK
expect_match err "^warning: .*payload.kvscene:2: ListIntHex: .*4-byte elements\$"
expect_fail -s 2 "$kova" scene check
expect_fail -s 2 "$kova" scene check a.kvscene b.kvscene
echo "kova scene check test passed"
