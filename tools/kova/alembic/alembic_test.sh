#!/usr/bin/env bash
# kova alembic: the tree, digests, archive facts and properties of public sample archives; the
# reasons given for files that are not Ogawa archives; a missing object.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
data=$2/platform/alembic/testdata
cube=$data/cube.abc

expect "$kova" alembic ls "$cube"
expect_text out "/ -
/cube1 AbcGeom_Xform_v3
/cube1/cube1Shape AbcGeom_PolyMesh_v1"
expect "$kova" alembic ls --digests "$cube" /cube1
expect_text out "/cube1 AbcGeom_Xform_v3 257c0c014b0202006efedabf5fe858b2
/cube1/cube1Shape AbcGeom_PolyMesh_v1 ee9c9ff3a5c7e6c23bc09a221661f162"

expect "$kova" alembic info "$cube"
expect_text out "archive: ogawa
library version: 10801
time samplings: 2
ts 0: uniform time per cycle 1 times 0 (max samples 1)
ts 1: cyclic time per cycle 3 times 1 2 3 (max samples 3)
objects: 3"

expect "$kova" alembic dump "$cube" /cube1/cube1Shape
expect_text out "/cube1/cube1Shape AbcGeom_PolyMesh_v1
.geom compound
.geom/.faceCounts array int32[1] samples=1 ts=0 n=6
.geom/.faceIndices array int32[1] samples=1 ts=0 n=24
.geom/P array float32[3] samples=1 ts=0 n=8
.geom/.selfBnds scalar float64[6] samples=1 ts=0"
expect "$kova" alembic dump --values "$cube" /cube1
expect_text out "/cube1 AbcGeom_Xform_v3
.xform compound
.xform/.inherits scalar bool[1] samples=3 ts=0
    true
.xform/.ops scalar uint8[1] samples=3 ts=0
    48
.xform/.vals scalar float64[16] samples=3 ts=1
    1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1"
expect "$kova" alembic dump --values "$data/curves1.abc" /really_long_curves_name
expect_line out ".geom/width array float32[1] samples=5 ts=0 n=12"

printf '\211HDF\r\n\032\nrest' > "$tmp/h5.abc"
expect_fail -s 1 "$kova" alembic dump "$tmp/h5.abc"
expect_text err "kova alembic dump: $tmp/h5.abc: HDF5 archives are not supported"
printf 'hello' > "$tmp/text.abc"
expect_fail -s 1 "$kova" alembic ls "$tmp/text.abc"
expect_text err "kova alembic ls: $tmp/text.abc: not an Alembic archive"
expect_fail -s 1 "$kova" alembic info "$data/hostile/badver.abc"
expect_match err "^kova alembic info: .*badver.abc: "
expect_fail -s 1 "$kova" alembic dump "$cube" /nope
expect_text err "kova alembic dump: $cube: no object /nope"

# Generated archives: written, read back, and checked by the independent Python reader.
for preset in cube-anim subd-creases hair points instances all; do
    expect "$kova" alembic gen "$preset" "$tmp/$preset.abc"
    expect_text out "$tmp/$preset.abc: $preset"
done
expect_fail -s 2 "$kova" alembic gen fur "$tmp/fur.abc"
expect_match err 'no preset "fur"'
expect "$kova" alembic gen all "$tmp/again.abc"
cmp -s "$tmp/all.abc" "$tmp/again.abc" || fail "the same preset gave other bytes"
expect "$kova" alembic ls "$tmp/instances.abc"
expect_text out "/ -
/left AbcGeom_Xform_v3
/left/mesh AbcGeom_PolyMesh_v1
/right AbcGeom_Xform_v3
/right/mesh AbcGeom_PolyMesh_v1
/left_again - -> /left
/left_again/mesh AbcGeom_PolyMesh_v1"
expect "$kova" alembic info "$tmp/cube-anim.abc"
expect_line out "ts 1: uniform time per cycle 0.041666666666666664 times 0.041666666666666664 (max samples 24)"
if command -v python3 >/dev/null; then
    expect python3 "$2/platform/alembic/testdata/read_ogawa.py" "$tmp/all.abc"
    expect_match out '^  .xform/.vals scalar float64\[4\] samples=24 first=1 last=23 ts=1 stored=24'
    expect_match out '^  .geom/.pointIds array uint64\[1\] samples=4 first=1 last=3 ts=1 stored=8 n=5'
    expect_match out '^  .geom/width array float32\[1\] samples=1 .* n=20 \[geoScope=vtx\]'
    expect_match out '^/dressed/mesh/top_faces \[schema=AbcGeom_FaceSet_v1;'
    expect_match out '^  .geom/uv compound \[geoScope=fvr;isGeomParam=true;podName=float32_t;podExtent=2;interpretation=vector\]'
fi

# Layered: the public pair, A first.
expect "$kova" alembic ls "$data/layerObjA.abc" "$data/layerObjB.abc"
expect_text out "/ -
/A -
/A/A -
/A/A/B -
/A/B -
/B -
/B/C -"
expect "$kova" alembic info "$data/layerObjA.abc" "$data/layerObjB.abc"
expect_line out "archive: layered"

# World transforms: the public cube scales 2x at t=1 and 4x at t=2 on its cyclic sampling;
# halfway the samples blend.
expect "$kova" alembic xform "$cube" /cube1/cube1Shape --time 1.5
expect_text out "3 0 0
0 3 0
0 0 3
0 0 0
/cube1 inherits: yes (blended)"
expect "$kova" alembic xform "$cube" /cube1 --time 2
expect_line out "4 0 0"
expect "$kova" alembic xform "$data/layerObjA.abc" /B/A
expect_text out "1 0 0
0 1 0
0 0 1
0 0 0"
expect_fail "$kova" alembic xform "$cube" /cube1/nothing
expect_match err "no object /cube1/nothing"
expect_fail -s 2 "$kova" alembic xform "$cube" cube1

# Sample selection on the written animated cube (samples every 1/24 s from 1/24): 0.06 s lies
# 0.44 of the way from sample 0 to 1.
expect "$kova" alembic gen cube-anim "$tmp/cube-anim.abc"
expect "$kova" alembic select "$tmp/cube-anim.abc" /cube_xform .xform/.vals --time 0.06 --interpolate
expect_text out "first: 0
second: 1
weight: 0.44"
expect "$kova" alembic select "$tmp/cube-anim.abc" /cube_xform .xform/.vals --time 0.06
expect_text out "first: 1
second: 1
weight: -0.0233333333"
expect "$kova" alembic select "$tmp/cube-anim.abc" /cube_xform .xform/.vals --time 0.06 --nearest
expect_text out "first: 0
second: 1
weight: 0.0183333333"
expect_fail "$kova" alembic select "$tmp/cube-anim.abc" /cube_xform .xform/nothing
expect_match err "no scalar or array property .xform/nothing"
# Values through the samplers: the public cube's points at t = 0 as floats.
expect "$kova" alembic dump --values --time 0 "$cube" /cube1/cube1Shape
expect_line out "    -1 -1 1 1 -1 1 -1 1 1 1 1 1 -1 -1 -1 1"
expect_fail -s 2 "$kova" alembic dump --time 0 "$cube" /cube1/cube1Shape
