# demo: the mesher's camera of a host scene: the view reduced and at full resolution, the camera node, and the water plane it sees
set -e
out=${DEMO_OUT:-$(mktemp -d)}
scene=$EXAMPLES/fluid/camera/scene.json
echo "-- the first view of a 1920 x 1080 render, reduced to 100 pixels wide"
"$KOVA" fluid camera scene "$scene" --viewport
echo "-- the same view at full resolution"
"$KOVA" fluid camera scene "$scene" --viewport 0 --full
echo "-- the physical camera node, with the water plane it sees"
"$KOVA" fluid camera scene "$scene" --node shot --full --png "$out/fluid-camera-scene.png" \
    --plane 2,0
echo "-- $out/fluid-camera-scene.png: the checkered water plane under the camera node"
