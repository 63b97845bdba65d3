# demo: host render image: a host scene (ground, two boxes, an OBJ rabbit, omni, spot and area lights, a camera) rendered by the render driver through the core
set -e
"$KOVA" host run "$EXAMPLES/host/render_lit.json" --render "$DEMO_OUT/lit_host.png" --size 128x96 --spp 8 --threads 8
