#!/usr/bin/env bash
# kova fluid jobs and kdtree: ranges, sums, turns and the barrier of a demonstration pass; trees
# built serial and parallel with equal digests, rays checked against brute force, listed
# primitives and rays, and malformed input files refused with FILE:LINE.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" fluid jobs --threads 4 --items 10
expect_line out "jobs: 4"
expect_line out "range 3: 7 10"
expect_line out "pass 2: sum 135 (serial 135)"
expect_line out "turns: 0 1 2 3"
expect_line out "barrier: ok"
expect "$kova" fluid jobs --threads 3 --items 100 --no-manager
expect_match err 'single threaded mode'
expect_line out "jobs: 1"

expect "$kova" fluid kdtree --random boxes 20000 --rays 500 --digest
expect_match out '500 rays: .* 0 mismatches'
expect_match out '^tree:'
serial=$(grep '^tree:' <<<"$out")
expect "$kova" fluid kdtree --random boxes 20000 --parallel --digest
[ "$(grep '^tree:' <<<"$out")" = "$serial" ] || fail "the parallel tree differs: $out"
expect "$kova" fluid kdtree --random oriented 3000 --rays 300
expect_match out ' 0 mismatches'
expect "$kova" fluid kdtree --random points 31 --same
expect_match out 'status 1, undivided 31$'
expect "$kova" fluid kdtree --random points 32 --same
expect_match out 'leaves 1, status 0, undivided 0$'
expect "$kova" fluid kdtree --random boxes 16 --same
expect_match out 'nodes 1, leaves 1'

printf '0 0 0 1 1 1\n# a comment\n2 0 0 3 1 1\n' >"$tmp/boxes.txt"
printf '%s\n' '-1 0.5 0.5 1 0 0' '0.5 0.5 0.5 1 0 0' '-1 5 5 1 0 0' '-1 0.5 0.5 1 0 0 2.5 10' \
    >"$tmp/rays.txt"
expect "$kova" fluid kdtree --boxes "$tmp/boxes.txt" --rays "$tmp/rays.txt"
expect_text out "0 0 1 1
1 0 2 0.5
2 -1 0 none
3 1 1 3"
printf '0 0 0 1 1 1\n0 0 x 1 1 1\n' >"$tmp/bad.txt"
for args in "--boxes $tmp/bad.txt --rays $tmp/rays.txt" \
    "--boxes $tmp/rays.txt --rays $tmp/rays.txt" "--random boxes 10000001" \
    "--random cubes 10" "--boxes $tmp/boxes.txt" "--bogus"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid kdtree $args
    expect_match err '^kova fluid: '
done
expect_fail "$kova" fluid kdtree --boxes "$tmp/bad.txt" --rays "$tmp/rays.txt"
expect_match err "bad.txt:2: 'x' is not a number"
echo "kova fluid jobs and kdtree test passed"
