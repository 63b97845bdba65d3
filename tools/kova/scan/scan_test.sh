#!/usr/bin/env bash
# kova scan: job slices, sums and turn order on the module's job runner; the module log's first
# line and time stamps; wrong counts and unwritable logs refused with exit 1.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" scan --help
expect_match out '^ *jobs'
expect_match out '^ *log'

expect "$kova" scan jobs --jobs 4 --items 10
expect_text out "job 0 [0,2) sum 1
job 1 [2,5) sum 9
job 2 [5,7) sum 11
job 3 [7,10) sum 24
turn 0"
# Fewer items than jobs: empty slices still run, in order.
expect "$kova" scan jobs --jobs 4 --items 2
expect_text out "job 0 [0,0) sum 0
job 1 [0,1) sum 0
job 2 [1,1) sum 0
job 3 [1,2) sum 1
turn 0"
expect "$kova" scan jobs --jobs 1 --items 0
expect_text out "job 0 [0,0) sum 0
turn 0"
# 256 jobs: the lines come in job order, and the slices cover every item once.
expect "$kova" scan jobs --jobs 256 --items 100000
expect_count out '^job ' 256
expect_line out 'job 255 [99609,100000) sum 39023364'
[ "$(grep -c '^job' <<<"$out")" = 256 ] || fail "not 256 lines"
[ "$(head -256 <<<"$out" | awk '{print $2}' | tr '\n' ' ')" = "$(seq 0 255 | tr '\n' ' ')" ] ||
    fail "lines not in job order"

for bad in "--jobs 0 --items 1" "--jobs 257 --items 1" "--jobs x --items 1" \
    "--jobs 2 --items -1" "--jobs 2 --items 1000000001" "--jobs 2 --items 1e3"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 "$kova" scan jobs $bad
    expect_match err '^kova scan: --'
done

expect "$kova" scan log --file "$tmp/kovascannedmtl.log" "first text" second
expect_count out '.' 3
expect_match out '^start [0-9]*\.[0-9]*  [0-9]*:[0-9]*:[0-9]*$'
expect_match out '^\[[0-9]*\.[0-9]*\.[0-9]* [0-9]*:[0-9]*:[0-9]*,[0-9]*\] first text$'
expect_match out '^\[[0-9]*\.[0-9]*\.[0-9]* [0-9]*:[0-9]*:[0-9]*,[0-9]*\] second$'
# A second run starts the file anew.
expect "$kova" scan log --file "$tmp/kovascannedmtl.log" again
expect_count out '.' 2
expect_fail -s 1 "$kova" scan log --file "$tmp/missing/kovascannedmtl.log" lost
expect_text err "kova scan: the log $tmp/missing/kovascannedmtl.log could not be written"
