#!/usr/bin/env bash
# kova texture lookup and plane with --threads: the same lines and the same picture for any
# thread count, also through a tiled file's cache of 4 KB, which reports tiles loaded again;
# a thread count outside 1 to 256 is a usage error.
kova=$1
root=$2
# shellcheck source=tools/kova/common/test_lib.sh
source "$(dirname "$0")/../common/test_lib.sh"
images=$root/examples/images

# Level-0, trilinear and filtered points over the whole texture, more than one block of 1024.
awk 'BEGIN { for (i = 0; i < 2500; ++i) {
    u = (i * 37 % 1000) / 1000; v = (i * 53 % 997) / 997
    if (i % 3 == 0) printf "%.6f %.6f\n", u, v
    else printf "%.6f %.6f %.5f %.5f\n", u, v, (i % 13) / 200, (i % 7) / 150 } }' >"$tmp/points"
awk 'BEGIN { for (i = 0; i < 1500; ++i)
    printf "%.6f %.6f %.5f 0.001 -0.002 %.5f\n", (i * 37 % 1000) / 1000, (i * 53 % 997) / 997,
        (i % 11) / 300, (i % 5) / 200 }' >"$tmp/filtered"

expect "$kova" texture lookup "$images/texture.tif" --points "$tmp/points"
one=$out
[ "$(wc -l <<<"$one")" = 2500 ] || fail "not one line a point"
for threads in 2 8; do
    expect "$kova" texture lookup "$images/texture.tif" --points "$tmp/points" --threads $threads
    [ "$out" = "$one" ] || fail "--threads $threads changed the lookups"
done
expect "$kova" texture lookup "$images/texture.tif" --points "$tmp/points" --threads 8 --cache-kb 4
[ "$out" = "$one" ] || fail "--threads 8 with a 4 KB cache changed the lookups"
again=$(sed -n 's/^  cache: .* \([0-9]*\) loaded again.*/\1/p' <<<"$err")
[ "${again:-0}" -gt 0 ] || fail "no tile loaded again: $err"

expect "$kova" texture lookup "$images/swatch_mip.exr" --points "$tmp/filtered" --filter ewa
one=$out
expect "$kova" texture lookup "$images/swatch_mip.exr" --points "$tmp/filtered" --filter ewa \
    --threads 4 --cache-kb 4
[ "$out" = "$one" ] || fail "EWA lookups on four threads differ"
expect "$kova" texture lookup --pattern noise 128x64 --points "$tmp/points" --type HalfBmp
one=$out
expect "$kova" texture lookup --pattern noise 128x64 --points "$tmp/points" --type HalfBmp \
    --threads 8
[ "$out" = "$one" ] || fail "in-memory lookups on eight threads differ"

for threads in 1 3 8; do
    expect "$kova" texture plane "$images/swatch_mip.exr" "$tmp/plane$threads.png" --filter all \
        --size 80x40 --threads $threads --cache-kb 4
    expect_line out "$tmp/plane$threads.png: 416 x 40 trilinear box ewa probes axis"
    expect_match err '^  cache: .* loaded again'
done
cmp -s "$tmp/plane1.png" "$tmp/plane3.png" || fail "the plane on three threads differs"
cmp -s "$tmp/plane1.png" "$tmp/plane8.png" || fail "the plane on eight threads differs"
expect "$kova" texture plane --pattern checker 64x64 "$tmp/a.png" --size 64x48 --filter ewa
expect "$kova" texture plane --pattern checker 64x64 "$tmp/b.png" --size 64x48 --filter ewa \
    --threads 5
cmp -s "$tmp/a.png" "$tmp/b.png" || fail "the pattern's plane on five threads differs"

for bad in 0 257 x; do
    expect_fail -s 2 "$kova" texture lookup --pattern checker 8x8 0.5 0.5 --threads "$bad"
    expect_match err '^kova texture: '
    expect_fail -s 2 "$kova" texture plane --pattern checker 8x8 "$tmp/x.png" --threads "$bad"
    expect_match err '^kova texture: '
done
echo "kova texture threads test passed"
