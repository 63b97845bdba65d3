# demo: host render: three fixture boxes (one keyed, one with a material) rendered over two frames by the recording driver, each a node plug-in whose transform follows the frames minus the scene offset answered under the third id
set -e
"$KOVA" host run "$EXAMPLES/host/render.json" --render-dump
