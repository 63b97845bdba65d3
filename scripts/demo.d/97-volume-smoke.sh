# demo: a smoke sphere as a volume primitive, shaded through the volume's own shade and lit by a
# point light, through the grid light cache and without it, and one of its render elements
set -e
out=${DEMO_OUT:-$(mktemp -d)}
"$KOVA" fluid render-probe --synthetic smoke:64 --shade --light-cache on -o "$out/smoke.png"
"$KOVA" fluid render-probe --synthetic smoke:64 --shade --light-cache off -o "$out/smoke_nocache.png"
# One render element of the same shade: the light the smoke takes (the lighting part, 129).
"$KOVA" fluid render-probe --synthetic smoke:64 --shade --element 129 -o "$out/smoke_light.png"
echo "-- open $out/smoke.png, $out/smoke_nocache.png and $out/smoke_light.png to look at them"
