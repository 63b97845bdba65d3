# demo: render MIS: a Lambert and a glossy plane under one rectangle light, with the diffuse light samples weighed against the diffuse bounces and without; the two pictures (and the planes' means) agree, the noise differs
set -e
cd "$EXAMPLES/render"
"$KOVA" render scene mis.json --light-mis on --plane-means -o "$DEMO_OUT/mis-on.png"
"$KOVA" render scene mis.json --light-mis off --plane-means -o "$DEMO_OUT/mis-off.png"
expect_failure "--light-mis takes on or off" "$KOVA" render scene mis.json --light-mis maybe -o "$DEMO_OUT/mis-bad.png"
