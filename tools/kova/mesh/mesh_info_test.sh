#!/usr/bin/env bash
# kova mesh info: the voxel table of the example proxy, one voxel's channels with computed and
# stored checksums, level selection by --detail (skipped channels "not loaded"), the velocity
# offset by --fraction, --check over every voxel; broken files on stderr as
# "kova mesh info: FILE: CHAIN" with exit 1, usage errors with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/mesh"
expect "$kova" mesh info proxy.kvmesh
expect_line out "header: kvmesh 4096"
expect_line out "frames: 2"
expect_line out "frame 0: 6 voxels"
expect_line out "frame 1: 1 voxels"
expect_line out "  voxel 0: offset 19, flags 0x00000001 mesh, box (0, 0, 0)-(1, 1, 1)"
expect_line out "  voxel 3: offset 737, flags 0x00000010 particles, box (0.25, 0.25, 2)-(0.75, 0.75, 2.25)"
expect_line out "  voxel 4: offset 791, flags 0x80000001 mesh hidden, box (5, 5, 5)-(6, 6, 6)"
# The box leaves out the preview and the hidden voxel.
expect_line out "current frame: 0, fraction 0"
expect_line out "box: (0, 0, 0)-(1, 1, 2.25)"
expect_line out "names 0: 2"
expect_line out "  1: lightmap"
expect_line out "names 1: 1"
expect_line out "names 2: 3"
expect_line out "  2: /root/dust"
expect "$kova" mesh info proxy.kvmesh --frame -0.5
expect_line out "current frame: 1, fraction 0.5"
expect_line out "box: (2, 0, 0)-(3, 1, 1)"
expect_match out '^table offset: [0-9]*$'

expect "$kova" mesh info proxy.kvmesh --voxel 0:0
expect_line out "voxel 0:0: 8 channels, level index -2, level count 0, level mode off"
expect_line out "  set table (channel 12): 1 sets, totals 8 vertices 12 elements, voxel 8 vertices 12 elements"
expect_line out "    set 0: id 0, name \"/root/cube\", vertices 8, elements 12, range 0-12, objects 0-1"
expect_line out "    entry 0: 2 names /materials/red, /materials/blue"
expect_line out "  channel 9: related 0, flags 0x00000004, element size 4, count 1, checksum 0x00000019, stored 0x00000019"
# The velocity offset changes the loaded vertices, not the stored checksum.
expect "$kova" mesh info proxy.kvmesh --voxel 1:0
expect_match out '^  channel 0:'
still=$(grep '^  channel 0:' <<<"$out")
expect "$kova" mesh info proxy.kvmesh --voxel 1:0 --fraction 0.5
expect_match out '^  channel 0:'
moved=$(grep '^  channel 0:' <<<"$out")
[ "$still" != "$moved" ] || fail "the fraction did not move the vertices: $still"
[ "${still##*stored}" = "${moved##*stored}" ] || fail "the fraction changed the stored checksum: $still / $moved"

expect "$kova" mesh info proxy.kvmesh --check
expect_line out "voxel 0:1: 4 channels"
expect_line out "voxel 0:4: 2 channels"
expect_line out "voxel 1:0: 10 channels"
expect_line out "check: OK"

# A voxel with a level table of thresholds 4 and 8 and one channel per level.
python3 - "$tmp/levels.kvmesh" <<'PY'
import struct, sys
chans = [(0, 12, struct.pack("<3f", 0, 0, 0)), (10, 28, struct.pack("<7f", 4, 0, 0, 0, 0, 0, 0) + struct.pack("<7f", 8, 0, 0, 0, 0, 0, 0)),
         (100, 4, struct.pack("<i", 1)), (101, 4, struct.pack("<i", 2))]
