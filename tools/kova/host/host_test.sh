#!/usr/bin/env bash
# kova module classes and kova host run: the fixture module listed by stem and by path, loader
# errors on stderr with exit 1, the example node tree with its transforms composed by hand, and
# scene files that must be refused.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
fixture=$3

expect "$kova" module classes hostfixture
expect_line out "version 0x55F03700"
expect_line out "description Host fixture module"
expect_line out "entry LibInitialize yes"
expect_line out "classes 6"
expect_line out 'class 0 FixtureBox internal FixtureBox super 0x10 id (0x4B564601,0x00000001) category "Fixture" public 1'
expect_line out 'class 1 FixtureMarker internal FixtureMarker super 0x21 id (0x4B564601,0x00000002) category "Fixture" public 0'
expect_line out 'class 2 FixtureParticles internal FixtureParticles super 0x10 id (0x4B564601,0x00000003) category "Fixture" public 1'
expect_line out 'class 3 FixtureGpuBox internal FixtureGpuBox super 0x10 id (0x4B564601,0x00000004) category "Fixture" public 1'
expect_line out 'class 4 FixtureMtl internal FixtureMtl super 0xC00 id (0x4B564601,0x00000010) category "" public 1 browser "Materials\Fixture" compatible KovaRenderer yes'
expect "$kova" module classes "$fixture"
expect_line out "module $fixture"
# Through a folder of its own.
mkdir "$tmp/mods"
cp "$fixture" "$tmp/mods/copied.so"
expect "$kova" module classes copied --module-dir "$tmp/mods"
expect_line out "classes 6"
expect env KOVA_MODULE_PATH="/nowhere:$tmp/mods" "$kova" module classes copied
expect_line out "description Host fixture module"
# A file that is not a module.
echo "not a module" >"$tmp/mods/bad.so"
expect_fail "$kova" module classes "$tmp/mods/bad.so"
expect_match err '^kova module: .*bad.so'
expect_fail "$kova" module classes nothere
expect_match err 'module "nothere" not found (searched: '

# The example tree at frame 2.5: the keyed child halfway between its keys, under its group
# head at z = 5; the box scaled, inheriting half the head's visibility.
expect "$kova" host run "$root/examples/host/nodes.json" --time 2.5
expect_line out "time 2.5 (400 ticks, 160 ticks per frame)"
expect_line out 'node "spinner" handle 1 parent "rig" class Dummy (0x4B564800,0x00000002)'
expect_line out "  tm [0.5 0.5 0] [-0.5 0.5 0] [0 0 1] [2 0 5.5]"
expect_line out '  userprop "Kova_GI_Generate" = "true"'
expect_line out 'node "box" handle 3 parent "rig" class FixtureBox (0x4B564601,0x00000001)'
expect_line out "  tm [2 0 0] [0 2 0] [0 0 2] [-3 0 5]"
expect_line out "  flags frozen 0 selected 1 hidden 0 renderable 1 wire 40,40,200"
expect_line out "  visibility 0.25"
expect_line out '  material "paint"'
expect_line out 'node "marker" handle 4 parent - class FixtureMarker (0x4B564601,0x00000002)'
expect_line out '  userprop "size" = "2"'
expect_count out '^node ' 4
expect "$kova" host run "$root/examples/host/nodes.json" --nodes --time 10
expect_line out "  tm [0 1 0] [-1 0 0] [0 0 1] [2 0 6]"

# The render plug-in is a module too: its renderer and light-select element, loaded by every
# host run; its renderer is the current one unless the scene file names another.
expect "$kova" module classes krender2020
expect_line out "classes 3"
expect_line out 'class 2 KovaRendererGPU internal KovaRendererGPU super 0x31 id (0x698A4B98,0x4EDD05F5) category "" public 1'
expect_line out 'class 0 KovaRenderer internal KovaRenderer super 0x31 id (0x73BAB286,0x77F8FD0C) category "" public 1'
expect_line out 'class 1 KovaLightSelect internal KovaLightSelect super 0x1150 id (0x651A2649,0x32332F01) category "" public 1'
printf '%s' '{"format": "kova-host-scene", "version": 1}' >"$tmp/plain.json"
expect "$kova" host run "$tmp/plain.json"
expect_line out "renderer KovaRenderer (0x73BAB286,0x77F8FD0C)"
printf '%s' '{"format": "kova-host-scene", "version": 1, "renderer": ["0x73BAB286", "0x77F8FD0C"],
  "renderElements": {"elements": [{"class": "KovaLightSelect", "name": "key", "params": {"mode": 9}}]}}' >"$tmp/named.json"
expect "$kova" host run "$tmp/named.json"
expect_line out "renderer KovaRenderer (0x73BAB286,0x77F8FD0C)"

