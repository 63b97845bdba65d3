# demo: the fire lights and motion-blur map of a fire in smoke; the transparency map of a
# sphere of smoke in a 5,000,000-cell grid, then the same picture
# rendered without and with it: equal images, fewer grid samples with the map
set -e
out=${DEMO_OUT:-$(mktemp -d)}
# the fire lights and the motion-blur map of a fire in smoke
"$KOVA" fluid prepare --synthetic fire-in-smoke --grid 64,64,64 --lights 5 --motion-blur \
    --set selfIllumMinPow=0
"$KOVA" fluid prepare --synthetic sphere --grid 250,200,100 --transparency
"$KOVA" fluid render --synthetic sphere --grid 250,200,100 --size 200,160 --threads 4 \
    --out "$out/sphere_plain.png"
"$KOVA" fluid render --synthetic sphere --grid 250,200,100 --size 200,160 --threads 4 \
    --transparency --out "$out/sphere_with_map.png"
cmp -s "$out/sphere_plain.png" "$out/sphere_with_map.png" && echo "-- the two pictures are equal"
echo "-- open $out/sphere_plain.png and $out/sphere_with_map.png to look at them"
