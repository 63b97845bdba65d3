# demo: the module's message boxes and progress window: a Yes/No box answered Yes, a muted message shown twice, a progress run cancelled half-way
set -e
out=${DEMO_OUT:-$(mktemp -d)}
echo "-- a question answered Yes:"
"$KOVA" fluid messagebox --type 0x24 --answer 6 "Overwrite the cache files?"
echo "-- a warning the user mutes by ticking the check box; the second time it is only logged:"
rm -f "$out/fluid_dontshow.txt"
"$KOVA" fluid messagebox --type 0x30 --mute-table "$out/fluid_dontshow.txt" --bit 40 --tick \
    "The grid is very large" 2>&1
"$KOVA" fluid messagebox --type 0x30 --mute-table "$out/fluid_dontshow.txt" --bit 40 \
    "The grid is very large" 2>&1
echo "-- a counting operation of 100 steps, Cancel pressed at step 50:"
"$KOVA" fluid progress --total 100 --cancel-at 50 --step-ms 20
