#!/usr/bin/env bash
# kova fluid ui: the handler tables and the generic window's Create calls, headless.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
expect "$kova" fluid ui --help
for c in style syscolor messagebox filter key scroll create; do
    expect_match out "^ *$c "
done
expect "$kova" fluid ui style Panel 0x1000001
expect_text out 'kind 0
wx 0x0
main yes'
expect "$kova" fluid ui style Panel 0x9
expect_text out 'kind 1
wx 0x0
main no'
expect "$kova" fluid ui style W 0x1005 0x8
expect_text out 'kind 0
wx 0x1844
main no'
expect "$kova" fluid ui style Dialog 0xffffffff
expect_line out 'wx 0x20001800'
expect "$kova" fluid ui syscolor 10 0xCCCCCC
expect_text out 'reads window
color 0xa3a3a3'
expect "$kova" fluid ui syscolor 2 0x000000 --override 0x00332211
expect_line out 'color 0x112233'
expect "$kova" fluid ui syscolor 1 0xFFFFFF --override 0x00FFFFFF
expect_line out 'color 0xffffff'
expect_fail -s 2 "$kova" fluid ui syscolor 11 0 --override 0x1
expect_fail -s 2 "$kova" fluid ui syscolor 1 0x1000000
expect "$kova" fluid ui messagebox 0x15 cancel
expect_text out 'style 0x41a
result 0'
expect "$kova" fluid ui messagebox 0x4 yes
expect_line out 'result 1'
expect "$kova" fluid ui messagebox 0 other
expect_line out 'result -1'
expect_fail -s 2 "$kova" fluid ui messagebox 0 maybe
expect "$kova" fluid ui filter Images '*.png;*.jpg' All '*.*'
expect_text out 'filter Images|*.png;*.jpg|All|*.*'
expect_fail -s 2 "$kova" fluid ui filter Images
expect "$kova" fluid ui key 366
expect_text out 'key 16777238'
expect "$kova" fluid ui key 333
expect_text out 'key 509'
expect_fail -s 2 "$kova" fluid ui key x
expect "$kova" fluid ui scroll pagedown 90 1 20 100
expect_text out 'pos 80
move yes'
expect "$kova" fluid ui scroll thumbtrack 10 1 20 100 55
expect_text out 'pos 55
move no'
expect_fail -s 2 "$kova" fluid ui scroll thumbtrack 10 1 20 100
expect_fail -s 2 "$kova" fluid ui scroll sideways 1 1 1 1
expect "$kova" fluid ui create Button
expect_text out 'create Button
background -1
kind 7'
expect "$kova" fluid ui create EditBox --parent 0x102030 0x405060
expect_text out 'create EditBox
background 0x102030
foreground 0x405060
kind 3'
expect "$kova" fluid ui create Static
expect_text out 'create Static
background -1
background 0x404040
foreground 0xb8b8b8
kind 11'
expect_fail -s 2 "$kova" fluid ui create Panel --style nope
