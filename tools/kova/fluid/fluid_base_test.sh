#!/usr/bin/env bash
# kova fluid env, obj and log: the thread count and UI metrics from the environment, boxes as
# OBJ text, lines through the log writer; wrong arguments on stderr with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect env KOVA_NUM_THREADS=3 KOVA_KFB_UI_SCALE=1.5 KOVA_KFB_FONT_SIZE=12 "$kova" fluid env
expect_text out "threads: 3
ui scale: 1.5
font size: 12 (small 11)
margin: 3
extra width: 30"
expect env KOVA_KFB_UI_SCALE=nan "$kova" fluid env
expect_line out "ui scale: 1"

expect "$kova" fluid obj 0 0 0 1 2 3 5 5 5 6 6 6 -o "$tmp/boxes.obj"
expect cat "$tmp/boxes.obj"
expect_count out '^v ' 48
expect_count out '^f ' 12
expect_line out "f 25 26 27 28"
expect "$kova" fluid obj 0 0 0 1 1 1 --uv --normals
expect_line out "f 5/5/5 6/6/6 7/7/7 8/8/8"
expect "$kova" fluid obj 0 0 0 1 1 1 --normals
expect_line out "f 5//5 6//6 7//7 8//8"

expect "$kova" fluid log --file "$tmp/log.txt" --date "[INFO] first" '100% %s %n'
expect cat "$tmp/log.txt"
expect_match out '^\[[0-9]\{1,\}/[A-Z][a-z][a-z]/[0-9]\{1,\}|[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\] \[INFO\] first$'
expect_match out '\] 100% %s %n$'
expect "$kova" fluid log --echo "[INFO] shown"
expect_text out "[INFO] shown"
expect "$kova" fluid log "[INFO] hidden"
expect_text out ""
expect "$kova" fluid log "#traced"
expect_text err "#traced"

for bad in "obj 0 0 0 1 1 x" "obj 0 0 0 1 1" "obj 0 0 0 1 1 1 --bad" "env extra" "nothing"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid $bad
    expect_match err '^kova fluid: '
done
echo "kova fluid base test passed"
