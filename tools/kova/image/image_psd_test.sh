#!/usr/bin/env bash
# kova image convert with the PSD names: the merged image, one layer alone, the merged image in
# place of a layer that does not start at the origin, and a missing layer.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
data=$(cd "$(dirname "$0")/../../../core/image/testdata" && pwd)

doc="$data/psd_layers_rle.psd"
expect "$kova" image convert "$doc" "$tmp/merged.png"
expect_match out '6 x 4'
expect "$kova" image convert "$doc" --layer Composite --alpha Default "$tmp/composite.png"
cmp "$tmp/merged.png" "$tmp/composite.png"
expect "$kova" image convert "$doc" --layer Red --alpha KovaSingleLayer "$tmp/red.png"
if cmp -s "$tmp/merged.png" "$tmp/red.png"; then
    fail "the single layer drew the merged image"
fi
# "Blue" starts at row 1: the merged image instead.
expect "$kova" image convert --alpha KovaSingleLayer --layer Blue "$doc" "$tmp/blue.png"
cmp "$tmp/merged.png" "$tmp/blue.png"

# A layer that is not a top-level group.
expect_fail -s 1 "$kova" image convert "$doc" --layer Red --alpha Default "$tmp/x.png"
expect_match err 'psd_layers_rle.psd: 2:'
expect_fail -s 2 "$kova" image convert "$doc" --layer
echo "kova image PSD test passed"
