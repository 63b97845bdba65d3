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
    "studio.kvscene --eval inf" "studio.kvscene --threads -1" "studio.kvscene --threads some"; do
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
# Encoded lists are decoded ahead on pool threads unless --threads is 0: the listing, the
# messages and the exit status are the same either way, for sound lists and damaged ones (a
# digit left over, characters that are not hexadecimal, a header announcing more than its
# stream holds, a stream whose checksum fails, units outside the base-41 alphabet), beside a
# property that fails and a parse that fails.
{
    printf '#include "%s/meshes.kvscene"\n' "$PWD"
    for i in $(seq 1 40); do
        cat <<EOF
Node damaged$i {
  short = ListIntHex("0000000001000000020");
  nothex = ListFloatHex("0000803FZZ00803F");
  empty = ListIntHex("");
  oversized = ListVectorHex("ZIPC6000000013000000eNpjYEAGDfaobHQ+AwMAOuQC/Q==");
  checksum = ListVectorHex("ZIPC3000000013000000eNpjYEAGDfaobHQ+AwMAOuQC/A==");
  corners = ListVectorHex("ZIPC3000000013000000eNpjYEAGDfaobHQ+AwMAOuQC/Q==");
  badunits = ListVectorHex("ZIPB600000001A000000EL781OBd6LZT2Xbea6D!!e48NORCCURCAYRDEU9");
  cube = ListVectorHex("ZIPB600000001A000000EL781OBd6LZT2Xbea6DZbe48NORCCURCAYRDEU9");
  weights = ListFloatHex("0000803F000000400000404000008040");
  bad = damaged$i.weights * "text";
}
EOF
    done
} >"$tmp/lists.kvscene"
# A compressed stream cut short: the length its header gives runs past the closing quote.
printf 'Node a {\n  v = ListIntHex("01000000");\n  c = ListVectorHex("ZIPC3000000013000000eNpjYEAGDfaobHQ+");\n}\n' \
    >"$tmp/cut.kvscene"
for file in studio.kvscene "$tmp/lists.kvscene" "$tmp/cut.kvscene"; do
    status=0
    "$kova" scene dump "$file" --eval 0.5 --threads 0 >"$tmp/alone.out" 2>"$tmp/alone.err" || status=$?
    alone=$status
    for threads in 1 3 default; do
        status=0
        option=(--threads "$threads")
        [ "$threads" != default ] || option=()
        "$kova" scene dump "$file" --eval 0.5 "${option[@]}" >"$tmp/pool.out" 2>"$tmp/pool.err" ||
            status=$?
        [ "$status" = "$alone" ] || fail "$file: exit status $status on $threads threads, $alone without"
        cmp -s "$tmp/pool.out" "$tmp/alone.out" || fail "$file: the listing differs on $threads threads"
        cmp -s "$tmp/pool.err" "$tmp/alone.err" || fail "$file: the messages differ on $threads threads"
    done
done
expect_fail -s 1 "$kova" scene dump "$tmp/lists.kvscene"
expect_count out '^Node damaged' 40
expect_line out "  cube = LISTVECTOR [(-0.5, -0.5, -0.5), (0.5, -0.5, -0.5), (-0.5, 0.5, -0.5), (0.5, 0.5, -0.5), (-0.5, -0.5, 0.5), (0.5, -0.5, 0.5), (-0.5, 0.5, 0.5), (0.5, 0.5, 0.5)]"
expect_line out "  corners = LISTVECTOR [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]"
expect_line out "  checksum = LISTVECTOR []"
expect_count err '^warning: .*lists.kvscene:[0-9]*: ListIntHex: .* left over$' 40
expect_match err '40 of [0-9]* properties failed'
expect_fail -s 1 "$kova" scene dump "$tmp/cut.kvscene"
expect_match err 'cut.kvscene:3: Compressed list header "ZIPC3000000013000000" announces'
# Files below the current folder are named from there.
cd "$tmp"
expect_fail -s 1 "$kova" scene dump "$tmp/fails.kvscene"
expect_match out '^  q = error: fails.kvscene:3: Property "q": '
echo "kova scene dump test passed"
