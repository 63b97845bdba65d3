# demo: a layered PSD drawn as a texture asks for it: the merged image, and one layer alone
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
doc="$EXAMPLES/images/layers.psd"
"$KOVA" image info "$doc"
"$KOVA" image convert "$doc" "$DEMO_OUT/layers_merged.png"
"$KOVA" image convert "$doc" --layer Red --alpha KovaSingleLayer "$DEMO_OUT/layers_red.png"
"$KOVA" image info "$DEMO_OUT/layers_red.png"
# A layer name that is no top-level group is an error (2) unless one layer is asked for.
expect_failure "Red is a plain layer, not a group, so drawing it as a group is refused" \
    "$KOVA" image convert "$doc" --layer Red --alpha Default "$out/group.png"