# Refused scene files: one message naming the file and the fault, exit 1.
refuse() {
    printf '%s' "$1" >"$tmp/s.json"
    expect_fail "$kova" host run "$tmp/s.json"
    expect_count err '^' 1
    grep -qF -- "$2" <<<"$err" || fail "for $1: no '$2' on stderr: $err"
}
head='"format": "kova-host-scene", "version": 1'
refuse "{$head, \"renderer\": \"Nope\"}" 's.json: "renderer": no renderer class of this name or id'
refuse "{$head, \"renderer\": 3}" 's.json: "renderer": expected [a, b]'
refuse "{$head, \"modules\": [\"../mods/copied\"]}" "s.json: module \"../mods/copied\": refused"
refuse "{$head, \"nodes\": [{\"name\": \"a\", \"parent\": \"a\"}]}" "the parent chain loops"
refuse "{$head, \"nodes\": [{\"name\": \"a\"}" "kova host: $tmp/s.json: byte "
refuse "{$head, \"nodes\": [{\"name\": \"a\", \"wirecolor\": [1, 2, 3]}]}" 'node "a": unknown key "wirecolor"'
# Scene services from the file: units, the tone operator, instances and application data.
refuse "{$head, \"units\": \"parsecs\"}" 's.json: "units": unknown units "parsecs"'
refuse "{$head, \"toneOperator\": {\"physicalUnit\": -1}}" '"toneOperator": "physicalUnit": expected a positive finite number'
refuse "{$head, \"toneOperator\": {\"physicalUnit\": 1e39}}" '"toneOperator": "physicalUnit": expected a positive finite number'
refuse "{$head, \"nodes\": [{\"name\": \"a\", \"instanceOf\": \"a\"}]}" 'node "a": "instanceOf": a node cannot be an instance of itself'
refuse "{$head, \"nodes\": [{\"name\": \"a\"}, {\"name\": \"b\", \"instanceOf\": \"a\"}]}" 'node "b": "instanceOf": node "a" has no object of its own'
refuse "{$head, \"nodes\": [{\"name\": \"b\", \"instanceOf\": \"z\"}]}" 'node "b": "instanceOf": no node "z"'
refuse "{$head, \"nodes\": [{\"name\": \"a\", \"appData\": [{\"classId\": [1, 2], \"hex\": \"abc\"}]}]}" 'node "a": "appData": "hex": an odd number of hex digits'
refuse "{$head, \"nodes\": [{\"name\": \"a\", \"appData\": [{\"classId\": [1, 2], \"hex\": \"zz\"}]}]}" 'node "a": "appData": "hex": not a hex digit: "z"'
refuse "{$head, \"actions\": [{\"do\": \"units\", \"units\": \"feet\"}]}" 'action 0 (units): "units": unknown units "feet"'
printf '%s' "{$head, \"modules\": [\"hostfixture\"], \"units\": \"feetInches\", \"nodes\": [{\"name\": \"a\", \"object\": {\"class\": \"FixtureBox\"}}, {\"name\": \"b\", \"instanceOf\": \"a\", \"transform\": {\"translate\": [3, 0, 0]}}], \"actions\": [{\"do\": \"hide\", \"node\": \"b\"}]}" >"$tmp/inst.json"
expect "$kova" host run "$tmp/inst.json"
expect_line out 'node "b" handle 2 parent - class FixtureBox (0x4B564601,0x00000001)'
expect_line out '  flags frozen 0 selected 0 hidden 1 renderable 1 wire 0,0,0'

# Parameter blocks: keyed values with their validity, node tables, the clone of an action.
expect "$kova" host run "$root/examples/host/params.json" --params --time 5
expect_line out '  block "FixtureBoxParams" id 0'
expect_line out '    param "width" id 0 float 2 keys 2 valid 5..5'
expect_line out '    param "segments" id 3 int 4 valid forever'
expect_line out '    param "targets" id 7 table:node ["right"] valid forever'
expect_line out '    param "length" id 1 float 2.5 keys 2 valid 5..5'
expect_line out '    param "texture" id 6 filename "checker.ppm" asset valid valid forever'
expect_line out '    param "label" id 5 string "cloned" valid forever'
expect_line out '    param "area" id 8 float 2 valid 5..5'
expect_count out '^node ' 3
expect "$kova" host run "$root/examples/host/params.json" --assets
expect_line out 'assets accessor: node "right" type 1 "old/brick.ppm"'
expect_line out 'assets input: node "left" type 1 "checker.ppm"'
expect_count out '^assets ' 6
expect "$kova" host run "$root/examples/host/params.json" --trace messages
expect_line out 'message 0x50 from ParamBlock2 "left" to FixtureBox "left" last param 3'
# Save, load, save again: the same listing and the same bytes.
expect "$kova" host run "$root/examples/host/params.json" --save "$tmp/a.kvhost" --params --time 5
saved=$out
expect "$kova" host run --load "$tmp/a.kvhost" --save "$tmp/b.kvhost" --params --time 5
expect_text out "$saved"
cmp "$tmp/a.kvhost" "$tmp/b.kvhost" || fail "a loaded scene saves other bytes"
head -c 100 "$tmp/a.kvhost" >"$tmp/cut.kvhost"
expect_fail "$kova" host run --load "$tmp/cut.kvhost"
expect_match err '^kova host: .*cut.kvhost: byte [0-9]*: '

