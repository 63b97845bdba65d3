# demo: host services: a fixture box with a texture map, its instances, an XRef scene, feet-and-inch units in its rollout's text, application data, a hidden instance and its message box answered from the scene file
set -e
"$KOVA" host run "$EXAMPLES/host/scene_services.json" --nodes | grep -v '^  tm'
"$KOVA" host run "$EXAMPLES/host/scene_services.json" --params | head -18
"$KOVA" host run "$EXAMPLES/host/scene_services.json" --controls --dialogs | grep -E '^rollout|1900|1901|^modal|^  text'
