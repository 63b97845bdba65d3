# demo: a fresh volume shader's state, one sample's colour and opacity, a refused channel file
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- a fresh shader"
"$KOVA" fluid shader
echo "-- a 10 x 12 grid (x clamped to 0) and one smoke-and-fire sample over one cell"
"$KOVA" fluid shader --grid -4,10,12 --flags 0x3 --value 0,0,2,0,1,0.5,0.1 --step 1 2>&1
head -c 12 /dev/zero >"$out/short.raw"
echo "-- a channel file of the wrong size"
"$KOVA" fluid shader --grid 2,2,2 --channel 2="$out/short.raw" || echo "(exit status $?)"
