#!/usr/bin/env bash
# kova fluid hash, duration, paramlog and dialog: hashes against the script's values, durations,
# a parameter log appended and read back, its errors with their line, the message-box layouts;
# wrong arguments refused with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
root=$2

expect "$kova" fluid hash --fixed --text abcd
expect_text out "state 0xb4b5464e"
expect "$kova" fluid hash --state 1 --text abc
expect_text out "state 0xbfd19266"
printf 'abcde' >"$tmp/five"
expect "$kova" fluid hash --fixed "$tmp/five"
expect_text out "state 0x9f8efa38"
expect "$kova" fluid duration 0 59999 3725500 4294967295
expect_text out "00:00:00.0
00:00:60.0
01:02:05.5
1193:02:47.3"

expect "$kova" fluid paramlog append "$tmp/p.log" Grid --exclude secret --frame 0 speed=1 \
    'colors=[a,b,c]' secret=7 --frame 1 speed=1 --frame 2 speed=2
expect_text out "frame 0: logged
frame 1: unchanged
frame 2: logged"
expect cat "$tmp/p.log"
expect_count out secret 0
expect_line out "colors=3 -> a,b,c,"
expect "$kova" fluid paramlog read "$tmp/p.log"
expect_line out "block Grid frame 2"
expect_line out "value colors[2] = c"
expect "$kova" fluid paramlog read "$root/examples/fluid/params.log"
expect_line out "value fire_scale[0] = 2"
printf '_____________________Fx\n' >"$tmp/bad.log"
expect_fail -s 1 "$kova" fluid paramlog read "$tmp/bad.log"
expect_match err 'ERROR at line 1'
expect_match err 'No frame index'

expect "$kova" fluid dialog --type 0x24 "Overwrite?"
expect_line out 'control 6 button "Yes" 283,82 50x14 style 0x10010001'
expect_line out 'control 7 button "No" 334,82 50x14 style 0x10010001'
expect "$kova" fluid dialog --type 0x27 --button 1 First --button 5 Last "m"
expect_line out 'control 67 button "Last" 313,82 70x14 style 0x10010001'
expect_line out 'control 63 button "First" 242,82 70x14 style 0x10010001'
expect "$kova" fluid dialog --type 48 "careful"
expect_line out 'dialog "Kova Warning" 0,0 391x102 style 0x80c00848'
expect "$kova" fluid dialog --type 3 m
expect_count out '^control' 2
expect "$kova" fluid dialog --hex m
expect_match out '^[0-9a-f]\{64\}$'
# The two-value options take exactly two values: MESSAGE may follow them, flags go anywhere.
expect "$kova" fluid dialog --link "Site" "https://example.org" "Message" --hex
expect_match out '^control [0-9]* button "Site" '
expect_match out '^control [0-9]* static "Message" '
expect_match out '^[0-9a-f]\{64\}$'
expect "$kova" fluid dialog --type 0x27 --button 2 Two "msg" --check
expect_match out '^control [0-9]* button "Two" '
expect_match out '^control [0-9]* static "msg" '

for bad in "duration -1" "duration 4294967296" "duration x" "hash --state -1 --text a" \
    "dialog --button 6 x m" "paramlog append f b speed=1" "paramlog bogus"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" fluid $bad
    expect_match err '^kova fluid: '
done
echo "kova fluid services test passed"
