# demo: render probe: what a GLSL shader's natives see at one pixel of the lit plane: the floor's hit, the camera view, the sample block and its random numbers, the three lights' mean colours and directions, and the irradiance
set -e
cd "$EXAMPLES/render"
"$KOVA" render probe lit_plane.json --pixel 128,100
