# demo: the liquid mesher's cameras: a pinhole projection, a water-plane hit, the water plane seen by the default camera and by the dome
set -e
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- the default camera 5 units above the water, looking at (30, 0, 2)"
"$KOVA" fluid camera default --size 320,180 --position 0,0,5 --target 30,0,2 \
    --project 20,0,0 --hit 160,170,2,0 --hit 160,10,2,0 --png "$out/fluid-camera.png"
echo "-- the dome over the same view (180 degrees)"
"$KOVA" fluid camera dome --size 180,180 --position 0,0,5 --target 30,0,2 --fov 3.1415926 \
    --project 0,30,0 --png "$out/fluid-camera-dome.png"
echo "-- the renderer's sphere model: the centre ray and back"
"$KOVA" fluid camera model sphere --size 320,180 --position 0,0,5 --target 30,0,2 \
    --screen-ray 160,90 --map 30,0,2
echo "-- $out/fluid-camera.png, $out/fluid-camera-dome.png: the checkered water plane to the horizon"
