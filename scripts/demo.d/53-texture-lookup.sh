# demo: texture lookup: one point of a 1024 x 1024 checker at footprints 0, one texel, the whole texture and four textures, then bicubic and quadratic at level 0 (each line: level R G B A)
set -e
for footprint in "0 0" "0.0009765625 0.0009765625" "1 1" "4 4"; do
    # shellcheck disable=SC2086
    "$KOVA" texture lookup --pattern checker 1024x1024 0.3 0.6 $footprint
done
"$KOVA" texture lookup --pattern checker 1024x1024 0.3 0.6 --interp 1
"$KOVA" texture lookup --pattern checker 1024x1024 0.3 0.6 --interp 2
