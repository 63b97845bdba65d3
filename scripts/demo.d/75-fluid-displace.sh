# demo: the displacement preparation of a sphere of smoke with a noise map, and a picture of
# the displaced sphere
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" fluid displace --synthetic sphere --grid 32,32,32 --map6 NOISE --set displMul=2 \
    --size 96,96 --out "$out/displaced_sphere.png"
echo "-- open $out/displaced_sphere.png to look at it"
