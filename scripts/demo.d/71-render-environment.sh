# demo: render environment: mirror, glass and clay balls under a sky dome and a small rectangle light, beside a 2 x 2 emitter panel over the floor; the balls reflect the dome and the light, and the floor under the panel is smooth at 16 samples (the panel is sampled as a light and weighed against the floor's own draws)
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene environment.json --plane-means -o "$DEMO_OUT/render-environment.png" -o "$DEMO_OUT/render-environment.pfm"
