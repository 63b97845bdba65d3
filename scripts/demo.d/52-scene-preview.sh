# demo: scene preview: what the viewport preview makes of a scene file: its objects, shared geometry, lights, materials, a nested prop, a rayserver crowd, units, range, scene-name trees and asset issues, from a cache asked three times
set -e
cd "$EXAMPLES/scene/preview"
"$KOVA" scene preview --repeat 3 main.kvscene
expect_failure "a scene file that does not exist gives no preview" \
    "$KOVA" scene preview no-such.kvscene
