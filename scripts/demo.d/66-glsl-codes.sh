# demo: the GLSL interpreter's result codes and type sizes, and the image of a small listing
set -e
"$KOVA" glsl codes
echo "-- the add3 listing (two vec3 globals added into a third), assembled:"
"$KOVA" glsl asm "$EXAMPLES/glsl/add3.glvm"
