# demo: scene dump: a studio scene with encoded meshes, an include and animation, parsed and listed with every property evaluated at time 1.5
set -e
cd "$EXAMPLES/scene/studio"
"$KOVA" scene dump studio.kvscene --eval 1.5
