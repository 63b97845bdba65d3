#!/usr/bin/env bash
# kova kvmat plugins: the manager's log and records over the fixture libraries; lists that name
# nothing are refused with exit 1.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
fixtures=$2

expect "$kova" kvmat plugins --folders "$fixtures/alpha;x;$fixtures/beta" --patterns "/*.so"
expect_line out "log progress \"Loading plugins from \\\"$fixtures/alpha/*.so\\\"\""
expect_line out "log detail \"loadLibrary($fixtures/alpha/*.so)\""
expect_line out "log detail \"Found plugin \\\"one\\\"\""
expect_line out "log warning \"Duplicate plugin IDs: one and one\""
expect_count out '^log progress "1 plugin(s) loaded successfully"$' 2
expect_count out '^log end ""$' 2
expect_line out 'log progress "Finished loading plugins."'
expect_line out "library 1 \"$fixtures/alpha/alpha.so\" name \"alpha\" descriptors 2"
expect_line out '  descriptor 11 "one" aliases "uno,first"'
expect_line out '  descriptor 12 "two" aliases ""'
expect_line out "library 2 \"$fixtures/beta/beta.so\" name \"beta\" descriptors 2"
expect_count out '^library ' 2
# "x" is no folder: skipped without a line.
expect_count out 'Loading plugins from' 2

# The plug-ins path from the environment, with the default pattern.
expect env KOVA_PLUGINS_PATH="$fixtures/nodesc;$fixtures/mtlkvmat" "$kova" kvmat plugins
expect_line out "log progress \"Loading plugins from \\\"$fixtures/mtlkvmat/kova_mtlkvmat.so\\\"\""
expect_line out "library 1 \"$fixtures/mtlkvmat/kova_mtlkvmat.so\" name \"mtlkvmat\" descriptors 0"
expect_count out '^library ' 1

# Refused libraries are logged, not recorded.
printf 'no library\n' >"$tmp/text.so"
expect "$kova" kvmat plugins --folders "$tmp;$fixtures/nulldesc" --patterns "/*.so"
expect_match out '^log error "Error loading plugin library \\"'"$tmp"'/text.so\\": LoadLibrary failed (193): '
expect_line out "log error \"Error getting library description \\\"$fixtures/nulldesc/nulldesc.so\\\"\""
expect_count out '^library ' 0

# Lists that name nothing.
expect_fail -s 1 "$kova" kvmat plugins --folders ""
expect_match err '^kova kvmat: the folder list "" names no folder$'
expect_fail -s 1 "$kova" kvmat plugins --folders "a;b" --patterns ";"
expect_match err 'names no pattern'
expect "$kova" kvmat plugins --help
expect_match out 'KOVA_PLUGINS_PATH'

# kova kvmat list and thumbnail, through the build's kova_mtlkvmat.so, over a library with two
# thumbnails: an 8-bit and a 16-bit RGBA PNG written here.
unset KOVA_PLUGINS_PATH
mkdir -p "$tmp/lib/thumbs"
python3 - "$tmp/lib/thumbs" <<'PY'
import struct, sys, zlib
def png(path, depth, pixels):
    rows = b""
    for row in pixels:
        rows += b"\0" + b"".join(struct.pack(">H" if depth == 16 else "B", v) for p in row for v in p)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    head = struct.pack(">IIBBBBB", len(pixels[0]), len(pixels), depth, 6, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) +
                           chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
png(sys.argv[1] + "/a8.png", 8, [[(255, 0, 0, 255), (0, 255, 0, 128), (0, 0, 255, 0)],
                                 [(1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12)]])
png(sys.argv[1] + "/b16.png", 16, [[(65535, 32768, 16384, 65535)], [(0, 257, 65280, 32767)]])
PY
cat >"$tmp/lib/two.kvmat" <<'KV'
kvmat 1
material "second \"quoted\""
  diffuse 0.5 0.5 0.5
  thumbnail "thumbs/b16.png"
end
material "first"
  diffuse 1 0 0
  thumbnail "thumbs/a8.png"
end
material "bare"
  diffuse 0 0 0
end
KV
expect "$kova" kvmat list "$tmp/lib/two.kvmat"
expect_text out 'material "second \"quoted\""
material "first"
material "bare"'
printf 'kvmat 1\nmaterial "x"\n' >"$tmp/lib/broken.kvmat"
expect "$kova" kvmat list "$tmp/lib/broken.kvmat"
expect_text out ''

expect "$kova" kvmat thumbnail "$tmp/lib/two.kvmat" first -o "$tmp/first.png"
expect_line out 'thumbnail "first" png 3 x 2'
expect_png "$tmp/first.png" 3 2
[ "$(png_pixel "$tmp/first.png" 0 0 rgba)" = "255 0 0 255" ] || fail "first 0 0: $(png_pixel "$tmp/first.png" 0 0 rgba)"
[ "$(png_pixel "$tmp/first.png" 1 0 rgba)" = "0 255 0 128" ] || fail "first 1 0"
[ "$(png_pixel "$tmp/first.png" 2 1 rgba)" = "9 10 11 12" ] || fail "first 2 1"
# 16-bit components become floor(v / 65535 x 256), at most 255.
expect "$kova" kvmat thumbnail "$tmp/lib/two.kvmat" 'second "quoted"' -o "$tmp/second.png"
expect_line out 'thumbnail "second \"quoted\"" png 1 x 2'
[ "$(png_pixel "$tmp/second.png" 0 0 rgba)" = "255 128 64 255" ] || fail "second 0 0: $(png_pixel "$tmp/second.png" 0 0 rgba)"
[ "$(png_pixel "$tmp/second.png" 0 1 rgba)" = "0 1 255 127" ] || fail "second 0 1: $(png_pixel "$tmp/second.png" 0 1 rgba)"
expect "$kova" kvmat thumbnail "$tmp/lib/two.kvmat" first
expect_line out 'thumbnail "first" png 3 x 2'

for name in bare nobody FIRST; do
    expect_fail -s 1 "$kova" kvmat thumbnail "$tmp/lib/two.kvmat" "$name"
    expect_line err "kova kvmat: no thumbnail for \"$name\""
done
# Not a PNG: the decoder's text.
printf 'not a png at all' >"$tmp/lib/thumbs/a8.png"
expect_fail -s 1 "$kova" kvmat thumbnail "$tmp/lib/two.kvmat" first
expect_match err '^kova kvmat: the thumbnail of "first": '

# The reader under another letter case: found by the search, not bound by its exact name.
plugins=$(dirname "$kova")/../../plugins
mkdir -p "$tmp/case"
cp "$plugins/kova_mtlkvmat.so" "$tmp/case/Kova_MtlKvmat.so"
for command in "list $tmp/lib/two.kvmat" "thumbnail $tmp/lib/two.kvmat first"; do
    # shellcheck disable=SC2086
    expect_fail -s 1 env KOVA_PLUGINS_PATH="$tmp/case" "$kova" kvmat $command
    expect_line err "kova kvmat: kova_mtlkvmat.so was not found in \"$tmp/case\""
done
expect env KOVA_PLUGINS_PATH="$tmp/case" "$kova" kvmat plugins
expect_line out "library 1 \"$tmp/case/Kova_MtlKvmat.so\" name \"kova_mtlkvmat\" descriptors 0"
