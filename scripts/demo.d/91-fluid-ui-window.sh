# demo: a toolkit frame under a virtual X server: a painted panel, a click on OK, typing into the
# edit box, the hooks the windows received and a picture of the frame
set -e
out=${DEMO_OUT:-$(mktemp -d)}
if ! command -v xvfb-run >/dev/null; then
    echo "-- skipped: xvfb-run is not installed (scripts/setup installs it)"
    exit 0
fi
cat >"$out/window.script" <<'SCRIPT'
bg 0x203040
draw fill 0xc03020 10 10 50 40
draw pen 0xffffff 1
draw line 10 90 130 60
draw text 70 70 3 Panel
click 200 64
focus 101
type hello
click 180 97
SCRIPT
xvfb-run -a sh -c "\"$KOVA\" fluid ui window --display \"\$DISPLAY\" --script \"$out/window.script\" -o \"$out/fluid_ui_window.png\""
echo "-- $out/fluid_ui_window.png: the frame's client area"
