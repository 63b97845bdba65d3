# demo: scene asset: a mesh file of the studio scene found through KOVA_ASSETS_PATH (a missing folder is dropped from the list), and a name found nowhere
set -e
cd "$EXAMPLES"
export KOVA_ASSETS_PATH="$EXAMPLES/scene/no-such-folder;$EXAMPLES/scene/studio"
"$KOVA" scene asset --show-list meshes.kvscene studio/studio.kvscene
expect_failure "a name that is in no folder of the list is not found" \
    "$KOVA" scene asset meshes.kvscene textures/missing.png
