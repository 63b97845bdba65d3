#!/usr/bin/env bash
# The kovascene2020 module through the host: its class as the host lists it, a new object's
# block, the assets it reports (a frame pattern never, the override file always), a clone, a save
# and load of a set block, and values outside the block's ranges refused with the host's message.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$root/tools/kova/common/test_lib.sh"

expect "$kova" module classes kovascene2020
expect_line out "version 0x55F03700"
expect_line out "classes 1"
expect_line out "entry LibInitialize no"
expect_match out '^description KovaScene'
expect_line out 'class 0 KovaScene internal KovaScene super 0x10 id (0x0A4746AE,0x53C62A88) category "Kova" public 1'

# A new object: the defaults, in declaration order (drawLights before drawHair).
cat >"$tmp/new.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "nodes": [{"name": "n", "object": {"class": "KovaScene"}}]}
JSON
expect "$kova" host run "$tmp/new.json" --params
expected='node "n"
  block "KovaSceneParams" id 0
    param "enabled" id 0 bool 1 valid forever
    param "scenefilePath" id 1 filename "" asset invalid valid forever
    param "flipAxis" id 2 int 1 valid forever
    param "addLights" id 3 bool 1 valid forever
    param "useAnimOverrides" id 4 bool 0 valid forever
    param "animType" id 5 int 0 valid forever
    param "animSpeed" id 6 float 1 valid forever
    param "animOffset" id 7 float 0 valid forever
    param "animStart" id 8 int 1 valid forever
    param "animLength" id 9 int 100 valid forever
    param "useSceneOverrides" id 10 bool 0 valid forever
    param "overrideFilePath" id 11 filename "" asset invalid valid forever
    param "overrideSnippet" id 12 string "" valid forever
    param "drawLights" id 14 bool 1 valid forever
    param "drawHair" id 13 bool 1 valid forever
    param "loadMode" id 15 int 0 valid forever'
[ "$out" = "$expected" ] || { _show_last; fail "the defaults differ"; }

# Assets: both flag sets report the override file; the frame pattern is never reported.
expect "$kova" host run "$root/examples/host/kovascene.json" --assets
expect_line out 'assets accessor: node "studio" type 7 "studio.kvscene"'
expect_line out 'assets input: node "studio" type 7 "meshes.kvscene"'
if grep -q 'shot_####' <<<"$out"; then
    _show_last
    fail "a frame pattern was reported as an asset"
fi
cat >"$tmp/pattern.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "nodes": [{"name": "p", "object": {"class": "KovaScene",
   "params": {"scenefilePath": "s_<frame04>.kvscene", "overrideFilePath": "o.kvscene"}}}]}
JSON
expect "$kova" host run "$tmp/pattern.json" --assets
expected='assets accessor: node "p" type 7 "o.kvscene"
assets input: node "p" type 7 "o.kvscene"'
[ "$out" = "$expected" ] || { _show_last; fail "the pattern scene's assets differ"; }

# A clone has the same values in a block of its own.
expect "$kova" host run "$root/examples/host/kovascene.json" --params
expect_line out 'node "studio copy"'
expect_line out '    param "enabled" id 0 bool 0 valid forever'
[ "$(grep -c 'param "overrideSnippet" id 12 string "say \\"hi\\""' <<<"$out")" = 2 ] ||
    { _show_last; fail "the clone did not copy the snippet"; }

# A saved scene loads with every parameter as it was set, drawHair (13) and drawLights (14) too,
# and saves the same bytes again.
cat >"$tmp/set.json" <<'JSON'
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "nodes": [{"name": "s", "object": {"class": "KovaScene",
   "params": {"enabled": false, "flipAxis": 2, "animType": 3, "animSpeed": 2.5, "animStart": 7,
              "overrideSnippet": "Node x {}", "drawHair": false, "drawLights": false,
              "loadMode": 2}}}]}
JSON
expect "$kova" host run "$tmp/set.json" --save "$tmp/set.kvhost" --params
saved=$out
expect_line out '    param "enabled" id 0 bool 0 valid forever'
expect_line out '    param "animSpeed" id 6 float 2.5 valid forever'
expect_line out '    param "overrideSnippet" id 12 string "Node x {}" valid forever'
expect_line out '    param "drawLights" id 14 bool 0 valid forever'
expect_line out '    param "drawHair" id 13 bool 0 valid forever'
expect_line out '    param "loadMode" id 15 int 2 valid forever'
expect "$kova" host run --load "$tmp/set.kvhost" --save "$tmp/again.kvhost" --params
expect_text out "$saved"
cmp -s "$tmp/set.kvhost" "$tmp/again.kvhost" || fail "a loaded KovaScene saves other bytes"

# Values outside the ranges.
for bad in '"flipAxis": 4' '"animType": 5' '"loadMode": 3'; do
    cat >"$tmp/bad.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "nodes": [{"name": "b", "object": {"class": "KovaScene", "params": {$bad}}}]}
JSON
    expect_fail "$kova" host run "$tmp/bad.json" --params
    expect_match err '^kova host: '
done

# The host mesh: a Y-up scene's triangle converted by flipAxis 1 (auto), kept by 0.
cat >"$tmp/yup.kvscene" <<'SCENE'
SettingsUnitsInfo units {
  scene_upDir = Vector(0, 1, 0);
}
GeomStaticMesh tri {
  vertices = ListVector(Vector(1, 2, 3), Vector(0, 0, 0), Vector(1, 0, 0), Vector(5, 5, 5));
  faces = ListInt(0, 1, 2, 0, 1, 99, 1, 2);
}
Node n {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  geometry = tri;
}
SCENE
for flip in 0 1; do
    cat >"$tmp/mesh$flip.json" <<JSON
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "nodes": [{"name": "m", "object": {"class": "KovaScene",
   "params": {"scenefilePath": "yup.kvscene", "flipAxis": $flip}}}]}
JSON
done
expect "$kova" host run "$tmp/mesh0.json" --mesh
expected='mesh "m" vertices 4 faces 1 box 0 0 0 5 5 5
  v 1 2 3
  v 0 0 0
  v 1 0 0
  v 5 5 5
  f 0 1 2'
[ "$out" = "$expected" ] || { _show_last; fail "the unconverted mesh differs"; }
expect "$kova" host run "$tmp/mesh1.json" --mesh
expect_line out 'mesh "m" vertices 4 faces 1 box 0 -5 0 5 0 5'
expect_line out '  v 1 -3 2'
# No file: an empty mesh.
expect "$kova" host run "$tmp/new.json" --mesh
expect_line out 'mesh "n" vertices 0 faces 0 box empty'