box='"modules": ["hostfixture"], "nodes": [{"name": "a", "object": {"class": "FixtureBox"'
refuse "{$head, $box, \"params\": {\"segments\": 0}}}]}" 'node "a": FixtureBox: "segments": 0 is outside 1..16'
refuse "{$head, $box, \"params\": {\"sgments\": 1}}}]}" 'node "a": FixtureBox: no parameter "sgments"'
refuse "{$head, $box, \"params\": {\"label\": 1}}}]}" 'node "a": FixtureBox: "label": expected a text'
refuse "{$head, $box, \"params\": {\"targets\": [\"nobody\"]}}}]}" '"targets": no node "nobody"'
refuse "{$head, $box, \"params\": {\"targets\": [\"b\"]}}}, {\"name\": \"b\"}]}" '"targets": the value is refused'
refuse "{$head, $box, \"keys\": {\"segments\": [[0, 1]]}}}]}" '"segments": keys on a parameter that is not animatable'
refuse "{$head, $box}}], \"actions\": [{\"do\": \"set\", \"node\": \"a\", \"param\": \"targets\", \"value\": \"a\", \"tab\": 3}]}" 'action 0 (set): FixtureBox: "targets": entry 3 is outside the table'
refuse "{$head, $box}}], \"actions\": [{\"do\": \"jump\"}]}" 'action 0 (jump): unknown action'
# Viewports: a picture, picks, the primitive record, the rollout's controls and dialogs.
expect "$kova" host run "$root/examples/host/viewport.json" --viewport "$tmp/v.png"
expect_png "$tmp/v.png"
expect "$kova" host run "$root/examples/host/viewport.json" --pick 320,240 --controls --dialogs
expect_line out 'pick 320,240: "picked"'
expect_line out 'rollout "Fixture Box" map 0 dialog 100 open'
expect_line out '  control 1000 checkbox at 2,4 100x9 enabled 1 checked 1 param "glyph"'
expect_line out '  control 1001 customedit at 40,16 40x10 enabled 1 text "2" param "width"'
expect_line out '  control 1006 button at 2,58 60x12 enabled 1'
expect_line out 'accelerators on'
expect_line out 'file dialog title "Choose Texture" filter "Images (*.png)|*.png" index 1 ext "png" initial "" answer "textures/checker.ppm"'
expect "$kova" host run "$root/examples/host/viewport.json" --pick 2000,10
expect_line out 'pick 2000,10: none'
expect "$kova" host run "$root/examples/host/viewport.json" --record
expect_line out 'draw node "picked" limits 0x2'
expect_line out '  polyline 4 closed 1 [-1 -0.75 0.5] [1 -0.75 0.5] [1 0.75 0.5] [-1 0.75 0.5]'
expect_line out '  segment [0 0 0] [3 0 0]'
expect_line out '  color 255 255 51'
expect "$kova" host run "$root/examples/host/viewport.json" --nodes
expect_line out 'node "dragged" handle 3 parent - class FixtureBox (0x4B564601,0x00000001)'
view='"views": [{"name": "v"'
refuse "{$head, $view, \"size\": [0, 10]}]}" 'view "v": "size": expected [width, height] from 1 to 8192 pixels'
refuse "{$head, $view, \"size\": [-5, 10]}]}" 'view "v": "size"'
refuse "{$head, $view, \"size\": [8193, 10]}]}" 'view "v": "size"'
refuse "{$head, $view, \"fov\": 180}]}" 'view "v": "fov": expected an angle between 0 and 180 degrees'
refuse "{$head, $view, \"projection\": \"ortho\", \"orthoWidth\": 0}]}" 'view "v": "orthoWidth": expected a width above 0'
refuse "{$head, $view, \"eye\": [1, 1, 1], \"target\": [1, 1, 1]}]}" 'view "v": eye equals target'
refuse "{$head, $view, \"eye\": [0, 0, 5], \"target\": [0, 0, 0]}]}" 'view "v": up is parallel to the view direction'
refuse "{$head, $box}}], \"actions\": [{\"do\": \"click\", \"node\": \"a\", \"control\": 1000}]}" 'action 0 (click): no open rollout of map 0'
refuse "{$head, $box}}], \"actions\": [{\"do\": \"edit\", \"node\": \"a\"}, {\"do\": \"type\", \"node\": \"a\", \"control\": 1006, \"text\": \"x\"}]}" 'action 1 (type): control 1006 is not an edit'
refuse "{$head, $box}}], $view}], \"actions\": [{\"do\": \"create\", \"class\": \"FixtureBox\", \"mouse\": [{\"msg\": \"jump\", \"at\": [1, 1]}]}]}" 'unknown mouse message "jump"'
# The fixture's "Controls" rollout driven end to end: two of three lights selected, a radio
# click, a colour, two right clicks counted by the subclassed button, a drop of two files onto
# the rich edit (the first one is streamed in), a typed key and Ctrl+Z undoing it.
printf 'first\nsecond\n' >"$tmp/note one.txt"
printf 'other\n' >"$tmp/note2.txt"
cat >"$tmp/controls.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"],
 "nodes": [{"name": "box", "object": {"class": "FixtureBox"}},
           {"name": "key", "object": {"class": "OmniLight"}},
           {"name": "fill", "object": {"class": "OmniLight"}},
           {"name": "rim", "object": {"class": "OmniLight"}}],
 "actions": [
   {"do": "edit", "node": "box"},
   {"do": "selectItems", "node": "box", "map": 1, "control": 1103, "indices": [2, 0]},
   {"do": "radio", "node": "box", "map": 1, "control": 1102},
   {"do": "color", "node": "box", "map": 1, "control": 1105, "rgb": [0.2, 0.4, 0.8]},
   {"do": "rclick", "node": "box", "map": 1, "control": 1108},
   {"do": "rclick", "node": "box", "map": 1, "control": 1108},
   {"do": "drop", "node": "box", "map": 1, "control": 1107, "files": ["note one.txt", "note2.txt"]},
   {"do": "key", "node": "box", "map": 1, "control": 1107, "vk": 65},
   {"do": "key", "node": "box", "map": 1, "control": 1107, "vk": 90, "ctrl": true}]}
