# demo: mesh subdivide: the bundled cube refined with Catmull-Clark to level 2 (98 vertices, 192 triangles) and by a Loop request that warns and falls back to Catmull-Clark; at level 5 its picture shaded, and with --wire its edges; a level outside 1 to 15 is refused
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh subdivide cube.kvmesh --voxel 0:0 --scheme catmark --level 2 \
    --obj "$DEMO_OUT/cube_level2.obj" --png "$DEMO_OUT/cube_level2.png"
"$KOVA" mesh subdivide cube.kvmesh --voxel 0:0 --scheme loop --level 1
echo "refined cube for a mesh viewer: $DEMO_OUT/cube_level2.obj"
echo "its wireframe (compare $DEMO_OUT/cube_polygons.png): $DEMO_OUT/cube_level2.png"
# 12288 triangles: too many edges for a line picture, so it is drawn shaded unless --wire.
"$KOVA" mesh subdivide cube.kvmesh --voxel 0:0 --level 5 --png "$DEMO_OUT/cube_level5.png"
"$KOVA" mesh subdivide cube.kvmesh --voxel 0:0 --level 5 --png "$DEMO_OUT/cube_level5_wire.png" \
    --wire | grep '^wrote'
echo "level 5 shaded: $DEMO_OUT/cube_level5.png, its edges: $DEMO_OUT/cube_level5_wire.png"
expect_failure "level 16 does not fit the refiner's 4-bit level" \
    "$KOVA" mesh subdivide cube.kvmesh --voxel 0:0 --level 16
