# demo: the window layer's text and the module's text prompt: a labelled grid drawn on a y-up pixel surface, a prompt answered by a scripted user
set -e
out=${DEMO_OUT:-$(mktemp -d)}
# A 320 x 200 grid with y up: lines every 40 pixels, each labelled with its value in the
# layer's 6 x 11 face, and a title.
ops="$out/fluid_grid.ops"
{
    echo "fill 0 0 320 200 202020"
    for x in 40 80 120 160 200 240 280; do
        echo "line $x 0 $x 199 404040"
        echo "text $((x + 2)) 12 b4b4b4 $((x * 25))"
    done
    for y in 40 80 120 160; do
        echo "line 0 $y 319 $y 404040"
        echo "text 2 $((y + 12)) b4b4b4 $(awk -v y=$y 'BEGIN { printf "%.1fK", y / 40 }')"
    done
    echo "text 100 196 00c0ff Labelled grid, y up"
} >"$ops"
"$KOVA" fluid surface 320 200 "$ops" -o "$out/fluid_grid.png" --yup
echo "-- the mark-size prompt, the user typing 12 and pressing OK, then pressing Escape:"
"$KOVA" fluid prompt --title "Mark size" --type 12 9
"$KOVA" fluid prompt --title "Mark size" --escape 9
echo "-- picture: $out/fluid_grid.png (the labelled grid)"