JSON
expect "$kova" host run "$tmp/controls.json" --controls
expect_line out 'rollout "Controls" map 1 dialog 110 open'
expect_line out '  control 1101 radio at 2,2 50x10 enabled 1 checked 0'
expect_line out '  control 1102 radio at 54,2 50x10 enabled 1 checked 1'
expect_line out '  control 1103 listbox at 2,14 104x30 enabled 1 selection [0,2] items 3'
expect_line out '    item "key"'
expect_line out '    item "rim"'
expect_line out '  control 1105 colorswatch at 2,60 30x10 enabled 1 color 0.2,0.4,0.8'
expect_line out '  control 1106 edit at 34,60 30x10 enabled 1 text "2"'
expect_line out '  control 1107 richedit at 2,72 104x50 enabled 1 text "first\rsecond\r" selection 0,0'
expect_line out '  control 1108 button at 2,126 60x12 enabled 1'
expect_line out '  tooltip "Count right clicks" tool 1108'
# The states at start; a scene's bad controls and indices are action errors naming them.
printf '%s' '{"format": "kova-host-scene", "version": 1, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}], "actions": [{"do": "edit", "node": "box"}]}' >"$tmp/start.json"
expect "$kova" host run "$tmp/start.json" --controls
expect_line out '  control 1101 radio at 2,2 50x10 enabled 1 checked 1'
expect_line out '  control 1103 listbox at 2,14 104x30 enabled 1 selection [] items 0'
expect_line out '  control 1105 colorswatch at 2,60 30x10 enabled 1 color 1,0.5,0.25'
expect_line out '  control 1106 edit at 34,60 30x10 enabled 1 text "0"'
expect_line out '  control 1107 richedit at 2,72 104x50 enabled 1 text "" selection 0,0'
edit='{"do": "edit", "node": "a"}'
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"selectItems\", \"node\": \"a\", \"map\": 1, \"control\": 1104, \"indices\": [0]}]}" 'action 1 (selectItems): control 1104 is no list box'
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"selectItems\", \"node\": \"a\", \"map\": 1, \"control\": 1103, \"indices\": [0]}]}" 'action 1 (selectItems): "indices": no item 0 in control 1103 of 0'
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"radio\", \"node\": \"a\", \"map\": 1, \"control\": 1108}]}" 'action 1 (radio): control 1108 is no radio button'
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"color\", \"node\": \"a\", \"map\": 1, \"control\": 1105, \"rgb\": [2, 0, 0]}]}" 'action 1 (color): "rgb": expected [r, g, b] from 0 to 1'
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"drop\", \"node\": \"a\", \"map\": 1, \"control\": 1999, \"files\": []}]}" 'action 1 (drop): no control 1999'
# A drop of a thousand paths is taken; beyond 4,096 paths, or one path beyond 32,767 units, is
# refused with one message; a window that does not accept drops gets nothing without an error.
many=$(python3 -c 'import json; print(json.dumps(["f%d" % i for i in range(1000)]))')
printf '%s' "{$head, $box}}], \"actions\": [$edit, {\"do\": \"drop\", \"node\": \"a\", \"map\": 1, \"files\": $many}]}" >"$tmp/many.json"
expect "$kova" host run "$tmp/many.json" --controls
too=$(python3 -c 'import json; print(json.dumps(["f%d" % i for i in range(4097)]))')
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"drop\", \"node\": \"a\", \"map\": 1, \"control\": 1107, \"files\": $too}]}" 'action 1 (drop): "files": more than 4096 paths in one drop'
long=$(python3 -c 'print("/" + "x" * 32767)')
refuse "{$head, $box}}], \"actions\": [$edit, {\"do\": \"drop\", \"node\": \"a\", \"map\": 1, \"control\": 1107, \"files\": [\"$long\"]}]}" 'action 1 (drop): "files": a path longer than 32767 units'
refuse "{$head, $box}}], \"actions\": [{\"do\": \"folderDialog\", \"paths\": 3}]}" 'action 0 (folderDialog): expected "paths": a list of texts or null'
# The recording render: node plug-ins with their transforms, by hand, minus the offset (1, 0, 0).
expect "$kova" host run "$root/examples/host/render.json" --render-dump
expect_line out 'driver init "still" -> 1'
expect_line out 'plugin 1 create type 2004101811 "still"'
expect_line out 'core query 0x2016020123 answered'
expect_line out 'plugin 1 param "transform" transform [1 0 0] [0 1 0] [0 0 1] [0 2 3]'
expect_line out 'set "transform" plugin 2 element 0 time 1 transform [1 0 0] [0 1 0] [0 0 1] [9 0 0] timeconversion'
expect_line out 'plugin 3 param "transform" transform [2 0 0] [0 2 0] [0 0 2] [-1 0 0]'
expect_line out 'driver end'
[ "$(tail -1 <<<"$out")" = "driver end" ] || fail "the render dump does not end with 'driver end'"
sed 's/"failPluginTypes": \[\]/"failPluginTypes": [2004101811]/' "$root/examples/host/render.json" >"$tmp/fail.json"
expect "$kova" host run "$tmp/fail.json" --render-dump --frames 0:0 --module-dir "$(dirname "$fixture")"
expect_line out 'sink error "FixtureBox: no node plug-in for \"moving\""'
expect_line out 'driver instance "moving" -> null'
refuse "{$head, \"render\": {\"frames\": [2, 1]}}" '"render": "frames": expected [first, last] frames in order'
refuse "{$head, \"render\": {\"sceneOffset\": {\"ids\": [5]}}}" '"render": "sceneOffset": "ids": not one of the four scene-offset ids'
refuse "{$head, \"render\": {\"failPluginTypes\": [\"x\"]}}" '"render": "failPluginTypes": expected plug-in type numbers'
# The scene rendered by the core: a PNG (the fixture's boxes take the render-object road, so
# nothing of theirs reaches the picture), a bad extension or size, and never with the dump.
expect "$kova" host run "$root/examples/host/viewport.json" --render "$tmp/core.png" --size 16x12 --spp 1 --module-dir "$(dirname "$fixture")"
expect_line out "rendered frame 0: $tmp/core.png (16x12, 1 spp)"
expect_png "$tmp/core.png" 16 12
for bad in "--render $tmp/x.tga" "--render $tmp/x.png --size 0x5" "--render $tmp/x.png --render-dump" "--render $tmp/x.png --frames 3:1"; do
    # shellcheck disable=SC2086
    expect_fail "$kova" host run "$root/examples/host/viewport.json" $bad --module-dir "$(dirname "$fixture")"
