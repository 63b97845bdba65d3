# demo: host material editor: a module material from the scene file with a Checker sub-map, its parameter blocks, its two rollouts (one from a template in memory, one from a dialog resource, closed) with control positions and a tooltip; the module's browser category and renderer compatibility
set -e
"$KOVA" host run "$EXAMPLES/host/fixture-material.json" --params --controls
"$KOVA" module classes hostfixture | grep FixtureMtl
