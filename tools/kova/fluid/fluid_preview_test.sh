#!/usr/bin/env bash
# kova fluid preview: a small grid's points and lines with their positions and colours, the
# automatic ranges, streamlines, the example sphere's picture, and bad grids refused.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
ex=$root/examples/fluid

# Three cells in a row, smoke 0.5 in the middle one only; the grid scaled by 2 (grid = 2 p),
# so the cell x = 1 is drawn at x = 0.5. Smoke grey 0.2 -> 0.8 over [0.01, 1]: 0.5 gives
# 0.2 + 0.6 x 0.49 / 0.99 = 0.497, packed floor(256 x 0.497) = 127 = 7F.
cat >"$tmp/row.json" <<'JSON'
{"size": [3, 1, 1], "transform": [2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0],
 "channels": {"smoke": [0, 0.5, 0]}}
JSON
expect "$kova" fluid preview "$tmp/row.json" --set prv_autorange=0 --list
expect_line out "result 0"
expect_line out "points 1"
expect_line out "point 0.5 0 0 7F7F7F"
expect_line out "range smoke 0.00999999978 1"
expect_line out "blackbody 1"

# Velocity lines and streamlines: (1, 0, 0) everywhere in a row of 4. Speed 1 over [0.5, 2]
# blends a third of the way to (0.5, 0, 0.5): floor(256 x 0.5 / 3) = 42 = 2A; the line is
# 3 x 1 / 2 = 1.5 cells long.
cat >"$tmp/flow.json" <<'JSON'
{"size": [4, 1, 1], "channels": {"velocity": [[1, 1, 1, 1], [0, 0, 0, 0], [0, 0, 0, 0]]}}
JSON
expect "$kova" fluid preview "$tmp/flow.json" --set prv_velocity=1 --set prv_autorange=0 \
    --set prv_v_threshold=0.5 --set prv_v_threshold2=2 --streamlines 10 0.5 2 --list
expect_line out "lines 4"
expect_line out "line 0 0 0 2A002A 1.5 0 0"
expect_line out "streamline 0: 0,0,0 1,0,0 2,0,0 3,0,0"
expect_line out "streamline 2: 2,0,0 3,0,0"
expect_count out "^streamline " 3

# The example sphere, seen along y.
expect "$kova" fluid preview "$ex/preview_sphere.json" --png "$tmp/sphere.png" --view y
expect_line out "result 0"
expect_line out "range temperature 400 1734.78003"
expect_png "$tmp/sphere.png"

# Bad grids and options.
for bad in '{"size": [2, 2]}' '{"size": [0, 1, 1]}' '{"size": [4096, 4096, 2]}' \
    '{"size": [2, 1, 1], "channels": {"smoke": [1]}}' \
    '{"size": [1, 1, 1], "channels": {"colour": [1]}}' 'not json'; do
    printf '%s' "$bad" >"$tmp/bad.json"
    expect_fail -s 1 "$kova" fluid preview "$tmp/bad.json"
    expect_match err "^kova fluid: $tmp/bad.json: "
done
expect_fail -s 2 "$kova" fluid preview "$tmp/row.json" --set prv_nothing=1
expect_fail -s 2 "$kova" fluid preview "$tmp/row.json" --view w
echo "kova fluid preview test passed"
