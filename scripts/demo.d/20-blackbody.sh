# demo: black-body colours: a candle, tungsten, daylight and a blue sky in three working spaces
set -e
for kelvin in 1900 3200 6500 12000; do
    for space in 0 1 2; do
        printf '%6s K  space %s  ' "$kelvin" "$space"
        "$KOVA" blackbody "$kelvin" "$space"
    done
done
echo "0 K in linear sRGB: $("$KOVA" blackbody 0)"
expect_failure "working space 7 does not exist, so it is refused" "$KOVA" blackbody 6500 7
