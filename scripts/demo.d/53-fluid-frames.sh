# demo: the fluid library's services: a parameter log over three frames, a message box's layout, a duration and a hash
set -e
out=${DEMO_OUT:-$(mktemp -d)}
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
