# demo: frame-sequence names and the fluid library's services: templates, finding frames, a parameter log, a message box, a duration and a hash
set -e
out=${DEMO_OUT:-$(mktemp -d)}
frames="$EXAMPLES/fluid/frames"
for t in 'c:\cache\fire_####.ixt' 'fire_%4d.ixt' 'fire_<frame04>.ixt' 'fire_%u.ixt' '100%%_####.ixt'; do
    printf '%-24s frame 7 -> %s\n' "$t" "$("$KOVA" sequence expand "$t" 7)"
done
echo "-- the example folder: $(ls "$frames" | tr '\n' ' ')"
"$KOVA" sequence find "$frames/fire_####.ixt" 2
"$KOVA" sequence find "$frames/fire_####.ixt" 5 --nearest
"$KOVA" sequence find "$frames/fire_####.ixt" 7
expect_failure "frame 8 exists only as FIRE_0008.IXT" "$KOVA" sequence find "$frames/fire_####.ixt" 8
echo "-- the whole sequence:"
"$KOVA" sequence list "$frames/fire_####.ixt"
rm -f "$out/params.log"
"$KOVA" fluid paramlog append "$out/params.log" VolumeGrid --frame 0 fire_scale=1.5 \
    'smoke_color=[0.2,0.2,0.25]' --frame 1 fire_scale=1.5 --frame 2 fire_scale=2
echo "-- $out/params.log:"
cat "$out/params.log"
echo "-- read back:"
"$KOVA" fluid paramlog read "$out/params.log"
echo "-- a warning box with a link and the check box:"
"$KOVA" fluid dialog --type 0x30 --link "Read more" "https://example.com" --check "The grid is large."
"$KOVA" fluid duration 3725500
"$KOVA" fluid hash --fixed --text abcd
printf '_____________________Fx\n' >"$out/bad_params.log"
expect_failure "a log header without a frame number" "$KOVA" fluid paramlog read "$out/bad_params.log"
