#!/usr/bin/env bash
# kova fluid prompt: the text prompt answered by the scripted user: typed text and OK, Escape,
# OK on the initial text.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
expect "$kova" fluid prompt --title "Mark size" --type 12 9
expect_text out 'answer 1 "12"'
expect "$kova" fluid prompt --escape 9
expect_text out 'answer 1 "9"'
expect "$kova" fluid prompt "as it is"
expect_text out 'answer 1 "as it is"'
expect_fail -s 2 "$kova" fluid prompt --escape --type 3 9
echo "kova fluid prompt test passed"
