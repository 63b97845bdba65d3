#!/usr/bin/env bash
# kova host run with the volume grid module: an empty grid's boxes and its five rollouts
# in order.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
scene="$root/examples/host/grid_empty.json"

expect "$kova" host run "$scene" --boxes
expect_line out 'box "grid" local [-5 -5 0] [5 5 10] world [-5 -5 1] [5 5 11]'
expect "$kova" host run "$scene" --controls
expect_count out '^rollout ' 5
expect_line out 'rollout "Frame Info" map 17 dialog 1273 closed'
expect_line out 'rollout "Rendering" map 0 dialog 108 closed'
expect_match out '^  control 1018 customedit at 52,4 40x10 enabled 1 text "10" param "empszx"$'
