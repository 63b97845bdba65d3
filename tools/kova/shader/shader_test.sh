#!/usr/bin/env bash
# kova shader layout: the key and run-time block of a tweak list, the static slot block, and
# malformed lists refused with exit 1 naming the entry.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2

# Float, Color, Texture at 0, 1, 2: ids 0 ... 5 and controls 1,0 / 2 / 3 / 4 / 5.
cat >"$tmp/three.json" <<'JSON'
[{"name": "f", "type": "Float", "value": 0.5, "min": 0, "max": 2, "sensitivity": 0.1},
 {"name": "c", "type": "Color", "value": [1, 0.5, 0.25]},
 {"name": "t", "type": "Texture"}]
JSON
expect "$kova" shader layout "$tmp/three.json"
# FNV-1 of the UTF-16 "/QS" and of the bytes 0, 2, 12, 14.
expect_line out 'key 0x8b9ad70d0bbb52ee'
expect_line out 'block "KovaOSLTex tweaks"'
expect_line out 'param 0 "f" type 0 flags 1 default 0.5 range 0 2 ui 0 edit 1 ids 1,0 scale 0.100000001'
expect_line out 'param 1 "f_tex" type 15 flags 0 subtex 0 ui 8 ids 2'
expect_line out 'param 2 "c" type 2 flags 1 default 1,0.5,0.25 ui 4 ids 3'
expect_line out 'param 3 "c_tex" type 15 flags 0 subtex 1 ui 8 ids 4'
expect_line out 'param 4 "t" type 15 flags 0 subtex 2 ui 8 ids 5'
expect_line out 'param 5 "t_tex" type 15 flags 0'
expect_count out '^param ' 6

expect "$kova" shader layout "$tmp/three.json" --class tex --identity /s/a.osl
expect_line out 'block "KovaOSLMtl tweaks"'
expect_count out '^key 0x8b9ad70d' 1

expect "$kova" shader layout "$root/examples/shader/tweaks.json"
expect_line out 'param 8 "offset" type 2048 flags 1 table 3 default 0 range -1e+09 1e+09 ui 0 edit 1 ids 13,12,11,10,9,8 scale -1'
expect_line out 'param 7 "mode_tex" type 15 flags 0'
expect_line out 'param 12 "space" type 8 flags 0 default "" ui 5 ids 17'
expect_line out 'param 6 "mode" type 1 flags 1 default 1 range 0 2 ui 0 edit 0 ids 7,6 scale -1'

expect "$kova" shader layout --static mtl
expect_line out 'block "KovaOSLMtl tweaks"'
expect_count out '^param ' 216
expect_line out 'param 731 "" type 2049 flags 0 table 4 default 0 range 0 1 ui 0 edit 0 ids 2151,2155,2152,2156,2153,2157,2154,2158 scale -1'
expect_line out 'param 738 "" type 8 flags 0 default "" ui 5 ids 2179'

echo '[{"name": "a", "type": "Float"}, {"name": "b", "type": "Vector"}]' >"$tmp/unknown.json"
expect_fail -s 1 "$kova" shader layout "$tmp/unknown.json"
expect_line err "kova shader: \"$tmp/unknown.json\": entry 1 \"b\": unknown type \"Vector\""
echo '[{"name": "a", "type": "Float", "value": "high"}]' >"$tmp/kind.json"
expect_fail -s 1 "$kova" shader layout "$tmp/kind.json"
expect_line err "kova shader: \"$tmp/kind.json\": entry 0 \"a\": \"value\" is not a number"
echo '[{"name": "c", "type": "Color", "presets": [["red", 1]]}]' >"$tmp/presets.json"
expect_fail -s 1 "$kova" shader layout "$tmp/presets.json"
expect_line err "kova shader: \"$tmp/presets.json\": entry 0 \"c\": a Color tweak has no presets"
echo '[{"name": ' >"$tmp/broken.json"
expect_fail -s 1 "$kova" shader layout "$tmp/broken.json"
