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

# kvscan files: the example scan's information text, JSON, settings and images; a truncated
# file and a missing one refused with the loader's reason.
scan=$tmp/leather.kvscan
python3 "$(dirname "$0")/../../../examples/scanned/make_scan.py" "$scan"
expect "$kova" scan info "$scan"
expect_text out "Physical Size:0.42 x 0.42 cm
Non flat
Build Stamp:20200101
Last Stamp:20201231"
expect "$kova" scan info --json "$scan" "$scan"
expect_count out '^{"file":' 2
expect_match out '"calibrationVersion":11,"lightCount":8,'
expect_match out '"heightMap":\[64,64,0.0,'
expect_match out '"keyChunk":7,'
expect "$kova" scan info --log "$scan" "$scan"
expect_line out "read tag 51fa0001 1"
expect_count out '^DataHolder: Load material' 1
expect_line out "#holder found $scan ++++++ refs:2"
expect "$kova" scan settings "$scan"
expect_count out '.' 30
expect_line out "2 0.3"
expect_line out "16 1"
expect "$kova" scan image "$scan" --shot 0 --view 0
expect_line out "64 64"
expect_count out '.' 4097
expect "$kova" scan image "$scan" --height -o "$tmp/height.png"
expect_png "$tmp/height.png" 64 64
head -c 100 "$scan" >"$tmp/cut.kvscan"
expect_fail -s 1 "$kova" scan info "$tmp/cut.kvscan"
expect_match err "^kova scan: $tmp/cut.kvscan: not loaded: The file .* is inconsistent: array larger than the file$"
printf 'MTSC\1\0\0\0' >"$tmp/other.kvscan"
expect_fail -s 1 "$kova" scan info "$tmp/other.kvscan"
expect_text err "kova scan: $tmp/other.kvscan: not loaded: The file $tmp/other.kvscan is not a valid kvscan file (there is no KVSC marker)"
expect_fail -s 1 "$kova" scan settings "$tmp/other.kvscan"
expect_fail -s 1 "$kova" scan image "$scan" --reference
expect_match err 'empty'

# The direction grid, the blend tables and the sample lookup of the example scan.
expect "$kova" scan cell 1,0,0
expect_text out "0"
expect "$kova" scan cell 0,-1,0
expect_text out "768"
expect "$kova" scan cell 0,0,1.0000001
expect_text out "261120"
expect_fail -s 1 "$kova" scan cell 0,0,0
expect_fail -s 1 "$kova" scan cell nan,0,1
expect "$kova" scan blend "$scan" --table view --dir 0,0,1
expect_count out '^[0-9]* [0-9.e-]*$' 2
expect "$kova" scan blend "$scan" --table light --dir 0.3,0.2,0.9 --random 0 --flags 2
expect_match out '^[0-9] 0 1$'
expect_fail -s 1 "$kova" scan blend "$scan" --table light --dir 0,0,1 --random 1
expect_fail -s 1 "$kova" scan blend "$scan" --table other --dir 0,0,1
expect "$kova" scan lookup "$scan" --uv 0.3,0.4 --light 0.3,0.2,0.9 --view 0,0,1
expect_match out '^0\.[0-9]* 0\.[0-9]* 0\.[0-9]*$'
expect "$kova" scan lookup "$scan" --uv 0.3,0.4 --light 0,0,1 --view 0,0.6,-0.8
expect_text out "0 0 0"
expect_fail -s 1 "$kova" scan lookup "$scan" --uv 0.3,0.4 --light 0,0,1 --view 0,0,1 \
    --selector 4294967296
expect_fail -s 1 "$kova" scan lookup "$scan" --uv 0.3,0.4 --light 0,0,1 --view 0,0,1 --random -0.1
expect_fail -s 1 "$kova" scan lookup "$tmp/cut.kvscan" --uv 0,0 --light 0,0,1 --view 0,0,1
expect_match err 'not loaded'
expect "$kova" scan relight "$scan" --light 0.8,0,0.6 --view 0,0,1 --size 32x16 --tiles 2 \
    -o "$tmp/relit.png"
expect_png "$tmp/relit.png" 32 16

# The precomputation passes: their lines in the load's log, the light distribution of a view
# and the inverse table of one light.
expect "$kova" scan info "$scan" --log
expect_match out '^#anisotropy: [0-9.-]* time:'
expect_match out '^calc plain:'
expect_match out '^CalcContDivizor, forced:0$'
expect_match out '^build inv:'
expect_match out '^LightFade: [01]$'
expect "$kova" scan info "$scan" --json
expect_match out '"info":".*","keyLight":[0-9]*,"colorKey":{"color":\['
expect_match out '"probabilityEntries":2097152,"ccn":null}$'
expect "$kova" scan pdf "$scan" --view 0,0,1
expect_count out '^[0-9.e-]* [0-9.e-]*$' 8
expect_match out '^1 0\.9999[0-9]*$'
expect_fail -s 1 "$kova" scan pdf "$scan" --view 0,0,0
expect "$kova" scan inverse "$scan" --light 7
expect_match out '^entries [1-9][0-9]* norm [0-9.e-]* last \(1\|0\.9999[0-9]*\)$'
expect "$kova" scan inverse "$scan" --light 0 --entries
expect_match out '^[0-9]* [0-9.e-]*$'
expect_fail -s 1 "$kova" scan inverse "$scan" --light 8
expect_match err '^kova scan: --light must be a light of the file, 0 to 7, not 8$'
