#!/usr/bin/env bash
# kova fluid hash, duration, paramlog and dialog: hashes against the script's values, durations,
# a parameter log appended and read back, its errors with their line, the message-box layouts;
# wrong arguments refused with exit 2.
set -euo pipefail
kova=$1
root=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

[ "$("$kova" fluid hash --fixed --text abcd)" = "state 0xb4b5464e" ]
[ "$("$kova" fluid hash --state 1 --text abc)" = "state 0xbfd19266" ]
printf 'abcde' >"$tmp/five"
[ "$("$kova" fluid hash --fixed "$tmp/five")" = "state 0x9f8efa38" ]
[ "$("$kova" fluid duration 0 59999 3725500 4294967295 | tr '\n' ' ')" = \
  "00:00:00.0 00:00:60.0 01:02:05.5 1193:02:47.3 " ]

"$kova" fluid paramlog append "$tmp/p.log" Grid --exclude secret --frame 0 speed=1 \
    'colors=[a,b,c]' secret=7 --frame 1 speed=1 --frame 2 speed=2 >"$tmp/append.txt"
[ "$(cat "$tmp/append.txt" | tr '\n' ' ')" = "frame 0: logged frame 1: unchanged frame 2: logged " ]
! grep -q secret "$tmp/p.log"
grep -qx 'colors=3 -> a,b,c,' "$tmp/p.log"
read_out=$("$kova" fluid paramlog read "$tmp/p.log")
grep -qx 'block Grid frame 2' <<<"$read_out"
grep -qx 'value colors\[2\] = c' <<<"$read_out"
"$kova" fluid paramlog read "$root/examples/fluid/params.log" | grep -qx 'value fire_scale\[0\] = 2'
printf '_____________________Fx\n' >"$tmp/bad.log"
set +e
err=$("$kova" fluid paramlog read "$tmp/bad.log" 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" = 1 ] && grep -q 'ERROR at line 1' <<<"$err" && grep -q 'No frame index' <<<"$err" ||
    { echo "unexpected: $rc $err" >&2; exit 1; }

out=$("$kova" fluid dialog --type 0x24 "Overwrite?")
grep -qx 'control 6 button "Yes" 283,82 50x14 style 0x10010001' <<<"$out"
grep -qx 'control 7 button "No" 334,82 50x14 style 0x10010001' <<<"$out"
out=$("$kova" fluid dialog --type 0x27 --button 1 First --button 5 Last "m")
grep -qx 'control 67 button "Last" 313,82 70x14 style 0x10010001' <<<"$out"
grep -qx 'control 63 button "First" 242,82 70x14 style 0x10010001' <<<"$out"
"$kova" fluid dialog --type 48 "careful" | grep -q '^dialog "Kova Warning" 0,0 391x102 style 0x80c00848$'
[ "$("$kova" fluid dialog --type 3 m | grep -c '^control')" = 2 ]
"$kova" fluid dialog --hex m | grep -Eq '^[0-9a-f]{64}$'

for bad in "duration -1" "duration 4294967296" "duration x" "hash --state -1 --text a" \
    "dialog --button 6 x m" "paramlog append f b speed=1" "paramlog bogus"; do
    set +e
    err=$("$kova" fluid $bad 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "fluid $bad: exit $rc" >&2; exit 1; }
    grep -q '^kova fluid: ' <<<"$err" || { echo "fluid $bad: $err" >&2; exit 1; }
done
echo "kova fluid services test passed"