done
# The lit host scene through the render driver: its camera node and "render" keys; the same
# bytes at 1 and 8 threads; EXR with its light-select planes; frames numbered.
lit="$root/examples/host/render_lit.json"
expect "$kova" host run "$lit" --render "$tmp/lit1.png" --size 40x30 --spp 2 --threads 1
expect_line out "rendered frame 0: $tmp/lit1.png (40x30, 2 spp)"
expect_png "$tmp/lit1.png" 40 30
expect "$kova" host run "$lit" --render "$tmp/lit8.png" --size 40x30 --spp 2 --threads 8
cmp -s "$tmp/lit1.png" "$tmp/lit8.png" || fail "1 and 8 threads render the host scene differently"
expect "$kova" host run "$lit" --render "$tmp/lit.exr" --size 20x15 --spp 1 --frames 0:1
expect_line out "rendered frame 1: $tmp/lit_0001.exr (20x15, 1 spp)"
python3 - "$tmp/lit_0000.exr" <<'PY' || fail "the host EXR lacks its planes"
import sys
head = open(sys.argv[1], "rb").read(4096)
for name in (b"ls_key.R", b"ls_spot.G", b"ls_softbox.B", b"normal.R"):
    assert name + b"\0" in head, name
PY
mkdir -p "$tmp/h/host" "$tmp/h/render"
cp "$root/examples/render/bunny.obj" "$tmp/h/render/"
sed 's/"camera": "camera"/"camera": "ground"/' "$lit" >"$tmp/h/host/nocam.json"
expect_fail -s 1 "$kova" host run "$tmp/h/host/nocam.json" --render "$tmp/x.png"
expect_match err '"render": "camera": "ground" is not a camera node'
# Motion blur through the command: a quad 5 wide keyed to move 10 units in x over frame 0's
# shutter, lit to a radiance of 1 and seen one unit a pixel, covers a point x for the shutter
# time in [x / 10, (x + 5) / 10]: the box-filtered ramp, 5 pixels' worth a row.
cat >"$tmp/blur.json" <<'JSON'
{"format": "kova-host-scene", "version": 1,
 "materials": [{"name": "white", "diffuse": [1, 1, 1]}],
 "nodes": [
  {"name": "quad", "material": "white",
   "transformKeys": [{"frame": 0, "transform": {"translate": [0, 0, 0]}},
                     {"frame": 1, "transform": {"translate": [10, 0, 0]}}],
   "object": {"class": "Mesh", "mesh": {"vertices": [[-5, -20, 0], [0, -20, 0], [0, 20, 0], [-5, 20, 0]],
                                        "faces": [[0, 1, 2], [0, 2, 3]]}}},
  {"name": "sun", "object": {"class": "DirectLight", "params": {"multiplier": 3.14159265}}},
  {"name": "cam", "transform": {"translate": [4, 0, 10]},
   "object": {"class": "Camera", "params": {"ortho": true, "orthoWidth": 24}}}],
 "render": {"camera": "cam", "motionBlur": {"on": true, "duration": 1, "centre": 0.5}}}
