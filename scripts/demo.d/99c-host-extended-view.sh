# demo: host extended views: the fixture's "Fixture View" made in a window of its own, drawn after the views are redrawn, its child window composited
set -e
"$KOVA" host run "$EXAMPLES/host/extended_view.json" --extended-view "Fixture View=$DEMO_OUT/host-extended-view.png"
