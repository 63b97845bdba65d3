# demo: scene render: three KovaScene nodes on the studio scene rendered over two frames by the recording driver: a whole scene with overrides, a quoted snippet, user properties and two light-select channels, a geometry-only node under its node plug-in with its multi-material's wrappers, and a disabled node that makes nothing
set -e
"$KOVA" host run "$EXAMPLES/host/studio_render.json" --render-dump
