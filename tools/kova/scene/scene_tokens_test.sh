#!/usr/bin/env bash
# kova scene tokens over the example scene: tokens of the include come first with their own
# file and line, the compressed list is one String token of its full length, a circular
# include and a missing file fail on stderr.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/scene"
expect "$kova" scene tokens tokens.kvscene
expect_line out 'parts/material.kvscene:1: Identifier Material'
expect_line out 'tokens.kvscene:7: String "ZIPC3000000013000000" (48 characters at offset 239)'
expect_line out "tokens.kvscene:10: String \"it's a box\""
expect_line out 'tokens.kvscene:15: Number 1.#INF'
[ "$(tail -n 1 <<<"$out")" = "tokens.kvscene:17: End" ] || fail "the last token is no End"
expect_fail -s 1 "$kova" scene tokens cycle.kvscene
expect_match err 'cycle.kvscene:4: Circular include of ".*cycle.kvscene"'
expect_line out 'cycle.kvscene:2: RightBrace }'
expect_fail -s 1 "$kova" scene tokens no-such.kvscene
expect_match err 'No file ".*no-such.kvscene" exists'
expect_fail -s 2 "$kova" scene nonsense
expect_line err "kova scene: unknown command 'nonsense'"
# The include folders find an include that is not beside the file.
printf '#include "material.kvscene"\n' >"$tmp/elsewhere.kvscene"
expect "$kova" scene tokens -I "/nowhere;$PWD/parts" "$tmp/elsewhere.kvscene"
expect_match out '^.*material.kvscene:1: Identifier Material$'
expect "$kova" scene tokens --help
expect_match out '^usage: kova scene'
echo "kova scene tokens test passed"
