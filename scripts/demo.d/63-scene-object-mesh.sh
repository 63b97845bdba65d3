# demo: scene object mesh: a KovaScene node on the preview example scene, its host mesh built from the preview (crates, a plane, instanced props) with its box, the first vertices and faces
set -e
"$KOVA" host run "$EXAMPLES/host/preview.json" --mesh >"$DEMO_OUT/scene_object_mesh.txt"
head -1 "$DEMO_OUT/scene_object_mesh.txt"
sed -n '2,4p' "$DEMO_OUT/scene_object_mesh.txt"
echo "  ... $(grep -c '^  f ' "$DEMO_OUT/scene_object_mesh.txt") faces, written to $DEMO_OUT/scene_object_mesh.txt"
