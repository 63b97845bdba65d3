#!/usr/bin/env bash
# Runs the image harness once per format family (KOVA_FUZZ_FORMAT: each input loaded once, under
# that family's extension, or without one for "content"), each on a seed corpus of the committed
# image fixtures and the hostile files, for SECONDS each (default 600), JOBS families at a time
# (default 4). Crashes, hangs and out-of-memory inputs land in OUT/artifacts/FAMILY/;
# commit what they show under core/image/testdata/hostile/ with the mend.
#   fuzz/run_image_fuzz.sh build/fuzz [SECONDS] [JOBS] [OUT]
set -euo pipefail
build=${1:?build folder of a -DKOVA_FUZZ=ON build}
seconds=${2:-600}
jobs=${3:-4}
out=${4:-$build/image-fuzz}
here=$(cd "$(dirname "$0")/.." && pwd)
harness="$build/fuzz/image_load_fuzz"
# KOVA_FUZZ_FAMILIES="tif pic" runs only those.
read -r -a families <<<"${KOVA_FUZZ_FAMILIES:-png tga jpg bmp exr hdr sgi pic tif psd dds content}"

mkdir -p "$out/seeds"
find "$here/core/image/testdata" -type f ! -name '*.rgba' ! -name '*.rgba16' ! -name '*.sh' \
    ! -name '*.py' -exec cp {} "$out/seeds/" \;

# One family: the fuzzer stops at its first finding, so it is started again on the grown corpus
# until the time is used up; executions add up and the peak is the largest of the runs.
run() {
    local family=$1 start end left runs=0 execs=0 peak=0 n p
    mkdir -p "$out/corpus/$family" "$out/artifacts/$family"
    : >"$out/$family.log"
    start=$(date +%s)
    end=$((start + seconds))
    while left=$((end - $(date +%s))) && [ "$left" -gt 5 ]; do
        runs=$((runs + 1))
        KOVA_FUZZ_FORMAT=$family "$harness" "$out/corpus/$family" "$out/seeds" \
            -max_total_time="$left" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
            -print_final_stats=1 -artifact_prefix="$out/artifacts/$family/" \
            >"$out/$family.run.log" 2>&1 || true
        cat "$out/$family.run.log" >>"$out/$family.log"
        n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$family.run.log" | grep -o '[0-9]*$' || echo 0)
        p=$(grep -o 'stat::peak_rss_mb: *[0-9]*' "$out/$family.run.log" | grep -o '[0-9]*$' || echo 0)
        execs=$((execs + ${n:-0}))
        if [ "${p:-0}" -gt "$peak" ]; then peak=$p; fi
    done
    printf '%s: %s s, %s execs in %s runs, %s findings, peak %s MB\n' "$family" \
        "$(($(date +%s) - start))" "$execs" "$runs" \
        "$(find "$out/artifacts/$family" -type f | wc -l)" "$peak"
}

running=0
for family in "${families[@]}"; do
    run "$family" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
