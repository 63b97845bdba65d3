#!/usr/bin/env bash
# kova fluid ui gradient under an X server of its own: pasting and copying "TrnGradient" texts,
# a colour chosen in the host's colour dialog with OK and with Cancel, and the picture.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
xvfb=$2
examples=$3
gradient=$examples/fluid/fire.gradient
expect_fail -s 2 "$kova" fluid ui gradient --gradient "$gradient"
expect_fail -s 2 "$kova" fluid ui gradient --display :4999
expect_fail -s 2 "$kova" fluid ui gradient --display :4999 --gradient "$gradient" --gamma 0
expect_fail -s 2 env -u DISPLAY "$kova" fluid ui gradient --display :4999 --gradient "$gradient"

run() { # SCRIPT-TEXT [OPTIONS...]
    printf '%s\n' "$1" >"$tmp/script"
    shift
    expect "$xvfb" sh -c "\"$kova\" fluid ui gradient --display \"\$DISPLAY\" --gradient \"$gradient\" --script \"$tmp/script\" $*"
}

# Fitted over the keys 0..1; the picture is the strip's size.
run "" -o "$tmp/shot.png" --gamma 2.2
expect_line out "key 0 0 0 0 0 0"
expect_line out "key 4 1 1 1 0.9 0"
expect_line out "wrote $tmp/shot.png: 460 x 50"
expect_png "$tmp/shot.png" 460 50

# Paste one red key at 0.5; copy it back.
printf 'TrnGradient\n1\n0.5 1 0 0\n' >"$tmp/clip"
run "menu 10003
menu 10002" --clipboard "$tmp/clip"
expect_line out "key 0 0.5 1 0 0 0"
expect_count out '^key ' 1
expect_line out "clipboard"
expect_line out "TrnGradient"

# A hostile paste (NaN position) ends the paste where it breaks: the keys read so far stay.
printf 'TrnGradient\n3\n0.25 0 1 0\nnan 1 1 1\n0.75 0 0 1\n' >"$tmp/clip"
run "menu 10003" --clipboard "$tmp/clip"
expect_line out "key 0 0.25 0 1 0 0"
expect_count out '^key ' 1

# Every key selected, a blue previewed (phase 0) then OK (0, 1, 2): all keys blue.
run "menu 10004
hsv 0 0 1
hsv ok
menu 10006"
expect_line out "key 2 0.5 0 0 1 1"
[ "$(grep '^phase' <<<"$out" | tr '\n' ' ')" = "phase 0 phase 0 phase 1 phase 2 " ] ||
    fail "phases of OK: $(grep '^phase' <<<"$out" | tr '\n' ' ')"
# The same with Cancel: the old colours come back and the edit ends.
run "menu 10004
hsv 0 0 1
hsv cancel
menu 10006"
expect_line out "key 2 0.5 1 0.45 0.05 1"
expect_line out "phase 2"
