# demo: host maps: a tiled bitmap floor and a checkered ball under a spot light in fog, rendered by the core (tex.png) and by the host's own pass (host.png)
set -e
"$KOVA" host run "$EXAMPLES/host/render_textured.json" --render "$DEMO_OUT/tex.png" --size 128x96 --spp 4 --threads 8
"$KOVA" host run "$EXAMPLES/host/render_textured.json" --host-render "$DEMO_OUT/host.png" --size 128x96 --threads 8
