#!/usr/bin/env bash
# kova fluid diagram-control and gradient-control: models from the options and the example
# files, a scripted drag and a context menu, a key edited through the colour dialog, typed
# coordinates refused, a save and a reload, bad files and scripts refused.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
ex=$root/examples/fluid

# Three spline points; the curve at 0.5 is the first Hermite piece from 0 to 1 with tangents 1
# and 0.25 at its middle: 0.59375.
expect "$kova" fluid diagram-control --style 512 --point 0 0 --point 1 1 --point 2 0.5 \
    --eval 0.5 --png "$tmp/d.png" --notify
expect_line out "notify 6 3"
expect_line out "point 2 2 0.5"
expect_line out "range x 0 2"
expect_line out "eval 0.5 0.59375"
expect_png "$tmp/d.png" 400 200

# The example drag: the first point follows the mouse, a point is added from the menu.
expect "$kova" fluid diagram-control --load "$ex/ramp.dgm" --script "$ex/drag.script" --notify
expect_line out "point 0 471 0.0350000001"
expect_line out 'menu 61440 "Delete Selected" enabled'
expect_line out "notify 4 4"
expect_count out "^point " 6

# A band dragged up and to the left, painted with the button down.
expect "$kova" fluid diagram-control --load "$ex/ramp.dgm" --script "$ex/band.script" \
    --png "$tmp/band.png"
expect_png "$tmp/band.png" 400 200

# Typed coordinates: a good answer moves the point; one that does not parse changes nothing.
printf 'input x=1.25 y=0.25\ndblclick 200 100\ninput 7\ndblclick 250 149\n' >"$tmp/type.script"
expect "$kova" fluid diagram-control --style 512 --point 0 0 --point 1 0.5 --point 2 1 \
    --script "$tmp/type.script"
expect_line out "point 1 1.25 0.25"
expect_match out 'messagebox ".*" "Invalid input"'
expect_count out "^point " 3

# Save, then load into a Bezier-mode control: the same points.
expect "$kova" fluid diagram-control --load "$ex/ramp.dgm" --save "$tmp/r.dgm"
saved=$out
expect "$kova" fluid diagram-control --load "$tmp/r.dgm"
[ "$out" = "$saved" ] || fail "the saved curve reads back differently"

# Bad files and scripts.
printf 'not a curve' >"$tmp/bad.dgm"
expect_fail -s 1 "$kova" fluid diagram-control --load "$tmp/bad.dgm"
expect_match out 'messagebox ".*" "Diagram control: Invalid file"'
printf 'jump 1 2\n' >"$tmp/bad.script"
expect_fail -s 1 "$kova" fluid diagram-control --script "$tmp/bad.script"
expect_match err "bad.script:1: unknown action 'jump'"
printf 'down 1\n' >"$tmp/bad.script"
expect_fail -s 1 "$kova" fluid diagram-control --script "$tmp/bad.script"
expect_fail -s 2 "$kova" fluid diagram-control --style 70000

# The gradient: keys, a colour between them, the example with a double click whose new key is
# edited through the colour dialog (code 102 answered by the parent).
expect "$kova" fluid gradient-control --key 0 1 0 0 --key 1 0 0 1 --eval 0.5
expect_line out "range x 0 1"
expect_line out "eval 0.5 0.5 0 0.5"
printf 'colour 0 255 0\ndblclick 100 10\n' >"$tmp/edit.script"
expect "$kova" fluid gradient-control --load "$ex/fire.grd" --script "$tmp/edit.script" \
    --notify --png "$tmp/g.png"
expect_line out "notify 102 1"
expect_line out "key 1 0.25 0 1 0"
expect_count out "^key " 6
expect_png "$tmp/g.png" 400 40
# A cancelled colour: the new key is deleted again.
printf 'colour-cancel\ndblclick 100 10\n' >"$tmp/cancel.script"
expect "$kova" fluid gradient-control --load "$ex/fire.grd" --script "$tmp/cancel.script"
expect_count out "^key " 5
printf 'not a gradient' >"$tmp/bad.grd"
expect_fail -s 1 "$kova" fluid gradient-control --load "$tmp/bad.grd"
expect_match out 'messagebox ".*" "Gradient control: Invalid file"'
echo "kova fluid diagram-control and gradient-control test passed"
