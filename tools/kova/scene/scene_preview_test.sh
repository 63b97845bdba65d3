#!/usr/bin/env bash
# kova scene preview: the listing of the bundled preview example (units, range, a nested
# object's full name, the shared geometry, a rayserver instancer's contained objects, a scene
# path, an asset, a dropped node's message), the cache's counts with --repeat, a nested file
# that points back at its parent, and a missing file (exit 1).
source "$(dirname "$0")/../common/test_lib.sh"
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

# At a time: totals, a node's world box, a mesh reduced by the face budget, an instancer's
# records with their ids, and the wireframe picture.
expect "$kova" scene preview main.kvscene --time 1 --max-faces 100 --records --png "$tmp/top.png"
expect_line out "time 1 key 10000"
expect_line out "totals meshes 19 triangles 344"
expect_line out "bounds crate_b visible 1 box 1.5 -0.5 0 2.5 0.5 1"
expect_line out "bounds terrain visible 1 box -9 3 0 -3 9 0.2"
expect_line out "mesh terrain_mesh data 257 points 81 faces 37 strands 0 strandpoints 0 radii 0 box -3 -3 0 3 3 0.2"
# The proxy file: its preview voxel's 8 triangles and both hair voxels' strands.
expect_line out "mesh rock_file data 67 points 6 faces 8 strands 6 strandpoints 24 radii 0 box -1 -1 0 1 1 1.5"
expect_line out "bounds mover visible 1 box -4.5 -0.5 -0.5 -3.5 0.5 0.5"
expect_line out "instances keyed records 2 box 7.5 1.5 0 8.5 4.5 1"
expect_line out "mesh crate_mesh data 257 points 8 faces 12 strands 0 strandpoints 0 radii 0 box -0.5 -0.5 -0.5 0.5 0.5 0.5"
expect_line out "instances crowd records 6 box -3.15 -5.15 -0.15 4.15 -4.85 0.15"
expect_line out "record crowd 2 object person_a id 2 material none offset 0 -5 0"
expect_line out "record crowd 5 object person_b id 4 material none offset 4 -5 0"
expect_line out "light dome_light sizes 100 150"
expect_match out "^wrote $tmp/top.png ([0-9]* edges)\$"
[ "$(head -c 8 "$tmp/top.png" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || fail "not a PNG"
expect "$kova" scene preview main.kvscene --time 0 --arrays ground_plane
expect_line out "point 1 10 10 0"
expect_line out "face 1 0 2 3"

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
