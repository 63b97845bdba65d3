# demo: scene object in the viewport: a KovaScene node on the preview example scene; the perspective view as a PNG (the host mesh shaded, light glyphs and hair as lines), picks at the light glyphs and on the ground plane in a retained-mode and a legacy view, what the drawing sent the window, and the host mesh with its box, first vertices and faces
set -e
out="$DEMO_OUT/scene_object_preview.png"
"$KOVA" host run "$EXAMPLES/host/preview.json" --viewport "$out"
echo "wrote $out"
echo "a pick at the rectangle light's arrow:"
"$KOVA" host run "$EXAMPLES/host/preview.json" --pick 352,250
echo "a pick on the ground plane, which this retained-mode view hit-tests as render items, not through the object:"
"$KOVA" host run "$EXAMPLES/host/preview.json" --pick 300,500
echo "the same plane in the top view, which is not in retained mode, so the object tests its host mesh:"
"$KOVA" host run "$EXAMPLES/host/preview.json" --view top --pick 360,400
"$KOVA" host run "$EXAMPLES/host/preview.json" --record >"$DEMO_OUT/scene_object_record.txt"
echo "drawing: $(grep -c '^  segments ' "$DEMO_OUT/scene_object_record.txt") batches, $(grep -c '^  segment ' "$DEMO_OUT/scene_object_record.txt") segments, $(grep -c '^  polyline ' "$DEMO_OUT/scene_object_record.txt") polyline, written to $DEMO_OUT/scene_object_record.txt"
"$KOVA" host run "$EXAMPLES/host/preview.json" --mesh >"$DEMO_OUT/scene_object_mesh.txt"
head -1 "$DEMO_OUT/scene_object_mesh.txt"
sed -n '2,4p' "$DEMO_OUT/scene_object_mesh.txt"
echo "  ... $(grep -c '^  f ' "$DEMO_OUT/scene_object_mesh.txt") faces, written to $DEMO_OUT/scene_object_mesh.txt"
