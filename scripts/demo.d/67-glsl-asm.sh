# demo: the GLSL interpreter runs assembled listings: moves and branches, and a loop that never
# ends, stopped by the run's budget of backward jumps
set -e
echo "-- constants, copies between globals and locals, a branch taken and one not:"
"$KOVA" glsl asm "$EXAMPLES/glsl/moves.glvm" --run
echo "-- top: JMP top"
"$KOVA" glsl asm "$EXAMPLES/glsl/loop.glvm" --run
