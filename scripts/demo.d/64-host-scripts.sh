# demo: host scripts: the fixture box's published interface called from a scene file (a value, a set, a point by reference, the array's range error and a script error on the listener), the module's interfaces, and the particle reader over two fixture particle systems
set -e
"$KOVA" host run "$EXAMPLES/host/script_calls.json" --params | head -10
"$KOVA" module interfaces hostfixture
"$KOVA" host run "$EXAMPLES/host/particles.json" --particles 3
