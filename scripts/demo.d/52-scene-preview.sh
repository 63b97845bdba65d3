# demo: scene preview: what the viewport preview makes of a scene file: its objects, shared geometry, lights, materials, a nested prop, a rayserver crowd, units, range, scene-name trees and asset issues, from a cache asked three times; then what each object shows at time 1 under a face budget of 100, with every instance record, drawn from above as a wireframe PNG
set -e
cd "$EXAMPLES/scene/preview"
"$KOVA" scene preview --repeat 3 main.kvscene
"$KOVA" scene preview main.kvscene --time 1 --max-faces 100 --records --png "$DEMO_OUT/scene_preview_top.png" |
    sed -n '/^time /,$p'
expect_failure "a scene file that does not exist gives no preview" \
    "$KOVA" scene preview no-such.kvscene
