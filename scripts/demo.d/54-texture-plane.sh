# demo: texture plane: a checker on a ground plane through trilinear, box, EWA, probes and ellipse-axis filtering, side by side
set -e
out=$(mktemp -d "${TMPDIR:-/tmp}/kova-plane.XXXXXX")
"$KOVA" texture plane --pattern checker 64x64 "$out/plane.png" --filter all
echo "wrote $out/plane.png"
