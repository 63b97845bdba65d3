# demo: host controls: the fixture's "Controls" rollout driven from a scene: a radio click, two lights selected in its list box, a colour picked, two right clicks counted by a subclassed button, a file dropped into its rich edit, a typed key and Ctrl+Z
set -e
"$KOVA" host run "$EXAMPLES/host/controls.json" --controls
