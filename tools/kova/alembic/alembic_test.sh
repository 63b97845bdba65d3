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
