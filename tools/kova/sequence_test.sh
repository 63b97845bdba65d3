#!/usr/bin/env bash
# kova sequence: template expansions, frame numbers, wildcard matches and sequence patterns;
# finding frames exactly and nearest in the example folder (a gap, an unpadded file, a file in
# other case); listing a sequence; wrong frames refused with exit 2.
set -euo pipefail
kova=$1
frames=$2/examples/fluid/frames
[ "$("$kova" sequence expand 'c:\cache\fire_####.ixt' -7)" = 'c:\cache\fire_-007.ixt' ]
[ "$("$kova" sequence expand 'fire_%4d.ixt' 7)" = 'fire_   7.ixt' ]
[ "$("$kova" sequence expand 'fire_<frame04>.ixt' 7)" = 'fire_0007.ixt' ]
[ "$("$kova" sequence expand '100%%_####.ixt' 3)" = '100%%_0003.ixt' ]
[ "$("$kova" sequence expand 'fire_####.ixt' 2147483647 '*')" = 'fire_*.ixt' ]
[ "$("$kova" sequence number fire_-5.ixt fire_99999999999.ixt | tr '\n' ' ')" = \
  "fire_-5.ixt: -5 fire_99999999999.ixt: none " ]
[ "$("$kova" sequence match 'c:\c\fire_0012.ixt' 'c:\c\fire_*.ixt')" = 12 ]
[ "$("$kova" sequence match 'c:\c\fire_ab.ixt' 'c:\c\fire_*.ixt')" = none ]
[ "$("$kova" sequence pattern 'c:\out\shot.png' 0)" = 'c:\out\shot_####.png' ]
[ "$("$kova" sequence find "$frames/fire_####.ixt" 2)" = "2 $frames/fire_0002.ixt" ]
[ "$("$kova" sequence find "$frames/fire_####.ixt" 5 --nearest)" = "6 $frames/fire_0006.ixt" ]
[ "$("$kova" sequence find "$frames/fire_####.ixt" 7)" = "7 $frames/fire_7.ixt" ]
[ "$("$kova" sequence find "$frames/fire_0001.ixt" 3)" = "none $frames/fire_0001.ixt" ]
set +e
err=$("$kova" sequence find "$frames/fire_####.ixt" 8 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" = 1 ] && [ "$err" = "kova sequence: no file for frame 8 of $frames/fire_####.ixt" ] ||
    { echo "unexpected: $rc $err" >&2; exit 1; }
[ "$("$kova" sequence list "$frames/fire_####.ixt" | cut -d' ' -f1 | tr '\n' ' ')" = "1 2 3 6 7 " ]
for bad in "expand a_# 99999999999" "expand a_# x" "find a_# 1 --mode 5" "pattern p.png x"; do
    set +e
    err=$("$kova" sequence $bad 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "sequence $bad: exit $rc" >&2; exit 1; }
    grep -q '^kova sequence: ' <<<"$err" || { echo "sequence $bad: $err" >&2; exit 1; }
done
echo "kova sequence test passed"
