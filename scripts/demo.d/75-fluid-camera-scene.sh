# demo: the mesher's camera of a host scene: the view reduced and at full resolution, the camera node, the water plane it sees, and a pure ocean meshed for that camera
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
echo "-- a pure ocean meshed for the camera node"
python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<8f", *[1.0] * 8))' \
    >"$out/fluid-camera-cells.raw"
"$KOVA" fluid mesh "$out/fluid-camera-cells.raw" --size 2,2,2 --mode 6 --pure-ocean \
    --camera-scene "$scene" --camera-node shot -o "$out/fluid-camera-ocean.obj"
