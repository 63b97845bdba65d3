#!/usr/bin/env bash
# kova scene dump: objects in order of definition with their evaluated properties, encoded
# lists decoded, animated values blended with their key times, affix and include folders;
# parse failures on stderr as FILE:LINE: MESSAGE and evaluation failures in the listing, each
# with a non-zero exit.
set -euo pipefail
kova=$1
cd "$2/examples/scene/studio"
out=$("$kova" scene dump studio.kvscene --eval 0.5)
expect() {
    grep -qxF -- "$1" <<<"$out" || { echo "missing: $1" >&2; echo "$out" >&2; exit 1; }
}
expect "GeomStaticMesh box_mesh"
expect "  faces = LISTINT [0, 2, 3, 0, 3, 1, 4, 5, ... 36 in all]"
expect "  vertices = LISTVECTOR [(-5, -5, 0), (5, -5, 0), (5, 5, 0), (-5, 5, 0)]"
expect "  faces = LISTINT [0, 25, 1, 1, 25, 26, 1, 26, ... 1728 in all]"
expect "  transform = TRANSFORM (1, 0, 0) (0, 1, 0) (0, 0, 1) offset (1.5, 0, 1.1)  [keys at 0 1 2]"
expect "  reflect = COLOR (0.200000003, 0.200000003, 0.200000003)"
expect "  intensity = NUMBER 10"
expect "  geometry = OBJECT ball_mesh"
[ "$(grep -c '^[A-Za-z]' <<<"$out")" = 12 ] || { echo "expected 12 objects" >&2; exit 1; }
[ "$(head -1 <<<"$out")" = "GeomStaticMesh floor_mesh" ]

out=$("$kova" scene dump studio.kvscene --affix s_)
expect "Node s_ball"
expect "  material = OBJECT s_chrome"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The include is found through the include folders.
printf '#include "meshes.kvscene"\nNode n {\n  g = ball_mesh;\n}\n' >"$tmp/elsewhere.kvscene"
out=$("$kova" scene dump "$tmp/elsewhere.kvscene" --include "/nowhere;$PWD")
expect "GeomStaticMesh ball_mesh"
expect "  g = OBJECT ball_mesh"
if "$kova" scene dump "$tmp/elsewhere.kvscene" >/dev/null 2>"$tmp/err"; then
    echo "a missing include was accepted" >&2
    exit 1
fi
grep -q 'meshes.kvscene' "$tmp/err" || { cat "$tmp/err" >&2; exit 1; }

# An unknown reference fails the parse with line 0.
printf 'Node a {\n  p = b.q;\n}\n' >"$tmp/unknown.kvscene"
err=$("$kova" scene dump "$tmp/unknown.kvscene" 2>&1 >/dev/null) && exit 1
grep -qx '.*unknown.kvscene:0: Could not find b object.' <<<"$err" ||
    { echo "unexpected: $err" >&2; exit 1; }
# A property that fails is listed with its error, and the exit status tells.
printf 'Node a {\n  p = 1;\n  q = a.p * "text";\n}\n' >"$tmp/fails.kvscene"
if out=$("$kova" scene dump "$tmp/fails.kvscene" 2>"$tmp/err"); then
    echo "a failing property gave exit 0" >&2
    exit 1
fi
expect "  p = NUMBER 1"
grep -q '^  q = error: .*fails.kvscene:3: Property "q": ' <<<"$out" || { echo "$out" >&2; exit 1; }
grep -q '1 of 2 properties failed' "$tmp/err"
for args in "" "studio.kvscene --eval" "studio.kvscene --time soon" "a b" "studio.kvscene --x"; do
    # shellcheck disable=SC2086
    if "$kova" scene dump $args >/dev/null 2>&1; then
        echo "bad arguments accepted: $args" >&2
        exit 1
    fi
done
echo "kova scene dump test passed"
