# demo: the self-illumination pass on a fire in smoke: the fire's light carried through the
# smoke on a reduced grid, a slice of the map, and the fire rendered with that light
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" fluid selfillum --synthetic fire-in-smoke --grid 32,32,32 --base 8 \
    --slice z=8 --out "$out/selfillum_slice.png"
"$KOVA" fluid render --synthetic fire-in-smoke --grid 32,32,32 --size 96,96 --mode colour \
    --set fireOpacityMode=1 --set gridReductInv=8 --light 0.3,1,0.4 --threads 4 \
    --selfillum --out "$out/fire_selfillum.png"
echo "-- open $out/selfillum_slice.png (the light falling off through the smoke) and"
echo "   $out/fire_selfillum.png (the fire lighting its own smoke)"
