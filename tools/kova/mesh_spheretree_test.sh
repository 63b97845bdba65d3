#!/usr/bin/env bash
# kova mesh spheretree: the build's messages and statistics over random spheres on the pool and
# on the calling thread (the same tree either way), over the example proxy's particle voxels,
# and usage errors for a bad radius, count or source.
set -euo pipefail
kova=$1
cd "$2/examples/mesh"
expect() {
    grep -qxF -- "$1" <<<"$out" || { echo "missing: $1" >&2; echo "$out" >&2; exit 1; }
}
out=$("$kova" mesh spheretree --random 5000 --seed 7 2>/dev/null)
grep -qx "Creating and initializing [0-9]* thread(s)." <<<"$out"
expect "Allocating memory for build data of 5000 spheres (160000 bytes, 0.2 MB)."
expect "Waiting for thread completion."
expect "  Number of particle systems : 1"
expect "  Total number of spheres stored: 5000 (0 MB)"
expect "items: 5000"
threaded=$(grep -E 'depth|leaves|leaf spheres|nodes' <<<"$out")
out=$("$kova" mesh spheretree --random 5000 --seed 7 --threads off)
expect "Initializing sphere build data."
[ "$(grep -c 'thread' <<<"$out")" = 0 ]
[ "$(grep -E 'depth|leaves|leaf spheres|nodes' <<<"$out")" = "$threaded" ] ||
    { echo "threaded and single builds differ" >&2; exit 1; }
out=$("$kova" mesh spheretree proxy.kvmesh --threads off)
expect "  Number of particle systems : 2"
expect "items: 10003"
out=$("$kova" mesh spheretree --random 0)
expect "items: 0"
status() { "$kova" mesh spheretree "$@" >/dev/null 2>&1 && echo 0 || echo $?; }
[ "$(status --random 10 --radius 0)" = 2 ]
[ "$(status --random 10 --radius -1)" = 2 ]
[ "$(status --random 100000001)" = 2 ]
[ "$(status --random 10 --threads maybe)" = 2 ]
[ "$(status)" = 2 ]
[ "$(status proxy.kvmesh --random 3)" = 2 ]
[ "$(status nothing.kvmesh)" = 1 ]
echo "kova mesh spheretree test passed"
