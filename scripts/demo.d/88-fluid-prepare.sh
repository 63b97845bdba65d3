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
echo "-- a constant grid's cosine spectrum forward and back (the displacement smoothing's"
echo "   transform pair shifts a field half a cell; a constant comes back as it was)"
awk 'BEGIN { for (i = 0; i < 512; i++) { printf "%c%c%c%c", 0, 0, 128, 63 } }' >"$out/one.f32"
"$KOVA" fluid spectrum --size 8,8,8 "$out/one.f32" "$out/one_s.f32"
"$KOVA" fluid spectrum --size 8,8,8 "$out/one_s.f32" "$out/one_b.f32" --backward
od -An -v -f -w4 "$out/one_b.f32" | awk '{ d = $1 - 1; if (d < 0) d = -d; if (d > m) m = d }
    END { printf "largest difference of the constant after the round trip: %g\n", m }'
