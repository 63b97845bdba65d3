#!/usr/bin/env bash
# kova texture plane: a picture of the asked size (five renderings and four gaps with --filter
# all); kova texture lookup --filter ewa with zero derivatives at a texel centre of a linear
# ramp gives that texel (the Gaussian weights are symmetric); bad arguments exit 2.
set -euo pipefail
kova=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
png_size() {
    local b
    read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
    echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3])) x $(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}
out=$("$kova" texture plane --pattern checker 64x64 "$tmp/one.png" --size 96x48 --filter ewa 2>/dev/null)
[ "$out" = "$tmp/one.png: 96 x 48 ewa" ] || { echo "$out" >&2; exit 1; }
[ "$(png_size "$tmp/one.png")" = "96 x 48" ]
"$kova" texture plane --pattern noise 32x32 "$tmp/all.png" --size 40x20 --filter all --repeat 3 >/dev/null 2>&1
[ "$(png_size "$tmp/all.png")" = "216 x 20" ] # 5 x 40 + 4 x 4
"$kova" texture plane --pattern gradient 32x16 "$tmp/t.png" --size 16x16 >/dev/null 2>&1
[ "$(png_size "$tmp/t.png")" = "16 x 16" ]

centre="0.515625 0.484375" # texel (16, 16) of 32 x 32
ewa=$("$kova" texture lookup --pattern gradient 32x32 $centre 0 0 0 0 --filter ewa --type AColorBmp 2>/dev/null)
texel=$("$kova" texture lookup --pattern gradient 32x32 $centre --type AColorBmp 2>/dev/null)
awk -v a="$ewa" -v b="$texel" 'BEGIN {
    split(a, x, " "); split(b, y, " ");
    if (x[1] != "-") exit 1;
    for (i = 2; i <= 5; i++) { d = x[i] - y[i]; if (d < 0) d = -d; if (d > 1e-6) exit 1 }
}' || { echo "ewa: $ewa / texel: $texel" >&2; exit 1; }

for args in "--pattern checker 8x8 $tmp/x.png --filter fancy" "--pattern checker 8x8 $tmp/x.png --size 0x5" \
            "--pattern checker 8x8 $tmp/x.png --repeat -1" "--pattern checker 8x8"; do
    set +e
    # shellcheck disable=SC2086
    err=$("$kova" texture plane $args 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "kova texture plane $args: exit $rc" >&2; exit 1; }
    grep -q '^kova texture: ' <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
done
set +e
"$kova" texture lookup --pattern checker 8x8 0.5 0.5 1 1 --filter ewa >/dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || { echo "a filtered point of four numbers: exit $rc" >&2; exit 1; }
echo "kova texture plane test passed"
