#!/usr/bin/env bash
# kova scene eval: the value of a property at a time, blended or stepped; evaluation and
# reference failures on stderr as FILE:LINE: MESSAGE with a non-zero exit.
set -euo pipefail
kova=$1
cd "$2/examples/scene"
[ "$("$kova" scene eval animated_box.kvscene box.transform 0.5)" = \
  "TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (0, 0, 1.25)" ]
[ "$("$kova" scene eval animated_box.kvscene box.transform 0.5 --step)" = \
  "TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (0, 0, 0)" ]
[ "$("$kova" scene eval animated_box.kvscene red.weights 0)" = "LISTFLOAT [0.25, 0.5, 1]" ]
[ "$("$kova" scene eval animated_box.kvscene box.material 0)" = 'OBJECT red' ]
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf 'Node a {\n  p = b.q;\n}\nNode b {\n  q = a.p;\n}\n' >"$tmp/cycle.kvscene"
err=$("$kova" scene eval "$tmp/cycle.kvscene" a.p 0 2>&1 >/dev/null) && exit 1
grep -qx '.*cycle.kvscene:2: Property "p": "a.p": circular reference.' <<<"$err" ||
    { echo "unexpected: $err" >&2; exit 1; }
err=$("$kova" scene eval animated_box.kvscene box.nothing 0 2>&1 >/dev/null) && exit 1
grep -q 'No property "box.nothing"' <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
if "$kova" scene eval animated_box.kvscene box.visible soon >/dev/null 2>&1; then
    echo "a time that is no number was accepted" >&2
    exit 1
fi
echo "kova scene eval test passed"
