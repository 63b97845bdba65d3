# demo: an empty volume grid of 10 x 10 x 10 cells in a host scene, raised by 1: its container
# box in object and world space, then its five command-panel rollouts, all closed
set -e
"$KOVA" host run "$EXAMPLES/host/grid_empty.json" --boxes
"$KOVA" host run "$EXAMPLES/host/grid_empty.json" --controls | grep '^rollout'
