# demo: a layered PSD drawn as a texture asks for it: the merged image, and one layer alone
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
doc="$EXAMPLES/images/layers.psd"
"$KOVA" image info "$doc"
"$KOVA" image convert "$doc" "$out/merged.png"
"$KOVA" image convert "$doc" --layer Red --alpha KovaSingleLayer "$out/red.png"
"$KOVA" image info "$out/red.png"
# A layer name that is no top-level group is an error (2) unless one layer is asked for.
if "$KOVA" image convert "$doc" --layer Red --alpha Default "$out/group.png"; then
    echo "a plain layer was drawn as a group" >&2
    exit 1
fi
