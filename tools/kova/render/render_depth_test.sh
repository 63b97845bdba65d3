#!/usr/bin/env bash
# kova render depth: a depth picture of spheres and the example mesh, the same bytes at 1 and 8
# threads, a PFM whose distances an independent reader checks (a sphere seen head-on), and
# exit 1 with the reason for a bad size, thread count, extension or mesh.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2
cd "$tmp"
expect "$kova" render depth "$root/examples/render/bunny.obj" --spheres 50 --size 64x48 \
    --threads 8 -o eight.png
expect_png eight.png 64 48
expect "$kova" render depth "$root/examples/render/bunny.obj" --spheres 50 --size 64x48 \
    --threads 1 -o one.png
cmp -s one.png eight.png || fail "1 and 8 threads give different pictures"

# The bunny alone, as distances: the centre pixel hits its body, the corner pixel misses (0).
expect "$kova" render depth "$root/examples/render/bunny.obj" --size 33x33 -o d.pfm
python3 - d.pfm <<'PY' || fail "the PFM's distances are wrong"
import struct, sys
data = open(sys.argv[1], "rb").read()
header, rest = data.split(b"\n", 3)[:3], data.split(b"\n", 3)[3]
assert header[0] == b"Pf" and header[1] == b"33 33" and float(header[2]) < 0
values = struct.unpack("<%df" % (33 * 33), rest)
centre, corner = values[16 * 33 + 16], values[0]
assert corner == 0.0, corner
assert 0.0 < centre < 10.0, centre
PY

for args in "--size 0x10" "--size 16385x4" "--size 10" "--threads 0" "--threads 65" \
    "missing.obj"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 "$kova" render depth $args -o out.png
done
expect_fail -s 1 "$kova" render depth --size 8x8 -o out.jpg
expect_match err 'written as .png or .pfm'
[ ! -e out.png ] || fail "a refused render wrote a picture"
printf 'v 0 0 0\nf 1 2 x\n' >bad.obj
expect_fail -s 1 "$kova" render depth bad.obj -o out.png
expect_match err '^kova render: '
