#!/usr/bin/env bash
# KovaScene nodes in a recorded render: the plug-ins the core is asked for, their parameters in
# order, the per-frame refreshes, the material wrappers and a scene plug-in the core refuses.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$root/tools/kova/common/test_lib.sh"

# The example: a whole scene with overrides and light-select channels, a geometry-only node with
# a multi-material, a disabled node.
expect "$kova" host run "$root/examples/host/studio_render.json" --render-dump
expect_line out 'plugin 2 create type 604446739 "studio"'
expect_line out "plugin 2 param \"override_snippet\" string \"say 'hi' 'x'\""
expect_line out 'plugin 2 param "override_filepath" string "meshes.kvscene"'
expect_line out 'plugin 2 param "channels" list int [0]'
expect_line out 'plugin 2 param "channels_diffuse" list int [1]'
expect_line out 'plugin 3 param "generate_gi" float 1.5'
expect_line out 'plugin 3 param "shadow_tint_color" color (0.5 0 0)'
expect_line out 'plugin 7 create type 2019050218 "studio geometry"'
expect_line out 'plugin 7 param "shaders" list plugin [4]'
expect_line out 'plugin 8 param "transform" transform [2 0 0] [0 2 0] [0 0 2] [5 0 0]'
expect_line out 'set "transform" plugin 2 element 0 time 2 transform [1 0 0] [0 1 0] [0 0 1] [2 0 0] timeconversion'
expect_line out 'read plugin 7 "shaders" list plugin [14]'
expect_line out 'final plugin 14 wrapper material "studio multi" render-material yes override value 1 id -1 active 0'
expect_line out 'driver instance "studio disabled" -> ok'
[ "$(grep -c 'plugin 8 delete' <<<"$out")" = 1 ] || { _show_last; fail "the node plug-in is deleted once"; }
if grep -q '"studio disabled' <<<"$(grep create <<<"$out")"; then
    _show_last
    fail "a disabled node made plug-ins"
fi

# Scenes made here: the axis values, the light switch by load mode, empty overrides.
head='"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"]'
node() { # name, params
    printf '{"name": "%s", "object": {"class": "KovaScene", "params": {"scenefilePath": "s.kvscene"%s}}}' "$1" "$2"
}
cat >"$tmp/axes.json" <<JSON
{$head, "nodes": [$(node a0 ', "flipAxis": 0'), $(node a1 ', "flipAxis": 1'),
  $(node a2 ', "flipAxis": 2, "addLights": false'),
  $(node g ', "loadMode": 1, "useSceneOverrides": true, "overrideFilePath": "", "overrideSnippet": ""')]}
JSON
expect "$kova" host run "$tmp/axes.json" --render-dump
expect_line out 'plugin 1 param "flip_axis" int 0'
expect_line out 'plugin 3 param "flip_axis" int 1'
expect_line out 'plugin 5 param "flip_axis" int 3'
expect_line out 'plugin 1 param "add_lights" bool 1'
expect_line out 'plugin 5 param "add_lights" bool 0'
expect_line out 'plugin 7 create type 2019050218 "g"'
for name in add_lights override_filepath override_snippet filepath; do
    if grep -q "^plugin 7 param \"$name\"" <<<"$out"; then
        _show_last
        fail "geometry-only loading set \"$name\""
    fi
done

# A keyed node: the creation transform of time 0, then frames 1 and 2 in the time conversion,
# less the scene offset of the third id.
cat >"$tmp/keys.json" <<JSON
{$head, "nodes": [{"name": "k", "transformKeys": [{"frame": 0, "transform": {"translate": [0, 0, 0]}},
   {"frame": 10, "transform": {"translate": [10, 0, 0]}}],
  "object": {"class": "KovaScene", "params": {"scenefilePath": "s.kvscene"}}}],
 "render": {"frames": [1, 2], "sceneOffset": {"ids": ["0x2016020123"], "offset": [0, 1, 0]}}}
JSON
expect "$kova" host run "$tmp/keys.json" --render-dump
expect_line out 'core query 0x2018191203 none'
expect_line out 'core query 0x2016020123 answered'
expect_line out 'plugin 1 param "transform" transform [1 0 0] [0 1 0] [0 0 1] [0 -1 0]'
expect_line out 'set "transform" plugin 1 element 0 time 1 transform [1 0 0] [0 1 0] [0 0 1] [1 -1 0] timeconversion'
expect_line out 'set "transform" plugin 1 element 0 time 2 transform [1 0 0] [0 1 0] [0 0 1] [2 -1 0] timeconversion'

# The core refuses the scene plug-in: the error goes to its sink and the host gets no instance.
sed 's/"frames": \[1, 2\]/"frames": [1, 2], "failPluginTypes": [604446739]/' "$tmp/keys.json" >"$tmp/fail.json"
expect "$kova" host run "$tmp/fail.json" --render-dump
expect_line out 'plugin - create type 604446739 "k" failed'
expect_line out 'sink error "[KovaSceneInstance::newKovaScenePlugin] -1000: Standalone plugin \"KovaScene\" cannot be constructed"'
expect_line out 'driver instance "k" -> null'
if grep -q '^driver delete' <<<"$out"; then
    _show_last
    fail "a refused node was deleted as an instance"
fi
