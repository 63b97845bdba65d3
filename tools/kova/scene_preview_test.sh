#!/usr/bin/env bash
# kova scene preview: the listing of the bundled preview example (units, range, a nested
# object's full name, the shared geometry, a rayserver instancer's contained objects, a scene
# path, an asset, a dropped node's message), the cache's counts with --repeat, a nested file
# that points back at its parent, and a missing file (exit 1).
source "$(dirname "$0")/test_lib.sh"
kova=$1
cd "$2/examples/scene/preview"
unset KOVA_SCENE_BASE_PATH KOVA_ASSETS_PATH

expect "$kova" scene preview main.kvscene
expect_line out "scene main.kvscene parsers 3"
expect_line out "units up Z meters 0.01 photometric 0.002 seconds 1 frames 24"
expect_line out "range 1 49 fps 24"
expect_line out "object prop_box class KvsceneObjectNode full /prop_ref/prop_box geometry prop_mesh"
expect_line out "object crate_a class KvsceneObjectNode full crate_a geometry crate_mesh"
expect_line out "object crate_b class KvsceneObjectNode full crate_b geometry crate_mesh"
expect_line out "object sun class KvsceneObjectLightSun full sun"
expect_line out "geometry crowd class KvsceneRayserverInstancer data 128 contained person_a,person_b"
expect_line out "geometry rows class KvsceneObjectInstancer data 32"
expect_line out "material crate_multi class KvsceneObjectMtlMulti submaterials red,blue,Material_3"
expect_line out "scenepath props/crates objects crate_a,crate_b"
expect_line out "materialpath materials/paint materials red,blue"
expect_line out "asset Crates type 0 plugins crate_a,crate_b definitions 2 parameters crate_a.transform"
expect_line out 'log message KovaScene: Preview for Node "lamp" is not supported [LightOmni].'
expect_line out 'log message KovaScene: Preview for Node "nothing" is not supported [UNKNOWN].'
expect_line out "log summary    0 (Warning) : Missing object property : ref red::missing"
expect_line out "cache requests 1 loads 1"
# Skipped light types and disabled lights make nothing.
for name in ambient_light omni_max_light maya_direct_light mesh_light disabled_light lamp; do
    if printf '%s\n' "$out" | grep -q "^object $name "; then
        fail "$name has a preview object"
    fi
done
# Lines of one kind are sorted by name.
printf '%s\n' "$out" | grep '^object ' >"$tmp/objects"
sort -c "$tmp/objects" || fail "object lines are not sorted"

expect "$kova" scene preview --repeat 3 main.kvscene
expect_line out "cache requests 3 loads 1"

printf 'Node a { geometry = m; }\nGeomStaticMesh m {}\nKovaScene back { filepath = "%s"; }\n' \
    "$tmp/top.kvscene" >"$tmp/top.kvscene"
expect "$kova" scene preview "$tmp/top.kvscene"
expect_line out "log message KovaScene: Resolved nested *.kvscene file \"$tmp/top.kvscene\" is pointing to the parent file!"

expect_fail -s 1 "$kova" scene preview "$tmp/missing.kvscene"
expect_line err "kova scene preview: KovaScene: Error reading file \"$tmp/missing.kvscene\"!"
expect_line err "kova scene preview: no preview for $tmp/missing.kvscene"
printf 'Node a { p = 1; }\n' >"$tmp/plain.kvscene"
expect "$kova" scene preview "$tmp/plain.kvscene"
expect_line out "log message KovaScene: Preview for Node \"a\" is not supported [UNKNOWN]."

expect_fail -s 2 "$kova" scene preview
expect_fail -s 2 "$kova" scene preview --repeat 0 main.kvscene
expect_fail -s 2 "$kova" scene preview --preview-mode 3 main.kvscene
expect "$kova" scene preview --help
expect_match out "^usage: kova scene preview"
