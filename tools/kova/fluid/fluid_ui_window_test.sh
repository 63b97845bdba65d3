#!/usr/bin/env bash
# kova fluid ui window under an X server of its own: routing of real clicks and typing, the
# panel's painting read back from the window.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
xvfb=$2
expect_fail -s 2 "$kova" fluid ui window
expect_fail -s 2 "$kova" fluid ui window --display :4999 --mode 2
cat >"$tmp/script" <<'SCRIPT'
bg 0x203040
draw fill 0xff0000 10 10 20 20
click 200 64
focus 101
type abc
click 180 97
SCRIPT
expect "$xvfb" sh -c "\"$kova\" fluid ui window --display \"\$DISPLAY\" --script \"$tmp/script\" -o \"$tmp/shot.png\""
expect_line out 'hook command 4 102'
expect_count out '^hook command 3 101$' 3
expect_count out '^hook command 5 101$' 1
expect_line out 'hook command 1 103'
expect_line out 'text 101 abc'
expect_line out 'check 103 1'
expect_line out "wrote $tmp/shot.png: 320 x 200"
expect_png "$tmp/shot.png" 320 200
[ "$(png_pixel "$tmp/shot.png" 25 25)" = "255 0 0" ] || fail "the panel's fill: $(png_pixel "$tmp/shot.png" 25 25)"
[ "$(png_pixel "$tmp/shot.png" 100 80)" = "32 48 64" ] || fail "the panel's background: $(png_pixel "$tmp/shot.png" 100 80)"
# Mode 0: the same through the host's UI pump on the command's own thread.
expect "$xvfb" sh -c "\"$kova\" fluid ui window --mode 0 --display \"\$DISPLAY\" --script \"$tmp/script\""
expect_line out 'hook command 4 102'
expect_line out 'text 101 abc'
expect_line out 'check 103 1'
# A display that cannot be opened is refused.
expect_fail -s 2 env -u DISPLAY "$kova" fluid ui window --display :4999
