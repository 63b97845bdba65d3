# demo: mesh info: a kvmesh proxy's voxel table, one voxel's channels and a check of every voxel, a picture of frame 0; a cut copy fails with its error chain
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh info proxy.kvmesh
"$KOVA" mesh info proxy.kvmesh --voxel 1:0 --fraction 0.5 | sed -n '/^voxel/,$p'
"$KOVA" mesh info proxy.kvmesh --check | tail -3
"$KOVA" mesh info proxy.kvmesh --png "$DEMO_OUT/proxy_frame0.png" | tail -1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 600 proxy.kvmesh >"$tmp/cut.kvmesh"
expect_failure "a proxy cut short" "$KOVA" mesh info "$tmp/cut.kvmesh" --check
