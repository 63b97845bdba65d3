# demo: texture mips: a checker's levels all halve exactly, a 640 x 480 gradient needs the area kernel at levels 6 and 8 to 10
set -e
"$KOVA" texture mips --pattern checker 256x256 "$DEMO_OUT/mips_checker"
"$KOVA" texture mips --pattern gradient 640x480 "$DEMO_OUT/mips_gradient"
