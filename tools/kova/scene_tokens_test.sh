#!/usr/bin/env bash
# kova scene tokens over the example scene: tokens of the include come first with their own
# file and line, the compressed list is one String token of its full length, a circular
# include and a missing file fail on stderr.
set -euo pipefail
kova=$1
cd "$2/examples/scene"
out=$("$kova" scene tokens tokens.kvscene)
grep -qx 'parts/material.kvscene:1: Identifier Material' <<<"$out"
grep -qx 'tokens.kvscene:7: String "ZIPC3000000013000000" (48 characters at offset 239)' <<<"$out"
grep -qx "tokens.kvscene:10: String \"it's a box\"" <<<"$out"
grep -qx 'tokens.kvscene:15: Number 1.#INF' <<<"$out"
[ "$(tail -n 1 <<<"$out")" = "tokens.kvscene:17: End" ]
if err=$("$kova" scene tokens cycle.kvscene 2>&1 >/dev/null); then
    echo "a circular include was accepted" >&2
    exit 1
fi
grep -q 'cycle.kvscene:4: Circular include of ".*cycle.kvscene"' <<<"$err"
if err=$("$kova" scene tokens no-such.kvscene 2>&1 >/dev/null); then
    echo "a missing file was accepted" >&2
    exit 1
fi
grep -q 'No file ".*no-such.kvscene" exists' <<<"$err"
if "$kova" scene nonsense >/dev/null 2>&1; then
    echo "an unknown scene command was accepted" >&2
    exit 1
fi
"$kova" scene tokens --help | grep -q '^usage: kova scene'
echo "kova scene tokens test passed"