JSON
expect "$kova" host run "$tmp/blur.json" --render "$tmp/blur.pfm" --size 24x4 --spp 64 --threads 2
python3 - "$tmp/blur.pfm" <<'PY' || fail "the motion-blurred quad does not cover the analytic ramp"
import struct, sys
data = open(sys.argv[1], "rb").read()
head = data.split(b"\n", 3)
w, h = map(int, head[1].split())
pixels = struct.unpack("<%df" % (w * h * 3), head[3][: w * h * 12])
def coverage(x):
    return max(0.0, min(1.0, (x + 5) / 10) - max(0.0, x / 10))
for y in range(h):
    row = [pixels[3 * (y * w + x)] for x in range(w)]
    for x, got in enumerate(row):
        want = sum(coverage(-8 + x + (k + 0.5) / 100) for k in range(100)) / 100
        assert abs(got - want) < 0.1, (x, y, got, want)
    assert abs(sum(row) - 5) < 0.1, (y, sum(row))
PY
# Published functions called from the scene file, as script lines call them; the listener's
# lines after each call.
expect "$kova" host run "$root/examples/host/script_calls.json" --nodes
expect_text out "$(cat <<'OUT'
call box.fixture.getWidth -> 2.5
call box.fixture.setWidth -> true
call box.fixture.getWidth -> 4
call box.fixture.offset -> (5,2,3)
call box.fixture.first -> 7
call box.fixture.first: status 0
listener "Argument index out of bounds, passed into a MaxSDK::Array::operator[]"
call box.fixture.fail: status 0
listener "fixture: failed on purpose"
time 0 (0 ticks, 160 ticks per frame)
renderer KovaRenderer (0x73BAB286,0x77F8FD0C)
node "box" handle 1 parent - class FixtureBox (0x4B564601,0x00000001)
  tm [1 0 0] [0 1 0] [0 0 1] [0 0 0]
  flags frozen 0 selected 0 hidden 0 renderable 1 wire 0,0,0
  visibility 1
OUT
)"
expect "$kova" module interfaces hostfixture
expect_text out "$(cat <<'OUT'
class 0 FixtureBox
interface (0x4B56FB01,0x00000001) "fixture" flags 0x2 functions 5 properties 0
  function 0 "getWidth" result 0 params
  function 1 "setWidth" result 46 params "value":0
  function 2 "offset" result 8195 params "point":4099
  function 3 "fail" result 46 params
  function 4 "first" result 1 params "value":1
class 1 FixtureMarker
class 2 FixtureParticles
class 3 FixtureGpuBox
class 4 FixtureMtl
interface (0x5537445B,0x70A97E02) "IMtlRender_Compability_MtlBase" flags 0x0 functions 0 properties 0
class 5 ContextEcho
OUT
)"
callScene() {
    printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}], "actions": [{"do": "call", "node": "box", %s}]}' "$head" "$1" >"$tmp/call.json"
}
for bad in '"interface": "kvg", "function": "x"|action 0 (call): no interface "kvg" on "box"' \
           '"interface": "fixture", "function": "nope"|no function "nope" in "fixture"' \
           '"interface": "fixture", "function": "offset", "args": ["a"]|argument "point": expected a point, not a text' \
           '"interface": "fixture", "function": "first", "args": [1, 2]|2 arguments given, "first" takes 1' \
           '"interface": "fixture", "function": "first", "args": [true]|"args": expected numbers'; do
    callScene "${bad%%|*}"
    expect_fail "$kova" host run "$tmp/call.json"
    grep -qF -- "${bad#*|}" <<<"$err" || fail "for ${bad%%|*}: no '${bad#*|}' on stderr: $err"
done

# A transient table holds what is set while the scene runs and is left out of the save.
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}], "actions": [{"do": "set", "node": "box", "param": "scratch", "value": 20, "tab": 1}]}' "$head" >"$tmp/transient.json"
expect "$kova" host run "$tmp/transient.json" --params --save "$tmp/transient.kvhs"
expect_line out '    param "scratch" id 22 table:float [0, 20, 0] valid forever'
expect "$kova" host run --load "$tmp/transient.kvhs" --params
expect_line out '    param "scratch" id 22 table:float [0, 0, 0] valid forever'

