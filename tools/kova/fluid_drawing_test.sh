#!/usr/bin/env bash
# kova fluid spline and surface: spline values, derivatives and inverses; primitives drawn on
# the pixel surface into a PNG; malformed operations refused with FILE:LINE and exit 2.
set -euo pipefail
kova=$1
root=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ "$("$kova" fluid spline 0,1,2 --eval 0.5 3 | tr '\n' ' ')" = "eval 0.5 0.5 1 eval 3 3 1 " ]
[ "$("$kova" fluid spline 0,1,2 --flags 4 --eval 3)" = "eval 3 2 0" ]
[ "$("$kova" fluid spline 0,10,20 --inverse -5 25 | tr '\n' ' ')" = "inverse -5 -0.5 inverse 25 2.5 " ]
[ "$("$kova" fluid spline 0,0,1 --flags 2 --inverse -1)" = "inverse -1 0" ]
[ "$("$kova" fluid spline 0,1 --flags 1 --eval 2 4 0.5 | tr '\n' ' ')" = "eval 2 0 0 eval 4 0 0 eval 0.5 0.5 1.5 " ]

"$kova" fluid surface 256 160 "$root/examples/fluid/surface.ops" -o "$tmp/s.png" |
    grep -qx "wrote $tmp/s.png: 256 x 160"
[ "$(head -c 8 "$tmp/s.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]
printf 'fill 0 0 4 4 ff\nplot nan 1 ffffff\nellipse 2 2 1e30 1e30 ffffff outline\n' >"$tmp/ok.ops"
"$kova" fluid surface 4 4 "$tmp/ok.ops" -o "$tmp/ok.png" >/dev/null
for ops in 'wobble 1 2' 'fill 0 0 1' 'plot 1 x ff' 'ellipse 1 1 1 1 ff round' 'line 0 0 1 1 zz'; do
    printf 'flags 0\n%s\n' "$ops" >"$tmp/bad.ops"
    set +e
    err=$("$kova" fluid surface 4 4 "$tmp/bad.ops" -o "$tmp/bad.png" 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "'$ops': exit $rc" >&2; exit 1; }
    grep -q "^kova fluid: $tmp/bad.ops:2: " <<<"$err" || { echo "'$ops': $err" >&2; exit 1; }
done
for bad in "spline 0,x" "spline 0,1 --flags 16" "surface 0 4 $tmp/ok.ops -o $tmp/x.png"; do
    set +e
    "$kova" fluid $bad >/dev/null 2>&1
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "fluid $bad: exit $rc" >&2; exit 1; }
done
echo "kova fluid spline and surface test passed"
