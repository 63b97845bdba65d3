# demo: mesh frames: the proxy at two frame times (box, selected frame and fraction), the preview voxel's name tables, a voxel's set tables, and a missing Alembic archive refused
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh info proxy.kvmesh | sed -n '/^current frame/,$p'
"$KOVA" mesh info proxy.kvmesh --frame 1.5 | sed -n '/^current frame/,$p'
"$KOVA" mesh info proxy.kvmesh --voxel 0:0 | sed -n '/set table/,$p'
expect_failure "an Alembic archive that is not there" "$KOVA" mesh info archive.abc
