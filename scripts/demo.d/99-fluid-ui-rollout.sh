# demo: the Fire rollout of a volume grid under a virtual X server: a point added to the fire
# curve with a double click, written into the parameters as one undo entry, and a picture
set -e
out=${DEMO_OUT:-$(mktemp -d)}
if ! command -v xvfb-run >/dev/null; then
    echo "-- skipped: xvfb-run is not installed (scripts/setup installs it)"
    exit 0
fi
cat >"$out/rollout.script" <<'SCRIPT'
dclick 229 60
SCRIPT
xvfb-run -a sh -c "\"$KOVA\" fluid ui rollout --display \"\$DISPLAY\" --kind fire --script \"$out/rollout.script\" -o \"$out/fluid_ui_rollout.png\""
echo "-- $out/fluid_ui_rollout.png: the Fire rollout's diagram with the new point"
