# demo: a march along a ray, and pictures of the synthetic smoke blob (transmittance) and of a lit
# fire in smoke (colour)
set -e
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- one shadow ray through the blob's middle"
"$KOVA" fluid march --synthetic smoke-blob --grid 32,32,32 --ray 0,16,16,1,0,0,0,32 | tail -n 3
"$KOVA" fluid render --synthetic smoke-blob --grid 64,64,64 --size 256,256 \
    --out "$out/smoke_blob_transmittance.png" --threads 4
"$KOVA" fluid render --synthetic fire-in-smoke --grid 64,64,64 --size 256,256 --mode colour \
    --set fireOpacityMode=1 \
    --light 0.3,1,0.4 --out "$out/fire_in_smoke.png" --threads 4
echo "-- open $out/smoke_blob_transmittance.png and $out/fire_in_smoke.png to look at them"
echo "-- one segment through two overlapping copies of the smoke blob, sample by sample"
"$KOVA" fluid segment --synthetic smoke-blob --grid 16,16,16 --volume 0,0,0 --volume 8,0,0 \
    --from -1,8,8 --to 30,8,8 --trace | tail -n 6
