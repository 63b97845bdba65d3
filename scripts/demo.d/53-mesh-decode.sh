# demo: mesh decode: a grid encoded in 4 levels, at fixed level 2 and refined for a near and a far viewpoint, with the triangles each level emitted and a picture of the near view
set -e
cd "$EXAMPLES/mesh"
"$KOVA" mesh decode levels.kvmesh --voxel 0:0 --level 2
"$KOVA" mesh decode levels.kvmesh --voxel 0:0 --view 0,0,1 --angle 0.2 --pixels 1 \
    --png "$DEMO_OUT/levels_near_corner.png"
"$KOVA" mesh decode levels.kvmesh --voxel 0:0 --view 4,4,300 --angle 0.02 --pixels 1
