# demo: the colour gradient strip under a virtual X server: every key selected and recoloured
# through the host's colour dialog (a previewed blue, then OK), and a picture of the strip
set -e
out=${DEMO_OUT:-$(mktemp -d)}
if ! command -v xvfb-run >/dev/null; then
    echo "-- skipped: xvfb-run is not installed (scripts/setup installs it)"
    exit 0
fi
cat >"$out/gradient.script" <<'SCRIPT'
menu 10004
hsv 0.2 0.4 1
hsv ok
menu 10006
SCRIPT
xvfb-run -a sh -c "\"$KOVA\" fluid ui gradient --display \"\$DISPLAY\" --gradient \"$EXAMPLES/fluid/fire.gradient\" --gamma 2.2 --script \"$out/gradient.script\" -o \"$out/fluid_ui_gradient.png\""
echo "-- $out/fluid_ui_gradient.png: the strip with every key recoloured"
