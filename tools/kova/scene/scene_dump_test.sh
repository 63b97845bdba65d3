#!/usr/bin/env bash
# kova scene dump: objects in order of definition with their evaluated properties, encoded
# lists decoded, animated values blended with their key times, affix and include folders;
# parse failures on stderr as FILE:LINE: MESSAGE and evaluation failures in the listing, each
# with a non-zero exit.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/scene/studio"
expect "$kova" scene dump studio.kvscene --eval 0.5
expect_line out "GeomStaticMesh box_mesh"
expect_line out "  faces = LISTINT [0, 2, 3, 0, 3, 1, 4, 5, ... 36 in all]"
expect_line out "  vertices = LISTVECTOR [(-5, -5, 0), (5, -5, 0), (5, 5, 0), (-5, 5, 0)]"
expect_line out "  faces = LISTINT [0, 25, 1, 1, 25, 26, 1, 26, ... 1728 in all]"
expect_line out "  transform = TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (1.5, 0, 1.1)  [keys at 0 1 2]"
expect_line out "  reflect = COLOR (0.200000003, 0.200000003, 0.200000003)"
expect_line out "  intensity = NUMBER 10"
expect_line out "  geometry = OBJECT ball_mesh"
[ "$(grep -c '^[A-Za-z]' <<<"$out")" = 12 ] || fail "expected 12 objects"
[ "$(head -1 <<<"$out")" = "GeomStaticMesh floor_mesh" ] || fail "floor_mesh is not first"

expect "$kova" scene dump studio.kvscene --affix s_
expect_line out "Node s_ball"
expect_line out "  material = OBJECT s_chrome"

# The include is found through the include folders.
printf '#include "meshes.kvscene"\nNode n {\n  g = ball_mesh;\n}\n' >"$tmp/elsewhere.kvscene"
expect "$kova" scene dump "$tmp/elsewhere.kvscene" --include "/nowhere;$PWD"
expect_line out "GeomStaticMesh ball_mesh"
expect_line out "  g = OBJECT ball_mesh"
expect_fail -s 1 "$kova" scene dump "$tmp/elsewhere.kvscene"
expect_match err 'meshes.kvscene'

# An unknown reference fails the parse with line 0.
printf 'Node a {\n  p = b.q;\n}\n' >"$tmp/unknown.kvscene"
expect_fail -s 1 "$kova" scene dump "$tmp/unknown.kvscene"
expect_match err '^.*unknown.kvscene:0: Could not find b object.$'
# A property that fails is listed with its error, and the exit status tells.
printf 'Node a {\n  p = 1;\n  q = a.p * "text";\n}\n' >"$tmp/fails.kvscene"
expect_fail -s 1 "$kova" scene dump "$tmp/fails.kvscene"
expect_line out "  p = NUMBER 1"
expect_match out '^  q = error: .*fails.kvscene:3: Property "q": '
expect_match err '1 of 2 properties failed'
# An option given twice takes its last value; every value must be a number.
expect "$kova" scene dump studio.kvscene --eval 0.5
once=$out
expect "$kova" scene dump studio.kvscene --eval 2 --eval 0.5
[ "$out" = "$once" ] || fail "the last --eval did not hold"
for args in "" "studio.kvscene --eval" "studio.kvscene --time soon --time 0" "studio.kvscene --time soon" "a b" "studio.kvscene --x" \
    "studio.kvscene --eval inf"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" scene dump $args
done
# --stats: the bytes of every source read (the include counted), objects, properties and the
# phases' times on stderr; the listing stays the same.
expect "$kova" scene dump studio.kvscene --eval 0.5 --stats
[ "$out" = "$once" ] || fail "--stats changed the listing"
bytes=$(($(wc -c <studio.kvscene) + $(wc -c <meshes.kvscene)))
expect_line err "bytes read: $bytes"
expect_line err "objects: 12"
expect_match err '^properties: [1-9][0-9]*$'
expect_match err '^read: [0-9][0-9]*\.[0-9][0-9][0-9] s$'
expect_match err '^parse: [0-9][0-9]*\.[0-9][0-9][0-9] s$'
expect_match err '^evaluate: [0-9][0-9]*\.[0-9][0-9][0-9] s$'
expect "$kova" scene dump studio.kvscene --eval 0.5
[ -z "$err" ] || fail "stats without --stats"
# Files below the current folder are named from there.
cd "$tmp"
expect_fail -s 1 "$kova" scene dump "$tmp/fails.kvscene"
expect_match out '^  q = error: fails.kvscene:3: Property "q": '
echo "kova scene dump test passed"
