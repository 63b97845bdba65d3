#!/usr/bin/env bash
# kova fluid displace: the preparation's line per kind, a picture, refused arguments.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1

expect "$kova" fluid displace --synthetic sphere --grid 24,24,24 --map6 CONSTANT:0.5,0.5,0.5 \
    --out "$tmp/d.png" --size 32,32
expect_match out "^displacement: levels 1, flag 0x20 set, ms [0-9][0-9]*$"
expect_match out "^wrote $tmp/d.png: 32 x 32, mean transmittance "
expect_png "$tmp/d.png" 32 32
for k in 0 2 3; do
    expect "$kova" fluid displace --synthetic sphere --grid 16,16,16 --displ2d $k --map6 NOISE
    expect_match out "^displacement: levels 1, flag 0x20 set, ms [0-9][0-9]*$"
done
# A surface level that nothing exceeds: the level computes nothing, the flag is still set.
expect "$kova" fluid displace --synthetic sphere --grid 16,16,16 --map6 NOISE --set surfLevel=5
expect_match out "^displacement: levels 1, flag 0x20 set, "
expect_fail -s 2 "$kova" fluid displace --synthetic sphere --map6 STRIPES
expect_match err "--map6 'STRIPES' must be CONSTANT:R,G,B or NOISE"
expect_fail -s 2 "$kova" fluid displace --synthetic sphere --map6 NOISE --displ2d 7
echo "kova fluid displace test passed"
