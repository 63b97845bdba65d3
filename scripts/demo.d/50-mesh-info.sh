# demo: mesh info: a kvmesh proxy's voxel table, one voxel's channels and a check of every voxel; a cut copy fails with its error chain
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh info proxy.kvmesh
"$KOVA" mesh info proxy.kvmesh --voxel 1:0 --fraction 0.5 | sed -n '/^voxel/,$p'
"$KOVA" mesh info proxy.kvmesh --check | tail -3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
head -c 600 proxy.kvmesh >"$tmp/cut.kvmesh"
if "$KOVA" mesh info "$tmp/cut.kvmesh" --check; then
    echo "a cut file was accepted" >&2
    exit 1
else
    echo "(exit status $?)"
fi
