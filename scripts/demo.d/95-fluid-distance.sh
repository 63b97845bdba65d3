# demo: the distance-measurer library the mesher's fade objects use: three distances to a box
set -e
out=${DEMO_OUT:-$(mktemp -d)}
printf '%s\n' 'v -1 -1 -1' 'v 1 -1 -1' 'v 1 1 -1' 'v -1 1 -1' 'v -1 -1 1' 'v 1 -1 1' 'v 1 1 1' \
    'v -1 1 1' 'f 1 4 3 2' 'f 5 6 7 8' 'f 1 2 6 5' 'f 4 8 7 3' 'f 1 5 8 4' 'f 2 3 7 6' \
    >"$out/fluid-distance-box.obj"
echo "-- a box from (-1,-1,-1) to (1,1,1): its centre, a point beside a face, one off a corner"
"$KOVA" fluid distance "$out/fluid-distance-box.obj" --point 0,0,0 --point 3,0,0 --point 2,2,2
echo "-- searching only 1.5 units around the point"
"$KOVA" fluid distance "$out/fluid-distance-box.obj" --search 1.5 --point 3,0,0
