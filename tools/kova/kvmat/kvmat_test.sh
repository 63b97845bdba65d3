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
