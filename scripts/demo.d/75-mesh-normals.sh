# demo: mesh normals: the smoothed normals Alembic meshes get, on the bundled cube: 24 at 30 degrees (its edges stay hard), 8 at 180
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh normals cube.obj --angle 30 --obj "$DEMO_OUT/cube_normals.obj"
"$KOVA" mesh normals cube.obj --angle 180
echo "the cube with its normals: $DEMO_OUT/cube_normals.obj"
