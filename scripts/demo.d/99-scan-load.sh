# demo: the example scan loaded with the module log: the precomputation passes (average BRDF,
# colour keys, zone divisors, inverse light tables) in order, timing values filtered out; then
# the light distribution for the zenith view (cumulative, and the probability buffer's cell)
set -e
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 "$EXAMPLES/scanned/make_scan.py" "$out/leather.kvscan"
"$KOVA" scan info "$out/leather.kvscan" --log |
    sed -E -e 's/(time|plain|spectrum|inv|load):[0-9.e+-]+( ms)?/\1:T/' \
        -e 's/in [0-9.]+ sec/in T sec/' -e 's/^(init jobs [^ ]+) [0-9]+$/\1 N/' \
        -e "s|$out|OUT|g"
"$KOVA" scan pdf "$out/leather.kvscan" --view 0,0,1
"$KOVA" scan inverse "$out/leather.kvscan" --light 0
