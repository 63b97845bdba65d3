# demo: three spheres whose materials come from a material library (red, green and an emissive
# one), shaded by the renderer core's material-library plug-in
set -e
"$KOVA" render scene "$EXAMPLES/render/kvmat/swatches.json" -o "$DEMO_OUT/kvmat-swatches.png"
