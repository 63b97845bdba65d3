# demo: the curve diagram control under a virtual X server: a key of the fire curve dragged up
# with real mouse input, the phases its listener heard, and a picture of the control
set -e
out=${DEMO_OUT:-$(mktemp -d)}
if ! command -v xvfb-run >/dev/null; then
    echo "-- skipped: xvfb-run is not installed (scripts/setup installs it)"
    exit 0
fi
cat >"$out/diagram.script" <<'SCRIPT'
drag 170 112 170 60
SCRIPT
xvfb-run -a sh -c "\"$KOVA\" fluid ui diagram --display \"\$DISPLAY\" --curve \"$EXAMPLES/fluid/fire.curve\" --script \"$out/diagram.script\" -o \"$out/fluid_ui_diagram.png\"" | grep -v '^phase 1$'
echo "-- $out/fluid_ui_diagram.png: the diagram with the dragged key selected"
