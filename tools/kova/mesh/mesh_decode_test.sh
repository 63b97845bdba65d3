#!/usr/bin/env bash
# kova mesh decode: the example's 4-level grid at fixed levels (level k holds 128 * 4^k
# triangles) and for views (a far one keeps the base mesh, a near one the finest level, a
# middle one mixes levels whose triangles add up), --obj output, and failures: a voxel without
# levels decodes empty, a broken level index fails with the reader's chain, usage errors exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
cd "$2/examples/mesh"
for k in 1 2 3; do
    expect "$kova" mesh decode levels.kvmesh --voxel 0:0 --level $k
    expect_line out "levels: 4"
    expect_line out "decoded: $(( (8 * 2 ** k + 1) ** 2 )) vertices, $(( 128 * 4 ** k )) triangles"
done
expect "$kova" mesh decode levels.kvmesh --voxel 0:0 --level 9
expect_line out "decoded: 4225 vertices, 8192 triangles"
expect "$kova" mesh decode levels.kvmesh --voxel 0:0 --level 0
expect_line out "decoded: 81 vertices, 128 triangles"
expect "$kova" mesh decode levels.kvmesh --voxel 0:0 --view 4,4,500 --angle 0.02 --pixels 1
expect_line out "level 0: 128 triangles"
expect_line out "decoded: 81 vertices, 128 triangles"
expect "$kova" mesh decode levels.kvmesh --voxel 0:0 --view 4,4,1 --angle 0.02 --pixels 1 --obj "$tmp/near.obj"
expect_line out "level 3: 8192 triangles"
expect cat "$tmp/near.obj"
expect_count out '^f ' 8192
expect_count out '^vt ' 4225
expect "$kova" mesh decode levels.kvmesh --voxel 0:0 --view 0,0,1 --angle 0.2 --pixels 1
total=$(grep '^decoded:' <<<"$out" | sed 's/.*, \([0-9]*\) triangles/\1/')
sum=$(grep '^level ' <<<"$out" | awk '{s += $3} END {print s}')
[ "$total" = "$sum" ] || fail "the levels' triangles add up to $sum, not $total: $out"
[ "$(grep -c '^level ' <<<"$out")" -ge 3 ] || fail "fewer than three levels: $out"

# A level face index past its level's vertices fails the load with the reader's chain.
python3 - levels.kvmesh "$tmp/broken.kvmesh" <<'PY'
import struct, sys, zlib
d = bytearray(open(sys.argv[1], "rb").read())
n = struct.unpack_from("<I", d, 19)[0]
heads = [struct.unpack_from("<IIHHI", d, 23 + 16 * i) for i in range(n)]
at = 23 + 16 * n
out = d[:at]
for size, count, cid, rel, flags in heads:
    if flags & 0x10:
        length = struct.unpack_from("<I", d, at)[0]
        data = bytearray(zlib.decompress(d[at + 4:at + 4 + length]))
        at += 4 + length
    else:
        data = d[at:at + size * count]
        at += size * count
    if cid == 30065:  # level-1 faces
        struct.pack_into("<i", data, 0, 100000)
        packed = zlib.compress(bytes(data))
        out += struct.pack("<I", len(packed)) + packed
    elif flags & 0x10:
        packed = zlib.compress(bytes(data))
        out += struct.pack("<I", len(packed)) + packed
    else:
        out += data
out += d[at:at + 4 * n]
table = len(out)
out += struct.pack("<IQ6fI", 1, 19, 0, 0, 0, 8, 8, 1, 1)
struct.pack_into("<Q", out, 11, table)
open(sys.argv[2], "wb").write(out)
PY
# At a fixed level or, where that decodes, for a near view.
if "$kova" mesh decode "$tmp/broken.kvmesh" --voxel 0:0 --level 1 >/dev/null 2>&1; then
    expect_fail "$kova" mesh decode "$tmp/broken.kvmesh" --voxel 0:0 --view 4,4,1 --angle 0.02 --pixels 1
else
    expect_fail "$kova" mesh decode "$tmp/broken.kvmesh" --voxel 0:0 --level 1
fi
expect_match err '^kova mesh decode: .*broken.kvmesh: \[DefMeshFile::getVoxel\] -1: Error loading voxel 0 for mesh file .*Level channel 30065: face index outside'
expect_fail -s 2 "$kova" mesh decode levels.kvmesh --voxel 0:0
expect_fail -s 2 "$kova" mesh decode levels.kvmesh --voxel 0:0 --level 1 --view 1,1,1
expect_fail -s 2 "$kova" mesh decode levels.kvmesh --voxel 0:0 --view 1,1 --angle 1 --pixels 1
expect_fail -s 1 "$kova" mesh decode levels.kvmesh --voxel 0:5 --level 1
echo "kova mesh decode test passed"
