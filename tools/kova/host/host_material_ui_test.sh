#!/usr/bin/env bash
# The material UI of kova host run: drops on the fixture material's buttons through their drag
# managers with the undo steps they leave, a spinner's reset by a right click, message boxes
# answered by scripted presses, the renderer switched, render elements listed, and refused
# actions.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$root/tools/kova/common/test_lib.sh"

scene=$root/examples/host/material-ui.json
expect "$kova" host run "$scene" --controls --undo --dialogs --elements --params --log
# Drops: a map taken by the short-map button (one undo step), a material refused, a button
# without a drag manager.
expect_line out 'drop 9200 "dots": dropped'
expect_line out 'drop 9200 "base": refused'
expect_line out 'drop 2004 "chk": no manager'
expect_count out '^undo ' 1
expect_line out 'undo "Drop map" restores 1'
expect_line out '    param "map" id 4 texmap "dots" valid forever'
expect_line out '  control 9200 button at 4,46 12x12 enabled 1 text "M" bitmap dad'
# The right click restored the spinner's reset value into its parameter.
expect_line out '  control 2002 spinner at 46,4 7x10 enabled 1 reset 0.5 param "amount"'
expect_line out '    param "amount" id 0 float 0.5 valid forever'
# The message box answered Yes.
expect_line out 'modal "FixtureMtl" result 6'
expect_line out '  text "Use the fixture map?"'
expect_line out '  buttons yesno'
expect_line out 'log info "FixtureMtl: answer yes"'
# The light-select element of the scene file.
expect_line out 'element 0 "ls_key" class KovaLightSelect (0x651A2649,0x32332F01) enabled 1 filter 1 atmosphere 1 shadows 1'
expect "$kova" host run "$scene" --nodes
expect_line out "renderer KovaRendererGPU (0x698A4B98,0x4EDD05F5)"

materialScene() {
    cat >"$tmp/m.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
 "maps": [{"name": "chk", "class": "Checker"}],
 "materials": [{"name": "base"},
               {"name": "fixture", "class": "FixtureMtl", "subMaps": {"0": "chk"}}],
 "actions": [{"do": "edit", "material": "fixture"}, $1]}
JSON
}

# Two boxes answered Yes, then No; without an answer a Yes/No box answers No.
materialScene '{"do": "modal", "press": 6}, {"do": "click", "material": "fixture", "control": 9201}, {"do": "modal", "press": 7}, {"do": "click", "material": "fixture", "control": 9201}, {"do": "click", "material": "fixture", "control": 9201}'
expect "$kova" host run "$tmp/m.json" --dialogs --log
expect_count out '^modal ' 3
expect_count out '^  buttons yesno$' 3
expect_text out 'modal "FixtureMtl" result 6
  text "Use the fixture map?"
  buttons yesno
modal "FixtureMtl" result 7
  text "Use the fixture map?"
  buttons yesno
modal "FixtureMtl" result 7
  text "Use the fixture map?"
  buttons yesno
log info "FixtureMtl \"fixture\": dialog opened"
log info "FixtureMtl: answer yes"
log info "FixtureMtl: answer no"
log info "FixtureMtl: answer no"'

# The owner hears the right click's change with the parameter's id (after the file's own set).
cat >"$tmp/rc.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
 "materials": [{"name": "fixture", "class": "FixtureMtl", "params": {"amount": 0.75}}],
 "actions": [{"do": "edit", "material": "fixture"},
             {"do": "rightClick", "material": "fixture", "control": 2002}]}
JSON
expect "$kova" host run "$tmp/rc.json" --params --trace messages
expect_count out '^message 0x50 from ParamBlock2 - to FixtureMtl - last param 0$' 2
expect_line out '    param "amount" id 0 float 0.5 valid forever'

# A spinner without a reset value (a node rollout's) keeps its value.
cat >"$tmp/box.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
 "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}],
 "actions": [{"do": "edit", "node": "box"},
             {"do": "type", "node": "box", "control": 1001, "text": "2.5"},
             {"do": "rightClick", "node": "box", "control": 1002}]}
JSON
expect "$kova" host run "$tmp/box.json" --params
expect_match out '^    param "width" id 0 float 2.5 '

# Refused actions name the action and the key; nothing of the scene is left.
while IFS='|' read -r action message; do
    materialScene "$action"
    expect_fail -s 1 "$kova" host run "$tmp/m.json"
    expect_match err "$message"
done <<'CASES'
{"do": "drop", "material": "fixture", "control": 2002, "drop": "chk"}|action 1 (drop): "control": control 2002 is no button
{"do": "drop", "material": "fixture", "control": 7777, "drop": "chk"}|action 1 (drop): no control 7777
{"do": "drop", "material": "fixture", "control": 9200, "drop": "none"}|action 1 (drop): "drop": no map "none"
{"do": "rightClick", "material": "fixture", "control": 2004}|action 1 (rightClick): "control": control 2004 is no spinner
{"do": "modal", "press": 1}, {"do": "click", "material": "fixture", "control": 9201}|action 1 (modal): "press": the message box "FixtureMtl" has no button 1
{"do": "renderer", "class": "FixtureMtl"}|action 1 (renderer): "class": no renderer class
CASES
