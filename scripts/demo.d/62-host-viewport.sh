# demo: host viewport: two fixture boxes, a rollout clicked and a texture chosen, a box created by mouse; the perspective view as a PNG, a pick at the centre and the rollout's controls
set -e
out="$(dirname "$KOVA")/../../host-viewport.png"
"$KOVA" host run "$EXAMPLES/host/viewport.json" --viewport "$out"
echo "wrote $(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
"$KOVA" host run "$EXAMPLES/host/viewport.json" --pick 320,240 --controls --dialogs
"$KOVA" host run "$EXAMPLES/host/viewport.json" --view top --pick 240,240
