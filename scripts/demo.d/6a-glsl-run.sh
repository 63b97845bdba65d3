# demo: GLSL compiled to interpreter images and run: the image of a Phong-like shader, an 8 x 8
# checker drawn as a picture, and the colour of one point with a uniform set
set -e
"$KOVA" glsl dump "$EXAMPLES/glsl/phong.frag" | head -n 40
"$KOVA" glsl run "$EXAMPLES/glsl/checker.frag" --grid 256x256 -o "$DEMO_OUT/glsl-checker.png"
"$KOVA" glsl run "$EXAMPLES/glsl/checker.frag" --texcoord 0.1,0.2 --set colorA=1,0,0