# A texture-map parameter names a map of the file; the saved scene keeps the reference.
printf '{%s, "modules": ["hostfixture"], "maps": [{"name": "checks", "class": "Checker"}], "nodes": [{"name": "box", "object": {"class": "FixtureBox", "params": {"map": "checks"}}}]}' "$head" >"$tmp/map.json"
expect "$kova" host run "$tmp/map.json" --params --save "$tmp/map.kvhs"
expect_line out '    param "map" id 20 texmap "checks" valid forever'
expect_line out '    param "tint" id 21 point3 (1,0.5,0.25) valid forever'
expect "$kova" host run --load "$tmp/map.kvhs" --params
expect_match out '^    param "map" id 20 texmap "'
refuse "{$head, \"modules\": [\"hostfixture\"], \"nodes\": [{\"name\": \"b\", \"object\": {\"class\": \"FixtureBox\", \"params\": {\"map\": \"nope\"}}}]}" '"map": no map "nope"'

# The fixture's message box answered from the file, its text in the dialog listing; the
# display units in the rollout's static text; instances share the box's object.
expect "$kova" host run "$root/examples/host/scene_services.json" --nodes --params --controls --dialogs
expect_line out 'modal "Fixture" result 6'
expect_line out '  text "Fixture question?"'
expect_line out '    param "answer" id 24 int 6 valid forever'
expect_line out '  control 1901 static at 2,72 100x8 enabled 1 text "Width: 1'"'"'6\""'
expect_line out 'node "copy" handle 2 parent - class FixtureBox (0x4B564601,0x00000001)'
expect_line out '  flags frozen 0 selected 0 hidden 1 renderable 1 wire 0,0,0'
expect_line out '  flags frozen 0 selected 1 hidden 0 renderable 1 wire 0,0,0'
expect_count out '^  appdata ' 3
# The XRef scene's node hangs from the XRef tree's root, not from the node holding it.
expect_line out 'node "prop" handle 5 parent - class FixtureBox (0x4B564601,0x00000001)'
# Escape without an answer; an answer naming no button of the message box fails its action.
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}], "actions": [{"do": "edit", "node": "box"}, {"do": "click", "node": "box", "control": 1900}, {"do": "click", "node": "box", "control": 1900}]}' "$head" >"$tmp/modal.json"
expect "$kova" host run "$tmp/modal.json" --dialogs
expect_count out '^modal "Fixture" result 7$' 2
expect_line out '  buttons yesno'
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}], "actions": [{"do": "edit", "node": "box"}, {"do": "modal", "press": 99}, {"do": "click", "node": "box", "control": 1900}]}' "$head" >"$tmp/modal.json"
expect_fail -s 1 "$kova" host run "$tmp/modal.json" --dialogs
expect_line err 'kova host: '"$tmp"'/modal.json: action 1 (modal): "press": the message box "Fixture" has no button 99'
refuse "{$head, \"actions\": [{\"do\": \"modal\"}]}" 'action 0 (modal): expected "press" or "escape"'

# The tint's swatch follows its check box; a pick sets the point, a set refreshes the swatch;
# the map button shows the map's name.
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox", "params": {"useTint": false}}}], "actions": [{"do": "edit", "node": "box"}]}' "$head" >"$tmp/tint.json"
expect "$kova" host run "$tmp/tint.json" --controls
expect_line out '  control 1902 colorswatch at 2,84 30x10 enabled 0 color 1,0.5,0.25 param "tint"'
expect_line out '  control 1904 button at 2,96 60x12 enabled 1 text "None" param "map"'
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox", "params": {"useTint": false}}}], "actions": [{"do": "edit", "node": "box"}, {"do": "check", "node": "box", "control": 1903}, {"do": "color", "node": "box", "control": 1902, "rgb": [0, 1, 0]}]}' "$head" >"$tmp/tint2.json"
expect "$kova" host run "$tmp/tint2.json" --controls --params
expect_line out '  control 1902 colorswatch at 2,84 30x10 enabled 1 color 0,1,0 param "tint"'
expect_line out '    param "tint" id 21 point3 (0,1,0) valid forever'
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}}], "actions": [{"do": "edit", "node": "box"}, {"do": "set", "node": "box", "param": "tint", "value": [0, 0, 1]}]}' "$head" >"$tmp/tint3.json"
expect "$kova" host run "$tmp/tint3.json" --controls
expect_line out '  control 1902 colorswatch at 2,84 30x10 enabled 1 color 0,0,1 param "tint"'

# Application data on an object survives a save and a load.
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "box", "object": {"class": "FixtureBox"}, "appData": [{"classId": ["0x4B56AD01", 2], "superClass": 16, "subId": 3, "hex": "00ff10"}]}]}' "$head" >"$tmp/appdata.json"
expect "$kova" host run "$tmp/appdata.json" --params --save "$tmp/appdata.kvhs"
expect_line out '  appdata (0x4B56AD01,0x00000002) super 0x10 sub 3 bytes 3 "00ff10"'
expect "$kova" host run --load "$tmp/appdata.kvhs" --params
expect_line out '  appdata (0x4B56AD01,0x00000002) super 0x10 sub 3 bytes 3 "00ff10"'

