#!/usr/bin/env bash
# kova fluid jobs and kdtree: ranges, sums, turns and the barrier of a demonstration pass; trees
# built serial and parallel with equal digests, rays checked against brute force, listed
# primitives and rays, and malformed input files refused with FILE:LINE.
set -euo pipefail
kova=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

out=$("$kova" fluid jobs --threads 4 --items 10)
grep -qx 'jobs: 4' <<<"$out"
grep -qx 'range 3: 7 10' <<<"$out"
grep -qx 'pass 2: sum 135 (serial 135)' <<<"$out"
grep -qx 'turns: 0 1 2 3' <<<"$out"
grep -qx 'barrier: ok' <<<"$out"
err=$("$kova" fluid jobs --threads 3 --items 100 --no-manager 2>&1 >"$tmp/single.txt")
grep -q 'single threaded mode' <<<"$err"
grep -qx 'jobs: 1' "$tmp/single.txt"

serial=$("$kova" fluid kdtree --random boxes 20000 --rays 500 --digest)
parallel=$("$kova" fluid kdtree --random boxes 20000 --parallel --digest)
grep -q '500 rays: .* 0 mismatches' <<<"$serial"
[ "$(grep '^tree:' <<<"$serial")" = "$(grep '^tree:' <<<"$parallel")" ]
"$kova" fluid kdtree --random oriented 3000 --rays 300 | grep -q ' 0 mismatches'
"$kova" fluid kdtree --random points 31 --same | grep -q 'status 1, undivided 31$'
"$kova" fluid kdtree --random points 32 --same | grep -q 'leaves 1, status 0, undivided 0$'
"$kova" fluid kdtree --random boxes 16 --same | grep -q 'nodes 1, leaves 1'

printf '0 0 0 1 1 1\n# a comment\n2 0 0 3 1 1\n' >"$tmp/boxes.txt"
printf '%s\n' '-1 0.5 0.5 1 0 0' '0.5 0.5 0.5 1 0 0' '-1 5 5 1 0 0' '-1 0.5 0.5 1 0 0 2.5 10' \
    >"$tmp/rays.txt"
[ "$("$kova" fluid kdtree --boxes "$tmp/boxes.txt" --rays "$tmp/rays.txt")" = "0 0 1 1
1 0 2 0.5
2 -1 0 none
3 1 1 3" ]
printf '0 0 0 1 1 1\n0 0 x 1 1 1\n' >"$tmp/bad.txt"
for args in "--boxes $tmp/bad.txt --rays $tmp/rays.txt" \
    "--boxes $tmp/rays.txt --rays $tmp/rays.txt" "--random boxes 10000001" \
    "--random cubes 10" "--boxes $tmp/boxes.txt" "--bogus"; do
    set +e
    err=$("$kova" fluid kdtree $args 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "kdtree $args: exit $rc" >&2; exit 1; }
    grep -q '^kova fluid: ' <<<"$err" || { echo "kdtree $args: $err" >&2; exit 1; }
done
err=$("$kova" fluid kdtree --boxes "$tmp/bad.txt" --rays "$tmp/rays.txt" 2>&1 || true)
grep -q "bad.txt:2: 'x' is not a number" <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
echo "kova fluid jobs and kdtree test passed"
