# demo: scene eval: an animated transform halfway between its keys, blended and stepped, and a material colour
set -e
cd "$EXAMPLES/scene"
"$KOVA" scene eval animated_box.kvscene box.transform 0.5
"$KOVA" scene eval animated_box.kvscene box.transform 0.5 --step
"$KOVA" scene eval animated_box.kvscene red.diffuse 0
"$KOVA" scene eval animated_box.kvscene red.weights 0
