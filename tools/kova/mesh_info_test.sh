#!/usr/bin/env bash
# kova mesh info: the voxel table of the example proxy, one voxel's channels with computed and
# stored checksums, level selection by --detail (skipped channels "not loaded"), the velocity
# offset by --fraction, --check over every voxel; broken files on stderr as
# "kova mesh info: FILE: CHAIN" with exit 1, usage errors with exit 2.
set -euo pipefail
kova=$1
cd "$2/examples/mesh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
expect() {
    grep -qxF -- "$1" <<<"$out" || { echo "missing: $1" >&2; echo "$out" >&2; exit 1; }
}
out=$("$kova" mesh info proxy.kvmesh)
expect "header: kvmesh 4096"
expect "frames: 2"
expect "frame 0: 6 voxels"
expect "frame 1: 1 voxels"
expect "  voxel 0: offset 19, flags 0x00000001 mesh, box (0, 0, 0)-(1, 1, 1)"
expect "  voxel 3: offset 737, flags 0x00000010 particles, box (0.25, 0.25, 2)-(0.75, 0.75, 2.25)"
expect "  voxel 4: offset 791, flags 0x80000001 mesh hidden, box (5, 5, 5)-(6, 6, 6)"
# The box leaves out the preview and the hidden voxel.
expect "current frame: 0, fraction 0"
expect "box: (0, 0, 0)-(1, 1, 2.25)"
expect "names 0: 2"
expect "  1: lightmap"
expect "names 1: 1"
expect "names 2: 3"
expect "  2: /root/dust"
out=$("$kova" mesh info proxy.kvmesh --frame -0.5)
expect "current frame: 1, fraction 0.5"
expect "box: (2, 0, 0)-(3, 1, 1)"
grep -qx 'table offset: [0-9]*' <<<"$out"

out=$("$kova" mesh info proxy.kvmesh --voxel 0:0)
expect "voxel 0:0: 8 channels, level index -2, level count 0, level mode off"
expect "  set table (channel 12): 1 sets, totals 8 vertices 12 elements, voxel 8 vertices 12 elements"
expect "    set 0: id 0, name \"/root/cube\", vertices 8, elements 12, range 0-12, objects 0-1"
expect "    entry 0: 2 names /materials/red, /materials/blue"
expect "  channel 9: related 0, flags 0x00000004, element size 4, count 1, checksum 0x00000019, stored 0x00000019"
# The velocity offset changes the loaded vertices, not the stored checksum.
still=$("$kova" mesh info proxy.kvmesh --voxel 1:0 | grep '^  channel 0:')
moved=$("$kova" mesh info proxy.kvmesh --voxel 1:0 --fraction 0.5 | grep '^  channel 0:')
[ "$still" != "$moved" ] && [ "${still##*stored}" = "${moved##*stored}" ] ||
    { echo "the fraction did not move the vertices: $still / $moved" >&2; exit 1; }

out=$("$kova" mesh info proxy.kvmesh --check)
expect "voxel 0:1: 4 channels"
expect "voxel 0:4: 2 channels"
expect "voxel 1:0: 10 channels"
expect "check: OK"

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
out=$("$kova" mesh info "$tmp/levels.kvmesh" --voxel 0:0 --detail 5)
expect "voxel 0:0: 4 channels, level index 1, level count 2, level mode on"
expect "  channel 0: related 0, flags 0x00000000, element size 12, count 1, checksum not loaded, stored 0x00000001"
expect "  channel 100: related 0, flags 0x00000000, element size 4, count 1, checksum not loaded, stored 0x00000003"
grep -q '^  channel 101: .*checksum 0x0000006c, stored 0x00000004$' <<<"$out" || { echo "$out" >&2; exit 1; }
out=$("$kova" mesh info "$tmp/levels.kvmesh" --voxel 0:0)
expect "voxel 0:0: 4 channels, level index -1, level count 2, level mode off"

# Pictures: one voxel, or every visible voxel of the frame, as a 512 x 512 PNG.
out=$("$kova" mesh info proxy.kvmesh --voxel 0:0 --png "$tmp/cube.png")
expect "wrote $tmp/cube.png"
out=$("$kova" mesh info proxy.kvmesh --frame 0 --png "$tmp/frame.png")
expect "wrote $tmp/frame.png"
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
fails() {
    local want=$1
    shift
    if "$kova" mesh info "$@" >/dev/null 2>"$tmp/err"; then
        echo "accepted: $*" >&2
        exit 1
    else
        local status=$?
        [ "$status" = "$want" ] || { echo "exit $status for $*" >&2; cat "$tmp/err" >&2; exit 1; }
    fi
}
head -c 9 proxy.kvmesh >"$tmp/cut.kvmesh"
fails 1 "$tmp/cut.kvmesh"
grep -qxF "kova mesh info: $tmp/cut.kvmesh: [DefMeshFile::init] -2: Error reading header of input file \"$tmp/cut.kvmesh\"! | [readHeader] -1: Error reading header version | [PStream::ReadBuffer] -1: Expected 4 bytes, got 2" "$tmp/err" ||
    { cat "$tmp/err" >&2; exit 1; }
python3 -c "
import sys
d = bytearray(open('proxy.kvmesh', 'rb').read())
d[19:23] = (0xFFFFFFFF).to_bytes(4, 'little')
open(sys.argv[1], 'wb').write(d)" "$tmp/count.kvmesh"
fails 1 "$tmp/count.kvmesh" --check
grep -q '^kova mesh info: .*count.kvmesh: \[DefMeshFile::getVoxel\] -1: Error loading voxel 0 for mesh file ".*count.kvmesh" | \[KUtils::MeshVoxel::load\] -1: Error loading mesh voxel | ' "$tmp/err" ||
    { cat "$tmp/err" >&2; exit 1; }
fails 1 "$tmp/nothing.kvmesh"
grep -q '^kova mesh info: .*nothing.kvmesh: \[DefMeshFile::init\] -1: Cannot open input file' "$tmp/err" ||
    { cat "$tmp/err" >&2; exit 1; }
fails 1 "$tmp/archive.abc"
grep -q '^kova mesh info: .*archive.abc: \[AlembicMeshFile::init\] -1: ' "$tmp/err" || { cat "$tmp/err" >&2; exit 1; }
fails 1 proxy.kvmesh --voxel 2:0
grep -qx "kova mesh info: proxy.kvmesh: no voxel 2:0" "$tmp/err"

# Usage errors: exit 2.
fails 2
fails 2 proxy.kvmesh --voxel 1
fails 2 proxy.kvmesh --detail 2
fails 2 proxy.kvmesh --bogus
"$kova" mesh --help | grep -q '^  info '
echo "kova mesh info test passed"
