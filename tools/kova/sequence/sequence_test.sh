#!/usr/bin/env bash
# kova sequence: template expansions, frame numbers, wildcard matches, sequence patterns and
# extensions; finding frames exactly and nearest in the example folder (a gap, an unpadded file, a file in
# other case); listing a sequence; wrong frames refused with exit 2.
source "$(dirname "$0")/../common/test_lib.sh"
kova=$1
frames=$2/examples/fluid/frames
# says OUTPUT ARGS...: kova sequence ARGS prints exactly OUTPUT.
says() {
    local want=$1
    shift
    expect "$kova" sequence "$@"
    expect_text out "$want"
}
says 'c:\cache\fire_-007.ixt' expand 'c:\cache\fire_####.ixt' -7
says 'fire_   7.ixt' expand 'fire_%4d.ixt' 7
says 'fire_0007.ixt' expand 'fire_<frame04>.ixt' 7
says '100%%_0003.ixt' expand '100%%_####.ixt' 3
says 'fire_*.ixt' expand 'fire_####.ixt' 2147483647 '*'
says "fire_-5.ixt: -5
fire_99999999999.ixt: none" number fire_-5.ixt fire_99999999999.ixt
says 12 match 'c:\c\fire_0012.ixt' 'c:\c\fire_*.ixt'
says none match 'c:\c\fire_ab.ixt' 'c:\c\fire_*.ixt'
says 'c:\out\shot_####.png' pattern 'c:\out\shot.png' 0
# The extension of the whole path: none, a dot in a folder name, upper case, a trailing dot.
says '' extension 'D:/v/File'
says '2/file' extension 'D:/v.2/File'
says 'kvscene' extension 'c:\Shots\A.KvScene'
says 'gz' extension 'a.TAR.GZ'
says '' extension 'shot.'
says "2 $frames/fire_0002.ixt" find "$frames/fire_####.ixt" 2
says "6 $frames/fire_0006.ixt" find "$frames/fire_####.ixt" 5 --nearest
says "7 $frames/fire_7.ixt" find "$frames/fire_####.ixt" 7
says "none $frames/fire_0001.ixt" find "$frames/fire_0001.ixt" 3
expect_fail -s 1 "$kova" sequence find "$frames/fire_####.ixt" 8
expect_text err "kova sequence: no file for frame 8 of $frames/fire_####.ixt"
expect "$kova" sequence list "$frames/fire_####.ixt"
[ "$(cut -d' ' -f1 <<<"$out" | tr '\n' ' ')" = "1 2 3 6 7 " ] || fail "not frames 1 2 3 6 7: $out"
for bad in "expand a_# 99999999999" "expand a_# x" "find a_# 1 --mode 5" "pattern p.png x"; do
    # shellcheck disable=SC2086
    expect_fail -s 2 "$kova" sequence $bad
    expect_match err '^kova sequence: '
done
echo "kova sequence test passed"
