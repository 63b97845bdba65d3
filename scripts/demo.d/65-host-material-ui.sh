# demo: host material UI: the fixture material edited, a map dropped on its short-map button (a material refused, a button without a drag manager), its spinner reset by a right click, a Yes/No message box answered, the production renderer switched to the GPU class; the controls, undo steps, dialogs and render elements in one run
set -e
"$KOVA" host run "$EXAMPLES/host/material-ui.json" --controls --undo --dialogs --elements
