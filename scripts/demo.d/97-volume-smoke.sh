# demo: a smoke sphere as a volume primitive, shaded through the volume's own shade and lit by a
# point light, through the grid light cache and without it
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" fluid render-probe --synthetic smoke:64 --shade --light-cache on -o "$out/smoke.png"
"$KOVA" fluid render-probe --synthetic smoke:64 --shade --light-cache off -o "$out/smoke_nocache.png"
echo "-- open $out/smoke.png and $out/smoke_nocache.png to look at them"
