#!/usr/bin/env bash
# kova fluid messagebox and progress: the message box's layout and results with the scripted
# user, muting through a table file, the countdown; the progress window's times and Cancel.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
expect "$kova" fluid messagebox --type 0x24 --answer 6 "Overwrite?"
expect_text out 'shown "Kova"
button 6 "Yes" 283
button 7 "No" 334
result 6'
expect "$kova" fluid messagebox --type 0x10 "Broken"
expect_text out 'shown "Kova Error"
button 1 "OK" 334
result 0'
expect_text err '[ERROR] Broken'
expect "$kova" fluid messagebox --type 0x47 --button 1 First --button 5 Last --answer 67 "Pick"
expect_text out 'shown "Kova Information"
button 67 "Last" 313
button 63 "First" 242
result 67'
expect "$kova" fluid messagebox --countdown 3 "Soon"
expect_text out 'shown "Kova"
button 1 "OK" 334
label 1 "OK (2)"
label 1 "OK (1)"
result 6'
expect "$kova" fluid messagebox --check --tick "Tick"
expect_line out 'checked 1'
expect "$kova" fluid messagebox --worker --type 0x30 "Far"
expect_text out 'result 2'
expect_text err '[WARNING] Far'
expect "$kova" fluid messagebox --quiet --type 2 "Quiet"
expect_text out 'result 5'
expect "$kova" fluid messagebox --link Help "file:///bin/sh" --answer 4285 "L"
expect_line out 'button 4285 "Help" 55'
expect_line out 'result 0'
expect_text err '[WARNING] Link not opened: file:///bin/sh'
expect_fail -s 2 "$kova" fluid messagebox --answer 1 --escape "x"
rm -f "$tmp/mute"
expect "$kova" fluid messagebox --type 0x30 --mute-table "$tmp/mute" --bit 40 --tick "Too big"
expect_line out 'result 1'
[ "$(cat "$tmp/mute")" = $'0\n256' ] || fail "the muting table is not 0, 256"
expect "$kova" fluid messagebox --type 0x30 --mute-table "$tmp/mute" --bit 40 "Too big"
expect_text out 'result 2'
expect_text err 'Message (Muted): Too big'

expect "$kova" fluid progress --total 200 --step-ms 6
expect_line out 'done'
expect "$kova" fluid progress --total 100 --cancel-at 50 --step-ms 20
expect_line out 'aborted at 50'
expect_line out '[00:00:01.0] [00:00:02.0 est]'
echo "kova fluid messagebox and progress test passed"
