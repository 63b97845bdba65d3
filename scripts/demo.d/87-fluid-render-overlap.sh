# demo: overlapping volumes shaded segment by segment, and an isosurface's normals as colours
set -e
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- two overlapping copies of the smoke blob, lit, composited in distance order"
"$KOVA" fluid render --synthetic smoke-blob --grid 32,32,32 --size 192,128 --mode colour \
    --light 0.3,1,0.4 --volume 0,0,0 --volume 14,4,0 --out "$out/overlapping_volumes.png" \
    --threads 4
echo "-- the isosurface of a sphere grid at level 0.5"
"$KOVA" fluid render --synthetic sphere --grid 48,48,48 --size 128,128 --isosurface 0.5 \
    --sampler linear --out "$out/isosurface_normals.png" --threads 4
echo "-- open $out/overlapping_volumes.png and $out/isosurface_normals.png to look at them"
