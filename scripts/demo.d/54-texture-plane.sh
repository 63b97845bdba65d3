# demo: texture plane: a checker on a ground plane through trilinear, box, EWA, probes and ellipse-axis filtering, side by side
set -e
"$KOVA" texture plane --pattern checker 64x64 "$DEMO_OUT/plane_checker.png" --filter all
