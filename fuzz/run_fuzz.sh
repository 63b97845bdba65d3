#!/usr/bin/env bash
# Runs fuzz harnesses of a -DKOVA_FUZZ=ON build, one after another, each for SECONDS (default
# 300) with one job, on a seed corpus of the tree's example and fixture files for its input
# (copied, never changed) plus its kept inputs under fuzz/corpus/NAME/. The fuzzer stops at its
# first finding, so a harness is started again on the grown corpus until its time is used up.
# Findings (crashes, hangs, out-of-memory inputs) land in OUT/artifacts/NAME/; once mended,
# copy each into fuzz/corpus/NAME/ so that make test replays it. One summary line per harness:
# executions, coverage (edges, features) and findings.
#   fuzz/run_fuzz.sh build/fuzz SECONDS OUT NAME...   (NAME without the _fuzz suffix)
set -euo pipefail
build=$(cd "${1:?build folder of a -DKOVA_FUZZ=ON build}" && pwd)
seconds=${2:-300}
out=${3:-$build/fuzz-runs}
mkdir -p "$out"
out=$(cd "$out" && pwd)
shift 3 || true
here=$(cd "$(dirname "$0")/.." && pwd)

# Seed files of a harness: paths relative to the tree, globs allowed.
seeds_of() {
    case $1 in
    host_scene | host_scene_modules) echo examples/host/*.json examples/render/*.json ;;
    host_kvhs) echo "$out/generated/kvhs/*" ;;
    openvdb_import) echo "$out/generated/vdb/*" ;;
    tiled_texture) echo texture/buffers/testdata/*.tif texture/buffers/testdata/*.exr \
        core/image/testdata/*.tif core/image/testdata/hostile/tiff_* ;;
    preview_scenes) echo examples/scene/*.kvscene examples/host/kovascene/*.kvscene ;;
    fluid_text) echo examples/fluid/*.log examples/fluid/*.curve examples/fluid/*.gradient \
        examples/fluid/*.script ;;
    scene_lexer | payload_decode) echo examples/scene/*.kvscene ;;
    kvmesh_file | kvmesh_voxel) echo examples/mesh/*.kvmesh ;;
    alembic_archive | alembic_meshfile) echo examples/alembic/*.abc ;;
    diagram_file) echo examples/fluid/*.dgm ;;
    gradient_file) echo examples/fluid/*.grd ;;
    ixt_reader) echo examples/fluid/cache/* ;;
    preview_grid) echo examples/fluid/*.json ;;
    render_scene) echo examples/render/*.json ;;
    kvscan) echo examples/scanned/*.kvscan ;;
    host_effect) echo examples/host/gpu/*.fx ;;
    *) ;;
    esac
}

# Saved host scenes made from the example scenes, as seeds of the saved-scene load.
make_kvhs_seeds() {
    mkdir -p "$out/generated/kvhs"
    local kova=$build/tools/kova/kova f
    [ -x "$kova" ] || return 0
    for f in "$here"/examples/host/*.json; do
        (cd "$here" && "$kova" host run "$f" --save "$out/generated/kvhs/$(basename "$f" .json).kvhs" \
            >/dev/null 2>&1) || true
    done
}

# The OpenVDB importer's fixtures as seeds of its harness, from the build's fixture writer or
# the one KOVA_VDB_FIXTURE_WRITER names.
make_vdb_seeds() {
    mkdir -p "$out/generated/vdb"
    local writer=${KOVA_VDB_FIXTURE_WRITER:-$build/platform/openvdbio/make_vdb_fixtures}
    [ -x "$writer" ] || return 0
    "$writer" "$out/generated/vdb" >/dev/null 2>&1 || true
}

# OpenVDB leaks the tree nodes it had read when a damaged file throws (its own allocations, as
# platform/openvdbio/lsan.supp says for the tests): that harness runs without leak detection.
leaks_of() {
    case $1 in
    openvdb_import) echo 0 ;;
    *) echo 1 ;;
    esac
}

# The OpenVDB importer logs every file OpenVDB refuses: its output is closed (libFuzzer keeps
# its own and the sanitizers' reports), or the log grows by gigabytes.
flags_of() {
    case $1 in
    openvdb_import) echo -close_fd_mask=3 ;;
    *) ;;
    esac
}

run_one() {
    local name=$1 harness=$build/fuzz/$1_fuzz start end left runs=0 execs=0 n cov=0 ft=0 c f
    local corpus=$out/corpus/$name artifacts=$out/artifacts/$name seeds=$out/seeds/$name
    mkdir -p "$corpus" "$artifacts" "$seeds"
    for f in $(cd "$here" && eval echo $(seeds_of "$name")); do
        case $f in /*) ;; *) f=$here/$f ;; esac
        [ -f "$f" ] && cp "$f" "$seeds/" || true
    done
    if [ -d "$here/fuzz/corpus/$name" ]; then
        cp "$here/fuzz/corpus/$name"/* "$seeds/" 2>/dev/null || true
    fi
    : >"$out/$name.log"
    start=$(date +%s)
    end=$((start + seconds))
    while left=$((end - $(date +%s))) && [ "$left" -gt 5 ]; do
        runs=$((runs + 1))
        ASAN_OPTIONS=${ASAN_OPTIONS:-detect_odr_violation=0:detect_leaks=$(leaks_of "$name")} \
            "$harness" "$corpus" "$seeds" -jobs=1 -workers=1 -max_total_time="$left" \
            -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=1 \
            -artifact_prefix="$artifacts/" $(flags_of "$name") >"$out/$name.run.log" 2>&1 || true
        # With -jobs the output goes to fuzz-N.log in the working folder.
        for c in fuzz-*.log; do
            [ -f "$c" ] && cat "$c" >>"$out/$name.run.log" && rm -f "$c"
        done
        cat "$out/$name.run.log" >>"$out/$name.log"
        n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/$name.run.log" | grep -o '[0-9]*$' | tail -1 || true)
        execs=$((execs + ${n:-0}))
        c=$(grep -o 'cov: [0-9]*' "$out/$name.run.log" | tail -1 | grep -o '[0-9]*' || true)
        f=$(grep -o 'ft: [0-9]*' "$out/$name.run.log" | tail -1 | grep -o '[0-9]*' || true)
        if [ "${c:-0}" -gt "$cov" ]; then cov=$c; fi
        if [ "${f:-0}" -gt "$ft" ]; then ft=$f; fi
    done
    printf '%s: %s s, %s execs in %s runs, cov %s, ft %s, corpus %s, findings %s\n' "$name" \
        "$(($(date +%s) - start))" "$execs" "$runs" "$cov" "$ft" \
        "$(find "$corpus" -type f | wc -l)" "$(find "$artifacts" -type f | wc -l)"
}

mkdir -p "$out"
for name in "$@"; do
    case $name in
    host_kvhs) make_kvhs_seeds ;;
    openvdb_import) make_vdb_seeds ;;
    esac
    # libFuzzer writes its worker's log into the working folder: one folder per harness.
    mkdir -p "$out/work/$name"
    (cd "$out/work/$name" && run_one "$name")
done
