#!/usr/bin/env bash
# kova fluid ui diagram under an X server of its own: a real drag of a key, the edit box, the
# popup menu's copy and paste, the wheel, a disabled control, and its picture.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
xvfb=$2
examples=$3
curve=$examples/fluid/fire.curve
expect_fail -s 2 "$kova" fluid ui diagram --curve "$curve"
expect_fail -s 2 "$kova" fluid ui diagram --display :4999 --size 10x10
expect_fail -s 2 env -u DISPLAY "$kova" fluid ui diagram --display :4999 --curve "$curve"

# Value (x, y) near pixel: x = -0.075 + px / 458 * 1.15, y = 1.02125 - py / 233 * 1.0925 after
# the fit of fire.curve (x 0..1, y 0..0.95, times 1.15) in the 458 x 233 editor (the 460 x 260
# control's client, inside its border, less the bottom row).
near() { # LINE-PREFIX X Y: the point line's x and y within 0.005
    awk -v p="$1" -v x="$2" -v y="$3" '
        index($0, p) == 1 { found = 1; dx = $4 - x; dy = $5 - y
            if (dx < -0.005 || dx > 0.005 || dy < -0.005 || dy > 0.005) bad = 1 }
        END { exit !(found && !bad) }' <<<"$out" || fail "no '$1' near ($2, $3):
$out"
}
run() { # SCRIPT-TEXT [OPTIONS...]
    printf '%s\n' "$1" >"$tmp/script"
    shift
    expect "$xvfb" sh -c "\"$kova\" fluid ui diagram --display \"\$DISPLAY\" --curve \"$curve\" --script \"$tmp/script\" $*"
}

# Drag the spline key at (0.35, 0.5), pixel (170, 112), up to row 60.
run "drag 170 112 170 60" -o "$tmp/shot.png"
expect_line out "view 0.5 0.475 1.15 1.0925"
near "point 2 3 " 0.3519 0.7399
expect_line out "phase 0"
expect_line out "phase 2"
[ "$(grep -c '^phase 1$' <<<"$out")" -ge 1 ] || fail "no phase 1 during the drag: $out"
[ "$(grep '^phase' <<<"$out" | head -1)" = "phase 0" ] || fail "the first phase is not 0"
[ "$(grep '^phase' <<<"$out" | tail -1)" = "phase 2" ] || fail "the last phase is not 2"
expect_line out "edit x 0.3519"
expect_line out "wrote $tmp/shot.png: 460 x 260"
expect_png "$tmp/shot.png" 460 260
# The moved key, selected, on the active background.
[ "$(png_pixel "$tmp/shot.png" 170 60)" = "250 11 118" ] || fail "the key at (170, 60): $(png_pixel "$tmp/shot.png" 170 60)"

# Select the key with a click, type its x with a comma.
run "press 170 112
release 170 112
edit x 0,3"
near "point 2 3 " 0.3 0.5
expect_line out "edit x 0.3000"
expect_line out "phase 3"

# Copy the whole diagram through the popup menu; paste a text from the clipboard file.
run "rclick 230 20
menu 10003"
expect_line out "clipboard"
expect_line out "TrnDiagram"
expect_line out "7"
printf 'TrnDiagram\n2\n0.25 0.5 1\n0.75 0.25 3\n' >"$tmp/clip.txt"
run "rclick 230 20
menu 10004" --clipboard "$tmp/clip.txt"
expect_count out '^point ' 2
near "point 0 1 " 0.25 0.5
near "point 1 3 " 0.75 0.25
expect_line out "phase 3"

# The wheel over the centre zooms both axes by 0.85.
run "wheel 230 117 120"
expect_match out '^view .* 0.9775 0.928625$'

# A disabled control: the view becomes 2 x 2 around the origin.
run "wait 10" --disabled -o "$tmp/off.png"
expect_line out "view 0 0 2 2"
[ "$(png_pixel "$tmp/off.png" 10 10)" = "64 64 64" ] || fail "the inactive background: $(png_pixel "$tmp/off.png" 10 10)"
