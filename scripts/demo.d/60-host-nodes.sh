# demo: host nodes: the fixture module listed as the host loads it, and a node tree (a group head, a keyed child, a box with a multi-material) with its transforms composed at frame 2.5
set -e
"$KOVA" module classes hostfixture
echo
"$KOVA" host run "$EXAMPLES/host/nodes.json" --time 2.5
