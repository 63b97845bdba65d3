#!/usr/bin/env bash
# kova fluid env, obj and log: the thread count and UI metrics from the environment, boxes as
# OBJ text, lines through the log writer; wrong arguments on stderr with exit 2.
set -euo pipefail
kova=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

env_out=$(KOVA_NUM_THREADS=3 KOVA_KFB_UI_SCALE=1.5 KOVA_KFB_FONT_SIZE=12 "$kova" fluid env)
[ "$env_out" = "threads: 3
ui scale: 1.5
font size: 12 (small 11)
margin: 3
extra width: 30" ] || { echo "unexpected env: $env_out" >&2; exit 1; }
KOVA_KFB_UI_SCALE=nan "$kova" fluid env | grep -qx 'ui scale: 1'

"$kova" fluid obj 0 0 0 1 2 3 5 5 5 6 6 6 -o "$tmp/boxes.obj"
[ "$(grep -c '^v ' "$tmp/boxes.obj")" = 48 ]
[ "$(grep -c '^f ' "$tmp/boxes.obj")" = 12 ]
grep -qx 'f 25 26 27 28' "$tmp/boxes.obj"
"$kova" fluid obj 0 0 0 1 1 1 --uv --normals | grep -qx 'f 5/5/5 6/6/6 7/7/7 8/8/8'
"$kova" fluid obj 0 0 0 1 1 1 --normals | grep -qx 'f 5//5 6//6 7//7 8//8'

"$kova" fluid log --file "$tmp/log.txt" --date "[INFO] first" '100% %s %n'
grep -Eq '^\[[0-9]+/[A-Z][a-z][a-z]/[0-9]+\|[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] \[INFO\] first$' \
    "$tmp/log.txt"
grep -q '\] 100% %s %n$' "$tmp/log.txt"
[ "$("$kova" fluid log --echo "[INFO] shown")" = "[INFO] shown" ]
[ -z "$("$kova" fluid log "[INFO] hidden")" ]
err=$("$kova" fluid log "#traced" 2>&1 >/dev/null)
[ "$err" = "#traced" ] || { echo "unexpected debug line: $err" >&2; exit 1; }

for bad in "obj 0 0 0 1 1 x" "obj 0 0 0 1 1" "obj 0 0 0 1 1 1 --bad" "env extra" "nothing"; do
    set +e
    err=$("$kova" fluid $bad 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "fluid $bad: exit $rc" >&2; exit 1; }
    grep -q '^kova fluid: ' <<<"$err" || { echo "fluid $bad: $err" >&2; exit 1; }
done
echo "kova fluid base test passed"
