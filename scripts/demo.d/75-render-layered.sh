# demo: render layered: a glossy coat over a blue Lambert, a half-transparent white Lambert over a red one, and a plain Lambert, under a sky dome and a rectangle light; each stack weighs its layers by the core's layer rule
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene layered.json --plane-means -o "$DEMO_OUT/render-layered.png"
