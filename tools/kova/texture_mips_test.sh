#!/usr/bin/env bash
# kova texture mips: the level chain with its kernels, one picture a level with the level's
# size; usage errors with exit 2.
set -euo pipefail
kova=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The width and height stored in a PNG's header (big-endian words at bytes 16 and 20).
png_size() {
    local b
    read -r -a b < <(od -An -tu1 -j16 -N8 "$1")
    echo "$(((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3])) x $(((b[4] << 24) | (b[5] << 16) | (b[6] << 8) | b[7]))"
}
out=$("$kova" texture mips --pattern gradient 640x480 "$tmp/g" 2>/dev/null)
expected="level 0: 640 x 480 base -> $tmp/g-0.png
level 1: 320 x 240 exact -> $tmp/g-1.png
level 2: 160 x 120 exact -> $tmp/g-2.png
level 3: 80 x 60 exact -> $tmp/g-3.png
level 4: 40 x 30 exact -> $tmp/g-4.png
level 5: 20 x 15 exact -> $tmp/g-5.png
level 6: 10 x 8 area -> $tmp/g-6.png
level 7: 5 x 4 exact -> $tmp/g-7.png
level 8: 3 x 2 area -> $tmp/g-8.png
level 9: 2 x 1 area -> $tmp/g-9.png
level 10: 1 x 1 area -> $tmp/g-10.png"
[ "$out" = "$expected" ] || { printf '%s\nexpected:\n%s\n' "$out" "$expected" >&2; exit 1; }
while read -r _ l w _ h _ _ file; do
    [ "$(png_size "$file")" = "$w x $h" ] || { echo "level ${l%:}: $(png_size "$file")" >&2; exit 1; }
done <<<"$out"
# A 1 x 1 image has two levels; options before the positional arguments; OpenEXR pictures.
out=$("$kova" texture mips --exr --type HalfBmp --pattern noise 1x1 "$tmp/n" 2>/dev/null)
[ "$out" = "level 0: 1 x 1 base -> $tmp/n-0.exr
level 1: 1 x 1 area -> $tmp/n-1.exr" ] || { echo "$out" >&2; exit 1; }
[ "$(head -c 4 "$tmp/n-1.exr" | od -An -tx1 | tr -d ' ')" = 762f3101 ]
# The sRGB transfer gives every checker level too.
"$kova" texture mips --pattern checker 64x32 "$tmp/c" --gamma srgb 2>/dev/null | grep -qx "level 6: 1 x 1 area -> $tmp/c-6.png"
for args in "--pattern stripes 8x8 $tmp/x" "--pattern checker 8 $tmp/x" "--pattern checker 0x8 $tmp/x" \
            "--pattern checker 8x8x $tmp/x" "--pattern checker 8x8" \
            "--pattern checker 8x8 $tmp/x --type Foo" "--pattern checker 8x8 $tmp/x --gamma hot"; do
    set +e
    # shellcheck disable=SC2086
    err=$("$kova" texture mips $args 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "kova texture mips $args: exit $rc" >&2; exit 1; }
    grep -q '^kova texture: ' <<<"$err" || { echo "unexpected: $err" >&2; exit 1; }
done
# A SOURCE without --pattern is a file: one that fails to load ends with its error and exit 1.
set +e
err=$("$kova" texture mips "$tmp/missing.png" "$tmp/x" 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" = 1 ] || { echo "a missing file: exit $rc" >&2; exit 1; }
grep -q "^kova texture: $tmp/missing.png: .*Failed to open file: no such file" <<<"$err" ||
    { echo "unexpected: $err" >&2; exit 1; }
# An image file's levels.
cd "$(dirname "$0")/../../examples/images"
out=$("$kova" texture mips swatch.tga "$tmp/s" --gamma srgb 2>/dev/null)
grep -qx "level 0: 96 x 48 base -> $tmp/s-0.png" <<<"$out"
grep -qx "level 7: 1 x 1 area -> $tmp/s-7.png" <<<"$out"
echo "kova texture mips test passed"
