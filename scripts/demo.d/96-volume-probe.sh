# demo: a sphere grid as a volume primitive of the renderer core: its isosurface normals cut by a
# box, and its smoke coverage
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" fluid render-probe --synthetic sphere:64 --mode surface --cutter box -o "$out/iso.png"
"$KOVA" fluid render-probe --synthetic sphere:64 --mode volumetric -o "$out/coverage.png"
echo "-- open $out/iso.png and $out/coverage.png to look at them"
