#!/usr/bin/env bash
# kova image convert with the PSD names: the merged image, one layer alone, the merged image in
# place of a layer that does not start at the origin, and a missing layer.
set -euo pipefail
kova=$1
data=$(cd "$(dirname "$0")/../../core/image/testdata" && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

doc="$data/psd_layers_rle.psd"
"$kova" image convert "$doc" "$out/merged.png" | grep -q '6 x 4'
"$kova" image convert "$doc" --layer Composite --alpha Default "$out/composite.png" >/dev/null
cmp "$out/merged.png" "$out/composite.png"
"$kova" image convert "$doc" --layer Red --alpha KovaSingleLayer "$out/red.png" >/dev/null
if cmp -s "$out/merged.png" "$out/red.png"; then
    echo "the single layer drew the merged image" >&2
    exit 1
fi
# "Blue" starts at row 1: the merged image instead.
"$kova" image convert --alpha KovaSingleLayer --layer Blue "$doc" "$out/blue.png" >/dev/null
cmp "$out/merged.png" "$out/blue.png"

# A layer that is not a top-level group.
if "$kova" image convert "$doc" --layer Red --alpha Default "$out/x.png" 2>"$out/err"; then
    echo "a plain layer was drawn as a group" >&2
    exit 1
fi
grep -q 'psd_layers_rle.psd: 2:' "$out/err"
if "$kova" image convert "$doc" --layer 2>/dev/null; then
    echo "--layer without a name was accepted" >&2
    exit 1
fi
echo "kova image PSD test passed"
