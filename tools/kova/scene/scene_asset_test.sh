#!/usr/bin/env bash
# kova scene asset: names resolved through KOVA_SCENE_BASE_PATH, ${NAME} references and the
# folders of KOVA_ASSETS_PATH (missing ones dropped, --search-folder ones first); a name found
# nowhere, a folder and a FIFO are not found (exit 1); usage errors exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
mkdir -p "$tmp/one" "$tmp/two/sub" "$tmp/base/tex" "$tmp/job"
touch "$tmp/two/b.png" "$tmp/two/sub/c.png" "$tmp/base/tex/a.png" "$tmp/job/j.png"
mkfifo "$tmp/two/pipe"
cd "$tmp"
unset KOVA_SCENE_BASE_PATH
export KOVA_ASSETS_PATH="$tmp/missing;$tmp/one;$tmp/two"

expect "$kova" scene asset --show-list b.png sub/c.png
[ "$out" = "dir $tmp/one
dir $tmp/two
b.png -> $tmp/two/b.png
sub/c.png -> $tmp/two/sub/c.png" ] || fail "listing: $out"

expect_fail -s 1 "$kova" scene asset b.png nowhere.png pipe two
expect_line out "b.png -> $tmp/two/b.png"
expect_line err "kova scene asset: not found: nowhere.png"
expect_line err "kova scene asset: not found: pipe"
expect_line err "kova scene asset: not found: two"

KOVA_SCENE_BASE_PATH="$tmp/base" expect "$kova" scene asset tex/a.png
expect_line out "tex/a.png -> $tmp/base/tex/a.png"
KOVA_TEST_FOLDER="$tmp/base" expect "$kova" scene asset '${KOVA_TEST_FOLDER}/tex/a.png'
expect_line out "\${KOVA_TEST_FOLDER}/tex/a.png -> $tmp/base/tex/a.png"

expect "$kova" scene asset --search-folder "$tmp/job" --show-list j.png
expect_line out "dir $tmp/job/"
[ "$(printf '%s\n' "$out" | head -1)" = "dir $tmp/job/" ] || fail "the search folder is not first"
expect_line out "j.png -> $tmp/job/j.png"

expect_fail -s 2 "$kova" scene asset
expect_fail -s 2 "$kova" scene asset --search-folder
expect "$kova" scene asset --help
expect_match out "^usage: kova scene asset"
