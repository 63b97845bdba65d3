#!/usr/bin/env bash
# kova mesh convert: OBJ polygons to kvmesh fans with hidden inner edges, set tables and name
# tables; several OBJ files as frames, appended frames, kvmesh copies of one or all frames and
# back to OBJ; malformed OBJ lines as FILE:LINE: MESSAGE and unsavable voxels as the writer's
# chain, each with exit 1 and nothing written.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
examples="$2/examples/mesh"
cd "$tmp"

expect "$kova" mesh convert "$examples/cube.obj" cube.kvmesh
expect_line out "wrote cube.kvmesh: 1 frames, 2 voxels"
# The output as -o OUT, every file before it an input.
expect "$kova" mesh convert "$examples/cube.obj" -o cube_o.kvmesh
expect_line out "wrote cube_o.kvmesh: 1 frames, 2 voxels"
cmp -s cube.kvmesh cube_o.kvmesh || fail "-o OUT wrote another kvmesh than OUT"
expect "$kova" mesh info cube.kvmesh --voxel 0:0
expect_line out "  voxel 1: offset 349, flags 0x00000002 preview, box (0, 0, 0)-(1, 1, 1)"
expect_line out "names 2: 1"
expect_line out "  0: cube"
expect_line out "names 0: 1"
expect_line out "  0: uvmap1"
expect_match out '^  channel 0: related 1, flags 0x00000011, element size 12, count 8,'
expect_match out '^  channel 1: related 0, flags 0x00000012, element size 12, count 12,'
expect_match out '^  channel 1000: related 2000, flags 0x00000011, element size 12, count 4,'
expect_line out "    set 0: id 0, name \"cube\", vertices 8, elements 12, range 0-12, objects 0-1"

# Channel 6 hides each quad's diagonal: visibility 3 then 6, material ids by usemtl order.
python3 - cube.kvmesh <<'PY'
import struct, sys, zlib
d = open(sys.argv[1], "rb").read()
at = 19
n = struct.unpack_from("<I", d, at)[0]
heads = [struct.unpack_from("<IIHHI", d, at + 4 + 16 * i) for i in range(n)]
at += 4 + 16 * n
for size, count, cid, rel, flags in heads:
    if flags & 0x10:
        length = struct.unpack_from("<I", d, at)[0]
        data = zlib.decompress(d[at + 4:at + 4 + length])
        at += 4 + length
    else:
        data = d[at:at + size * count]
        at += size * count
    if cid == 6:
        info = struct.unpack("<%di" % (3 * count), data)
        vis = [info[3 * t + 1] for t in range(count)]
        mats = [info[3 * t + 2] for t in range(count)]
        assert vis == [3, 6] * 6, vis
        assert mats == [0] * 6 + [1] * 6, mats
        break
else:
    sys.exit("no channel 6")
PY

# A pentagon becomes a fan of three triangles: visibility 3, 2, 6.
printf 'v 0 0 0\nv 1 0 0\nv 1.5 1 0\nv 0.5 2 0\nv -0.5 1 0\nf -5 -4 -3 -2 -1\n' >pentagon.obj
expect "$kova" mesh convert pentagon.obj pentagon.kvmesh
expect_line out "wrote pentagon.kvmesh: 1 frames, 2 voxels"
expect "$kova" mesh convert pentagon.kvmesh pentagon_back.obj
expect cat pentagon_back.obj
expect_count out '^f ' 3
expect_count out '^v ' 5
expect_line out "f 1 2 3"
expect_line out "f 1 3 4"
expect_line out "f 1 4 5"

# OBJ -> kvmesh -> OBJ keeps the vertices and triangles.
expect "$kova" mesh convert cube.kvmesh cube_back.obj
expect_line out "wrote cube_back.obj: 1 frames, 1 voxels"
expect cat cube_back.obj
expect_count out '^v ' 8
expect_count out '^f ' 12
expect_count out '^vt ' 4

# Two OBJ files are two frames; an append adds a third; copies of one or all frames.
expect "$kova" mesh convert "$examples/cube.obj" "$examples/cube_moved.obj" two.kvmesh
expect_line out "wrote two.kvmesh: 2 frames, 4 voxels"
expect "$kova" mesh info two.kvmesh --frame 1
expect_line out "box: (2, 0, 0)-(3, 1, 1)"
expect "$kova" mesh convert "$examples/cube_moved.obj" two.kvmesh --append
expect_line out "wrote two.kvmesh: 3 frames, 6 voxels"
expect "$kova" mesh convert two.kvmesh all.kvmesh --all-frames
expect_line out "wrote all.kvmesh: 3 frames, 6 voxels"
expect "$kova" mesh convert two.kvmesh one.kvmesh --frame 1
expect_line out "wrote one.kvmesh: 1 frames, 2 voxels"
expect "$kova" mesh info one.kvmesh
expect_line out "box: (2, 0, 0)-(3, 1, 1)"
expect "$kova" mesh convert "$examples/cube.obj" split.kvmesh --voxel-faces 4 --preview-faces 5
expect_line out "wrote split.kvmesh: 1 frames, 4 voxels"
expect "$kova" mesh info split.kvmesh --voxel 0:3
expect_match out '^  channel 1: related 0, flags 0x00000012, element size 12, count 4,'

# Failures: exit 1 and no output file.
printf 'v 0 0 0\nv 1 0 0\nf 1 2 3\n' >badindex.obj
expect_fail -s 1 "$kova" mesh convert badindex.obj bad.kvmesh
expect_line err "badindex.obj:3: face index '3' is outside the 2 vertices read so far"
printf 'v 0 0\n' >shortv.obj
expect_fail -s 1 "$kova" mesh convert shortv.obj bad.kvmesh
expect_line err "shortv.obj:1: a vertex needs three numbers"
printf 'v 0 0 0\nv 1 0 0\nf 1 2\n' >twoface.obj
expect_fail -s 1 "$kova" mesh convert twoface.obj bad.kvmesh
expect_line err "twoface.obj:3: a face needs at least three vertices"
[ ! -e bad.kvmesh ] || fail "a failed conversion wrote bad.kvmesh"
expect_fail -s 1 "$kova" mesh convert nothing.kvmesh out.kvmesh
expect_match err '^kova mesh convert: nothing.kvmesh: \[DefMeshFile::init\] -1: Cannot open input file'
# A voxel with level-encoded data cannot be saved whole.
python3 - encoded.kvmesh <<'PY'
import struct, sys
chans = [(0, 12, struct.pack("<3f", 0, 0, 0)), (30001, 1, b"\x01\x02\x03\x04")]
block = struct.pack("<I", 2)
for cid, size, data in chans:
    block += struct.pack("<IIHHI", size, len(data) // size, cid, 0, 0)
block += b"".join(d for _, _, d in chans) + struct.pack("<2I", 0, 0)
body = b"kvmesh\0" + struct.pack("<IQ", 4096, 19 + len(block)) + block
open(sys.argv[1], "wb").write(body + struct.pack("<IQ6fI", 1, 19, 0, 0, 0, 1, 1, 1, 1))
PY
expect_fail -s 1 "$kova" mesh convert encoded.kvmesh copy.kvmesh
expect_line err "kova mesh convert: copy.kvmesh: [KUtils::MeshVoxel::save] -1: Error writing mesh voxel | -1: Error writing mesh channel 1"
expect_fail -s 1 "$kova" mesh convert "$examples/cube.obj" "$tmp/no/such/folder/out.kvmesh"
expect "$kova" mesh convert --help
expect_match out 'usage: kova mesh convert'
echo "kova mesh convert test passed"