block = struct.pack("<I", len(chans))
for cid, size, data in chans:
    block += struct.pack("<IIHHI", size, len(data) // size, cid, 0, 0)
block += b"".join(d for _, _, d in chans) + struct.pack("<4I", 1, 2, 3, 4)
body = b"kvmesh\0" + struct.pack("<IQ", 4096, 19 + len(block)) + block
table = struct.pack("<IQ6fI", 1, 19, 0, 0, 0, 1, 1, 1, 1)
open(sys.argv[1], "wb").write(body + table)
PY
expect "$kova" mesh info "$tmp/levels.kvmesh" --voxel 0:0 --detail 5
expect_line out "voxel 0:0: 4 channels, level index 1, level count 2, level mode on"
expect_line out "  channel 0: related 0, flags 0x00000000, element size 12, count 1, checksum not loaded, stored 0x00000001"
expect_line out "  channel 100: related 0, flags 0x00000000, element size 4, count 1, checksum not loaded, stored 0x00000003"
expect_match out '^  channel 101: .*checksum 0x0000006c, stored 0x00000004$'
expect "$kova" mesh info "$tmp/levels.kvmesh" --voxel 0:0
expect_line out "voxel 0:0: 4 channels, level index -1, level count 2, level mode off"

# Pictures: one voxel, or every visible voxel of the frame, as a 512 x 512 PNG.
expect "$kova" mesh info proxy.kvmesh --voxel 0:0 --png "$tmp/cube.png"
expect_line out "wrote $tmp/cube.png"
expect "$kova" mesh info proxy.kvmesh --frame 0 --png "$tmp/frame.png"
expect_line out "wrote $tmp/frame.png"
python3 - "$tmp/cube.png" "$tmp/frame.png" <<'PY'
import struct, sys, zlib
for path in sys.argv[1:]:
    d = open(path, "rb").read()
    assert d[:8] == b"\x89PNG\r\n\x1a\n", path
    w, h = struct.unpack(">II", d[16:24])
    assert (w, h) == (512, 512), (w, h)
    idat = b"".join(d[i + 8:i + 8 + struct.unpack(">I", d[i:i + 4])[0]]
                    for i in range(8, len(d)) if d[i + 4:i + 8] == b"IDAT")
    raw = zlib.decompress(idat)
    assert any(b < 200 for b in raw[1:]), "nothing drawn in " + path
PY
head -c 9 proxy.kvmesh >"$tmp/cut.kvmesh"
expect_fail -s 1 "$kova" mesh info "$tmp/cut.kvmesh"
expect_line err "kova mesh info: $tmp/cut.kvmesh: [DefMeshFile::init] -2: Error reading header of input file \"$tmp/cut.kvmesh\"! | [readHeader] -1: Error reading header version | [PStream::ReadBuffer] -1: Expected 4 bytes, got 2"
python3 -c "
import sys
d = bytearray(open('proxy.kvmesh', 'rb').read())
d[19:23] = (0xFFFFFFFF).to_bytes(4, 'little')
open(sys.argv[1], 'wb').write(d)" "$tmp/count.kvmesh"
expect_fail -s 1 "$kova" mesh info "$tmp/count.kvmesh" --check
expect_match err '^kova mesh info: .*count.kvmesh: \[DefMeshFile::getVoxel\] -1: Error loading voxel 0 for mesh file ".*count.kvmesh" | \[KUtils::MeshVoxel::load\] -1: Error loading mesh voxel | '
expect_fail -s 1 "$kova" mesh info "$tmp/nothing.kvmesh"
expect_match err '^kova mesh info: .*nothing.kvmesh: \[DefMeshFile::init\] -1: Cannot open input file'
expect_fail -s 1 "$kova" mesh info "$tmp/archive.abc"
expect_match err '^kova mesh info: .*archive.abc: \[AlembicMeshFile::init()\] -2: File ".*archive.abc" is empty!'
expect_fail -s 1 "$kova" mesh info proxy.kvmesh --voxel 2:0
expect_line err "kova mesh info: proxy.kvmesh: no voxel 2:0"

# Usage errors: exit 2.
expect_fail -s 2 "$kova" mesh info
expect_fail -s 2 "$kova" mesh info proxy.kvmesh --voxel 1
expect_fail -s 2 "$kova" mesh info proxy.kvmesh --detail 2
expect_fail -s 2 "$kova" mesh info proxy.kvmesh --bogus
expect "$kova" mesh --help
expect_match out '^  info '
echo "kova mesh info test passed"
