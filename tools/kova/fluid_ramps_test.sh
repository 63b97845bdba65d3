#!/usr/bin/env bash
# kova fluid curve and gradient: the example ramps evaluated, a point made a Bezier key, plots
# written; malformed files refused with FILE:LINE and exit 2, invalid curves with exit 1.
set -euo pipefail
kova=$1
root=$2
ex=$root/examples/fluid
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
[ "$("$kova" fluid curve "$ex/fire.curve" --eval 0 0.6)" = "0 0
0.600000024 0.899999976" ]
printf 'linear 0 0\nlinear 1 1\n' >"$tmp/line.curve"
[ "$("$kova" fluid curve "$tmp/line.curve" --eval 2)" = "2 2" ]
[ "$("$kova" fluid curve "$tmp/line.curve" --mode 2 --eval 2)" = "2 1" ]
out=$("$kova" fluid curve "$tmp/line.curve" --make 1 smooth --width 10 --points)
grep -qx 'setPointType: true' <<<"$out"
grep -qx '2 smooth 1 1' <<<"$out"
grep -qx '3 out 1.45000005 1.45000005' <<<"$out"
"$kova" fluid curve "$ex/smoke_opacity.curve" --plot "$tmp/c.png" --size 200x100 |
    grep -qx "wrote $tmp/c.png: 200 x 100"
g=$("$kova" fluid gradient "$ex/fire_linear.gradient" --eval 0.5 0.125)
grep -qx '0.5 1 0.449999988 0.0500000007' <<<"$g"
"$kova" fluid gradient "$ex/fire.gradient" --plot "$tmp/g.png" | grep -q "^wrote $tmp/g.png"
[ "$(head -c 8 "$tmp/g.png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ]

for bad in 'wavy 0 0' 'linear 0' 'linear x 1' 'linear nan 1' 'range 0 0 1'; do
    printf 'linear -1 0\n%s\n' "$bad" >"$tmp/bad.curve"
    set +e
    err=$("$kova" fluid curve "$tmp/bad.curve" 2>&1 >/dev/null)
    rc=$?
    set -e
    [ "$rc" = 2 ] || { echo "'$bad': exit $rc" >&2; exit 1; }
    grep -q "^kova fluid curve: $tmp/bad.curve:2: " <<<"$err" || { echo "'$bad': $err" >&2; exit 1; }
done
printf 'in 0 0\nlinear 1 1\n' >"$tmp/invalid.curve"
set +e
err=$("$kova" fluid curve "$tmp/invalid.curve" 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" = 1 ] && grep -q 'the points do not form a valid curve' <<<"$err" ||
    { echo "invalid curve: $rc $err" >&2; exit 1; }
printf 'mode 7\nkey 0 1 1\n' >"$tmp/bad.gradient"
set +e
"$kova" fluid gradient "$tmp/bad.gradient" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" = 2 ] || { echo "bad gradient: exit $rc" >&2; exit 1; }
echo "kova fluid curve and gradient test passed"
