#!/usr/bin/env bash
# kova mesh info on Alembic archives: the sources with their ids, the time range and sets of a
# public file and of the written example, one source's channels, the preview picture, two
# files as one layered archive, and the opening's messages.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
data=$2/platform/alembic/testdata

expect "$kova" mesh info "$data/cube.abc"
expect_text out "alembic: 1 file
voxels: 2
  voxel 0: mesh /cube1/cube1Shape, object 1, material 0, flags 0x00000001
  voxel 1: preview -, object -1, material -1, flags 0x00000002
time range: 0 2
frames: 49
box: (-1.04166663, -1.04166663, -1.04166663)-(1.04166663, 1.04166663, 1.04166663)
names 0: 0
names 1: 0
names 2: 1
  0: cube1Shape"

expect "$kova" alembic gen all "$tmp/all.abc"
expect "$kova" mesh info "$tmp/all.abc" --voxel 0:2
expect_line out "  voxel 2: hair /hair, object 7, material 7, flags 0x00000004"
expect_match out "^  channel 14: related 15, flags 0x00000401, element size 12, count 20"
expect_match out "^  channel 15: related 0, flags 0x00001400, element size 4, count 4"
expect "$kova" mesh info "$tmp/all.abc" --png "$tmp/preview.png"
expect_line out "wrote $tmp/preview.png"
expect_png "$tmp/preview.png" 512 512

# Layered: the second file's objects join the first's.
expect "$kova" alembic gen points "$tmp/points.abc"
expect "$kova" mesh info "$data/cube.abc" "$tmp/points.abc"
expect_line out "alembic: 2 files"
expect_line out "voxels: 3"

expect_fail "$kova" mesh info "$data/layerObjA.abc"
expect_match err "File \"$data/layerObjA.abc\" is empty!"
expect_fail "$kova" mesh info "$tmp/missing.abc"
expect_match err "File \"$tmp/missing.abc\" is empty!"

# The written example as the mesh-file proxy of a scene that a KovaScene object loads: the
# host's viewport draws its preview (meshes shaded, hair as line segments).
"$kova" alembic gen all "$tmp/all.abc" >/dev/null
cat >"$tmp/alembic.kvscene" <<'SCENE'
GeomMeshFile alembic_file {
  file = "all.abc";
}
Node alembic {
  transform = Transform(Matrix(Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)), Vector(0, 0, 0));
  geometry = alembic_file;
}
SCENE
cat >"$tmp/alembic.json" <<'HOST'
{"format": "kova-host-scene", "version": 1, "modules": ["kovascene2020"],
 "views": [{"name": "perspective", "projection": "perspective", "eye": [8, -12, 8],
            "target": [0, 0, 0], "fov": 55, "size": [320, 240]}],
 "nodes": [{"name": "alembic", "object": {"class": "KovaScene",
            "params": {"scenefilePath": "alembic.kvscene"}}}]}
HOST
expect "$kova" host run "$tmp/alembic.json" --viewport "$tmp/alembic.png"
expect_png "$tmp/alembic.png" 320 240
expect "$kova" host run "$tmp/alembic.json" --record
expect_line out 'draw node "alembic" limits 0x2'
expect_match out '^  segment \[0 0 0\] \[0 0.4 0\]$'
