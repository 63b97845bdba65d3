# demo: car paint flake map: seeded flakes through the point tree into the normal map (simple filtering) and the coverage of the directional map
set -e
"$KOVA" carpaint flakemap --size 512 --density 2 --filtering simple -o "$DEMO_OUT/carpaint-flakes.png"
"$KOVA" carpaint flakemap --size 512 --density 2 --filtering directional --bitmap 9 \
    -o "$DEMO_OUT/carpaint-flakes-coverage.png"
