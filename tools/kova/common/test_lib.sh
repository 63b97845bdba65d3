# shellcheck shell=bash
# Shared by the kova tool's shell tests (tools/kova/*/*_test.sh), which source it: run a command,
# check its exit status, stdout and stderr, and on a mismatch say what the command printed.
#
#   expect CMD...               CMD exits 0; its stdout and stderr are kept in $out and $err
#   expect_fail CMD...          CMD exits non-zero; its status is kept in $status
#   expect_fail -s N CMD...     CMD exits with status N
#   expect_line out|err TEXT    a line of $out (or $err) is exactly TEXT
#   expect_match out|err RE     a line of $out (or $err) matches the basic regular expression RE
#   expect_text out|err TEXT    $out (or $err) is exactly TEXT, all its lines
#   expect_count out|err RE N   N lines of $out (or $err) match the basic regular expression RE
#   expect_png FILE [W H]       FILE is a PNG picture (of W x H pixels, as its header says)
#   png_pixel FILE X Y [rgba]   prints "R G B" of pixel (X, Y) of an 8-bit RGB or RGBA PNG
#                               ("R G B A" with rgba, A 255 for an RGB one)
#   fail MESSAGE...             ends the test with MESSAGE
#
# $tmp is a scratch folder, removed when the test ends.
set -euo pipefail

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=""
err=""
status=0
_last_command=""

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# What the last command was and printed, on stderr.
_show_last() {
    {
        echo "command: $_last_command"
        echo "exit status: $status"
        echo "stdout:"
        [ -z "$out" ] || printf '%s\n' "$out"
        echo "stderr:"
        [ -z "$err" ] || printf '%s\n' "$err"
    } >&2
}

_run() {
    _last_command="$*"
    status=0
    "$@" >"$tmp/.stdout" 2>"$tmp/.stderr" || status=$?
    out=$(cat "$tmp/.stdout")
    err=$(cat "$tmp/.stderr")
}

expect() {
    _run "$@"
    if [ "$status" != 0 ]; then
        _show_last
        fail "the command failed"
    fi
}

expect_fail() {
    local wanted=""
    if [ "$1" = -s ]; then
        wanted=$2
        shift 2
    fi
    _run "$@"
    if [ "$status" = 0 ]; then
        _show_last
        fail "the command succeeded"
    fi
    if [ -n "$wanted" ] && [ "$status" != "$wanted" ]; then
        _show_last
        fail "exit status $status, not $wanted"
    fi
}

# Checks that $1 names a kept stream: out or err.
_stream_name() {
    case $1 in
    out | err) ;;
    *) fail "expect_line, expect_match, expect_text and expect_count read out or err, not '$1'" ;;
    esac
}

expect_line() {
    _stream_name "$1"
    if ! grep -qxF -- "$2" <<<"${!1}"; then
        _show_last
        fail "no line '$2' on std$1"
    fi
}

expect_match() {
    _stream_name "$1"
    if ! grep -q -- "$2" <<<"${!1}"; then
        _show_last
        fail "no line matching '$2' on std$1"
    fi
}

expect_text() {
    _stream_name "$1"
    if [ "${!1}" != "$2" ]; then
        _show_last
        fail "std$1 is not:
$2"
    fi
}

expect_count() {
    _stream_name "$1"
    # An empty stream holds no lines, although the here-string gives grep one.
    local count=0
    if [ -n "${!1}" ]; then
        count=$(grep -c -- "$2" <<<"${!1}") || true
    fi
    if [ "$count" != "$3" ]; then
        _show_last
        fail "$count lines, not $3, matching '$2' on std$1"
    fi
}

# The signature, then the width and height as big-endian words at bytes 16 and 20.
expect_png() {
    local head
    head=$(od -An -tx1 -N24 -- "$1" 2>/dev/null | tr -d ' \n') || true
    if [ "${#head}" != 48 ] || [ "${head:0:16}" != 89504e470d0a1a0a ]; then
        fail "$1 is not a PNG picture"
    fi
    if [ $# -gt 1 ]; then
        local size="$((16#${head:32:8})) x $((16#${head:40:8}))"
        [ "$size" = "$2 x $3" ] || fail "$1 is $size pixels, not $2 x $3"
    fi
}

# Decoded by Python's zlib with the PNG row filters, independently of the tool's writer.
png_pixel() {
    python3 - "$@" <<'PY'
import struct, sys, zlib
path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with_alpha = len(sys.argv) > 4 and sys.argv[4] == "rgba"
data = open(path, "rb").read()
at, idat, width, height, channels = 8, b"", 0, 0, 0
while at < len(data):
    length, kind = struct.unpack(">I4s", data[at:at + 8])
    body = data[at + 8:at + 8 + length]
    if kind == b"IHDR":
        width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        assert depth == 8 and colour in (2, 6), "8-bit RGB or RGBA only"
        channels = 3 if colour == 2 else 4
    elif kind == b"IDAT":
        idat += body
    at += 12 + length
raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
for r in range(height):
    kind, line = raw[r * (stride + 1)], bytearray(raw[r * (stride + 1) + 1:(r + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - channels] if i >= channels else 0
        b, c = prev[i], prev[i - channels] if i >= channels else 0
        if kind == 1: line[i] = (line[i] + a) & 255
        elif kind == 2: line[i] = (line[i] + b) & 255
        elif kind == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif kind == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    rows.append(line)
    prev = line
pixel = list(rows[y][x * channels:x * channels + channels])
print(*(pixel + [255] * (4 - channels) if with_alpha else pixel[:3]))
PY
}
