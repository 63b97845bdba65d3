#!/usr/bin/env bash
# The material editor of kova host run: a module material from the scene file listed with its
# blocks, its dialog's two rollouts with control positions and a tooltip, edits reaching its
# parameters, the dialog deleted by endEdit, and refused editor actions.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$root/tools/kova/common/test_lib.sh"

scene=$root/examples/host/fixture-material.json
expect "$kova" host run "$scene" --params --controls
expect_line out 'material "fixture" class FixtureMtl (0x4B564601,0x00000010)'
expect_line out '  block "FixtureMtlParams" id 0'
expect_line out '    param "amount" id 0 float 0.5 valid forever'
expect_line out '    param "mtl" id 3 mtl "base" valid forever'
expect_line out '    param "map" id 4 texmap "chk" valid forever'
expect_line out 'map "chk" class Checker (0x4B564810,0x00000002)'
expect_line out 'rollout "Fixture Parameters" map 0 dialog 0 open template height 72'
expect_line out '  control 2001 customedit at 4,4 40x10 enabled 1 text "0.5" param "amount"'
expect_line out '  control 2005 button at 4,32 100x12 enabled 1 text "chk" param "map"'
expect_line out '  tooltip "Blend amount" tool 2001'
expect_line out 'rollout "Fixture File" map 1 dialog 2100 closed'
# The renderer's generated rollout of the same map: rows by the layout rules, then the button.
expect_line out 'rollout "Fixture Generated" map 0 dialog 0 open template'
expect_line out '  control 2002 spinner at 205,4 8x11 enabled 1 param "amount"'
expect_line out '  control 65535 static at 4,4 169x11 enabled 1 text "amount"'
expect_line out '  control 2004 button at 141,32 72x11 enabled 1 text "base" param "mtl"'
expect_line out '  control 9100 button at 58,60 100x14 enabled 1'

# The plug-ins' log outside a render: on stdout with --log, nothing on stderr for information.
expect "$kova" host run "$scene" --log --nodes
expect_line out 'log info "FixtureMtl \"fixture\": dialog opened"'
expect "$kova" host run "$scene" --nodes
expect_count err 'log ' 0

# A scene of the example's maps and materials with other actions.
materialScene() {
    cat >"$tmp/m.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
 "maps": [{"name": "chk", "class": "Checker"}],
 "materials": [{"name": "base"},
               {"name": "fixture", "class": "FixtureMtl", "subMaps": {"0": "chk"}}],
 "actions": [$1]}
JSON
}

# endEdit deletes the dialog: no rollout is left.
materialScene '{"do": "edit", "material": "fixture"}, {"do": "endEdit", "material": "fixture"}'
expect "$kova" host run "$tmp/m.json" --controls
expect_count out '^rollout ' 0
# Clicking the file button asks for a file with the parameter's types and initial file.
materialScene '{"do": "edit", "material": "fixture"}, {"do": "fileDialog", "path": "/tmp/picked.png"}, {"do": "click", "material": "fixture", "map": 1, "control": 2101}'
expect "$kova" host run "$tmp/m.json" --dialogs --params
expect_line out 'file dialog title "" filter "Images (*.png)|*.png|All files|*.*" index 1 ext "" initial "fixture.png" answer "/tmp/picked.png"'
expect_match out '^    param "file" id 2 filename "/tmp/picked.png" '

# A material without a dialog, one the editor does not show, an unknown one.
while IFS='|' read -r action message; do
    materialScene "$action"
    expect_fail "$kova" host run "$tmp/m.json"
    expect_match err "$message"
done <<'CASES'
{"do": "edit", "material": "base"}|action 0 (edit): it makes no parameter dialog
{"do": "endEdit", "material": "fixture"}|action 0 (endEdit): the material editor does not show it
{"do": "edit", "material": "none"}|action 0 (edit): no material "none"
{"do": "click", "material": "fixture", "control": 2004}|the material editor does not show "fixture"
CASES