# The particle reader over two fixture systems of 3 and 5 particles at frame 30 (1 s).
expect "$kova" host run "$root/examples/host/particles.json" --particles 2
expect_text out "$(cat <<'OUT'
call line.particles.updateParticles -> none
call line.particles.numParticles -> 3
call line.particles.getParticlePosition -> (3,0,0)
call line.particles.getParticleLifeSpan -> 2147483647
particles "line" count 3 generated 3
  particle 0 position (1,0,0) speed (0.0333333,0,0) age 0 born 100
  particle 1 position (2,0,0) speed (0.0333333,0,0) age 2400 born 101
  pfsystem no group no actions no
  object 0x10D0 yes
  threads agree
particles "moved" count 5 generated 5
  particle 0 position (1,10,0) speed (0.0333333,0,0) age 0 born 100
  particle 1 position (3,10,0) speed (0.0333333,0,0) age 2400 born 101
  pfsystem no group no actions no
  object 0x10D0 yes
  threads agree
OUT
)"
expect "$kova" host run "$root/examples/host/particles.json" --particles
expect_count out '^  particle ' 8
printf '{%s, "modules": ["hostfixture"], "nodes": [{"name": "p", "object": {"class": "FixtureParticles", "params": {"count": -3}}}]}' "$head" >"$tmp/negative.json"
expect "$kova" host run "$tmp/negative.json" --particles
expect_line out 'particles "p" count 0 generated 0'
expect_match err 'node "p": the particle object answers -3 particles; listed as 0'
for n in -1 1000001; do
    expect_fail "$kova" host run "$root/examples/host/particles.json" --particles "$n"
    expect_match err "expects a count from 0 to 1000000"
done
# A GPU item: the textured box drawn through the device, its calls in order, the effect and
# volume found beside the scene file; a volume of the wrong length is reported naming the node.
expect "$kova" host run "$root/examples/host/gpu_box.json" --viewport "$tmp/gpu.png" --record --gpu-record
expect_line out 'custom item "preview" group 3 primitives 12'
expect_line out "gpu effect valid 1 passes 1"
expect_line out "gpu texture 3d 4x4x4 format 23 valid 1"
expect_line out 'gpu param "alpha" float 0.6'
expect_line out 'gpu param "boxToTexture" matrix [0.5 0 0 0] [0 0.5 0 0] [0 0 0.5 0] [0 0 0 1]'
expect_line out "gpu state depth 1 1 3 blend 1 10 8 0 14 8 0 cull 1"
expect_line out "gpu draw triangles 12"
[ -s "$tmp/gpu.png" ] || { echo "no GPU picture" >&2; exit 1; }
mkdir -p "$tmp/g/gpu"
cp "$root/examples/host/gpu/volume.fx" "$tmp/g/gpu/"
head -c 100 "$root/examples/host/gpu/gradient.raw" >"$tmp/g/gpu/gradient.raw"
sed 's/"version": 1,/"version": 1, "featureLevel": 30,/' "$root/examples/host/gpu_box.json" >"$tmp/g/short.json"
expect "$kova" host run "$tmp/g/short.json" --gpu-record
expect_match err '^FixtureGpuBox "preview": the volume "gpu/gradient.raw" is not 512 bytes'
expect_count out '^gpu draw ' 0
sed 's/"version": 1,/"version": 1, "featureLevel": "high",/' "$root/examples/host/gpu_box.json" >"$tmp/g/bad.json"
expect_fail "$kova" host run "$tmp/g/bad.json"
expect_match err '"featureLevel"'

# An extended view: its window as a PNG; a view the scene does not make, or a wrong output, is
# an error; a name no module registered fails the scene naming it.
expect "$kova" host run "$root/examples/host/extended_view.json" --extended-view "Fixture View=$tmp/ext.png"
[ -s "$tmp/ext.png" ] || { echo "no extended-view picture" >&2; exit 1; }
expect_fail "$kova" host run "$root/examples/host/extended_view.json" --extended-view "Other=$tmp/o.png"
expect_match err 'the scene has no extended view "Other"'
expect_fail "$kova" host run "$root/examples/host/extended_view.json" --extended-view "Fixture View"
expect_match err 'expects NAME=OUT.png'
sed 's/"Fixture View"/"Elsewhere"/' "$root/examples/host/extended_view.json" >"$tmp/elsewhere.json"
expect_fail "$kova" host run "$tmp/elsewhere.json"
expect_match err 'extended view "Elsewhere": no view window of this name is registered'

for args in "" "run" "run a.json --time soon" "run a.json b.json" "walk x.json" "run a.json --trace x"; do
    # shellcheck disable=SC2086
    expect_fail "$kova" host $args
done
echo "host: ok"
