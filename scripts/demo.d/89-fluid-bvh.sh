# demo: the volume tree over 2,000 random boxes with each builder, a few rays through it, and
# its levels written as OBJ files a person can open
set -e
out=${DEMO_OUT:-$(mktemp -d)}
awk 'BEGIN { srand(4); for (i = 0; i < 2000; i++) { x = rand() * 100; y = rand() * 100;
    z = rand() * 100; s = 2 + rand() * 6; print x, y, z, x + s, y + s, z + s } }' >"$out/boxes.txt"
printf -- '-5 50 50 1 0 0 0 200\n50 -5 50 0 1 0 0 200\n-5 -5 -5 1 1 1 0 300\n' >"$out/rays.txt"
for builder in sah morton even; do
    "$KOVA" fluid bvh --boxes "$out/boxes.txt" --rays "$out/rays.txt" --builder $builder | head -4
done
"$KOVA" fluid bvh --boxes "$out/boxes.txt" --dump "$out/tree_level" | head -1
echo "-- open $out/tree_level_2.obj (or any other level) to look at the tree's boxes"
