#!/usr/bin/env bash
# kova scene eval: the value of a property at a time, blended or stepped; evaluation and
# reference failures on stderr as FILE:LINE: MESSAGE with a non-zero exit.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/scene"
# ARGS | the value printed
while IFS='|' read -r args value; do
    # shellcheck disable=SC2086
    expect "$kova" scene eval animated_box.kvscene $args
    [ "$out" = "$value" ] || fail "eval $args printed '$out', not '$value'"
done <<'CASES'
box.transform 0.5|TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (0, 0, 1.25)
box.transform 0.5 --step|TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (0, 0, 0)
--step box.transform 0.5|TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (0, 0, 0)
box.transform -1|TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (0, 0, 0)
red.weights 0|LISTFLOAT [0.25, 0.5, 1]
box.material 0|OBJECT red
CASES
printf 'Node a {\n  p = b.q;\n}\nNode b {\n  q = a.p;\n}\n' >"$tmp/cycle.kvscene"
expect_fail -s 1 "$kova" scene eval "$tmp/cycle.kvscene" a.p 0
expect_match err '^.*cycle.kvscene:2: Property "p": "a.p": circular reference.$'
expect_fail -s 1 "$kova" scene eval animated_box.kvscene box.nothing 0
expect_line err 'animated_box.kvscene:0: No property "box.nothing"'
expect_fail -s 2 "$kova" scene eval animated_box.kvscene box.visible soon
expect_fail -s 2 "$kova" scene eval animated_box.kvscene box 0
# A damaged payload is warned about on stderr; the value is still printed.
printf 'Node a {\n  v = ListIntHex("ZZZZZZ");\n}\n' >"$tmp/payload.kvscene"
expect "$kova" scene eval "$tmp/payload.kvscene" a.v 0
expect_line out "LISTINT []"
expect_match err "^warning: .*payload.kvscene:2: ListIntHex: .*4-byte elements\$"
echo "kova scene eval test passed"
