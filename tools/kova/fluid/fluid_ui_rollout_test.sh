#!/usr/bin/env bash
# kova fluid ui rollout under an X server of its own: an added point written with one undo
# entry, Reset, Help's address, the fire rollout's mode items and the enable-by-name states.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
xvfb=$2
expect_fail -s 2 "$kova" fluid ui rollout --kind fire
expect_fail -s 2 "$kova" fluid ui rollout --display :4999 --kind steam
printf '[1, 2]\n' >"$tmp/list.json"
expect_fail -s 2 "$xvfb" sh -c "\"$kova\" fluid ui rollout --display \"\$DISPLAY\" --kind fire --params \"$tmp/list.json\""
expect_fail -s 2 env -u DISPLAY "$kova" fluid ui rollout --display :4999 --kind fire

run() { # KIND SCRIPT-TEXT [OPTIONS...]
    local kind=$1
    printf '%s\n' "$2" >"$tmp/script"
    shift 2
    expect "$xvfb" sh -c "\"$kova\" fluid ui rollout --display \"\$DISPLAY\" --kind $kind --script \"$tmp/script\" $*"
}

# A double click adds a point: one undo entry, all three arrays with the new count.
run fire "dclick 229 60" -o "$tmp/shot.png"
expect_count out '^undo ' 1
expect_line out "undo Curve Parameter Change"
expect_match out '^param epower_t.epower_t_p 0 [0-9.]* 1$'
expect_match out '^param epower_t.epower_t_i 1 [0-9]* 1$'
expect_line out "param ecolor_t.ecolor_tc 0 0 0 1 1 1"
expect_line out "item 1281 Remap Grid Channel Color and Intensity"
expect_line out "item 1286 hidden"
expect_line out "enable etxt 0"
expect_match out '^accelerators'
# The picture is the diagram's size (the placeholder's, from the dialog's units).
size=$(sed -n "s|^wrote $tmp/shot.png: \([0-9]*\) x \([0-9]*\)\$|\1 \2|p" <<<"$out")
[ -n "$size" ] || fail "no picture written: $out"
expect_png "$tmp/shot.png" $size

# Reset on Smoke Opacity is one entry named after its word.
run smoke-opacity "command 1122"
expect_line out "undo Reset transparency"
expect_line out "param tpower_t.tpower_t_v 0 1"

# Opacity mode 2 on channel 4 (no diagram there): the mode's items and texts.
cat >"$tmp/params.json" <<'JSON'
{"earg": 4, "fire_opacity_mode": 2, "mod_et": 1, "mod_e": 0}
JSON
run fire "" --params "$tmp/params.json"
expect_line out "item 1281 Remap Grid Channel Color and Opacity"
expect_line out "item 1133 shown"
expect_line out "enable etxt 1"
expect_line out "enable ettxt 1"

# Help opens the kind's page; an address from the setting that is no web address is not used.
run smoke-color "command 1131"
expect_line out "shell open https://docs.kova-suite.org/display/KOVA4MAX/Smoke+Color+Rollout 10"
export KOVA_FLUID_HELP_SITE="file:///bin/sh"
run smoke-color "command 1131"
expect_line out "shell open https://docs.kova-suite.org/display/KOVA4MAX/Smoke+Color+Rollout 10"
