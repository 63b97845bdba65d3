# demo: the cosine spectrum of a small grid, forward and back: a random grid comes back shifted
# by half a cell and averaged with its neighbour, a constant field comes back unchanged
set -e
out=${DEMO_OUT:-$(mktemp -d)}
# 16^3 floats from 0.5 to 1 (random low bytes under exponent byte 0x3f), and a constant 3.
LC_ALL=C awk 'BEGIN { srand(75); for (i = 0; i < 4096; i++)
    printf "%c%c%c%c", int(rand() * 256), int(rand() * 256), int(rand() * 128), 63 }' \
    >"$out/spectrum_random.f32"
LC_ALL=C awk 'BEGIN { for (i = 0; i < 4096; i++) printf "%c%c%c%c", 0, 0, 64, 64 }' \
    >"$out/spectrum_constant.f32"
for grid in random constant; do
    "$KOVA" fluid spectrum --size 16,16,16 "$out/spectrum_$grid.f32" "$out/spectrum_$grid.fwd"
    "$KOVA" fluid spectrum --size 16,16,16 --backward "$out/spectrum_$grid.fwd" \
        "$out/spectrum_$grid.back"
    paste <(od -An -v -f -w4 "$out/spectrum_$grid.f32") \
        <(od -An -v -f -w4 "$out/spectrum_$grid.back") |
        awk -v g="$grid" '{ d = $2 - $1; if (d < 0) d = -d; if (d > m) m = d }
            END { printf "round trip of the %s grid: largest difference from the input %.3g\n", g, m }'
done
