# demo: mesh polygons: the bundled cube's 12 triangles come back as 6 quads and a hexagon fan as one six-sided polygon; a voxel with a bad triangle index is refused
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh polygons cube.kvmesh --voxel 0:0 --png "$DEMO_OUT/cube_polygons.png"
"$KOVA" mesh polygons hexagon.kvmesh --voxel 0:0
echo "picture of the rebuilt cube: $DEMO_OUT/cube_polygons.png"
expect_failure "a triangle that indexes vertex 8 of 8 gives the empty mesh description" \
    "$KOVA" mesh polygons hexagon.kvmesh --voxel 0:1
