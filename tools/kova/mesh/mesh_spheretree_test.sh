#!/usr/bin/env bash
# kova mesh spheretree: the build's messages and statistics over random spheres on the pool and
# on the calling thread (the same tree either way), over the example proxy's particle voxels,
# and usage errors for a bad radius, count or source.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/mesh"
expect "$kova" mesh spheretree --random 5000 --seed 7
expect_match out '^Creating and initializing [0-9]* thread(s).$'
expect_line out "Allocating memory for build data of 5000 spheres (160000 bytes, 0.2 MB)."
expect_line out "Waiting for thread completion."
expect_line out "  Number of particle systems : 1"
expect_line out "  Total number of spheres stored: 5000 (0 MB)"
expect_line out "items: 5000"
threaded=$(grep -E 'depth|leaves|leaf spheres|nodes' <<<"$out")
expect "$kova" mesh spheretree --random 5000 --seed 7 --threads off
expect_line out "Initializing sphere build data."
expect_count out 'thread' 0
[ "$(grep -E 'depth|leaves|leaf spheres|nodes' <<<"$out")" = "$threaded" ] ||
    fail "threaded and single builds differ"
expect "$kova" mesh spheretree proxy.kvmesh --threads off
expect_line out "  Number of particle systems : 2"
expect_line out "items: 10003"
expect "$kova" mesh spheretree --random 0
expect_line out "items: 0"
for args in "--random 10 --radius 0" "--random 10 --radius -1" "--random 100000001" \
    "--random 10 --threads maybe" "" "proxy.kvmesh --random 3"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" mesh spheretree $args
done
expect_fail -s 1 "$kova" mesh spheretree nothing.kvmesh
echo "kova mesh spheretree test passed"
