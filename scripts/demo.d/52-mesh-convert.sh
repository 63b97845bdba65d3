# demo: mesh convert: an OBJ cube of six quads to a kvmesh proxy, listed; two OBJ files as a two-frame proxy; the proxy's second frame back to OBJ
set -e
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$EXAMPLES/mesh"
"$KOVA" mesh convert cube.obj "$tmp/cube.kvmesh"
"$KOVA" mesh info "$tmp/cube.kvmesh" --voxel 0:0 --png "$DEMO_OUT/cube_converted.png" |
    sed -n '/^frame 0/,$p'
"$KOVA" mesh convert cube.obj cube_moved.obj "$tmp/frames.kvmesh"
"$KOVA" mesh info "$tmp/frames.kvmesh" --frame 1 | grep -E '^(frames|frame|current|box)'
"$KOVA" mesh convert "$tmp/frames.kvmesh" "$tmp/frame1.obj" --frame 1
head -4 "$tmp/frame1.obj"
