// The liquid mesher's ocean build: a flat 128 x 128 x 64 water container under the ocean
// stand-in map, seen at 1280 x 720 and 1920 x 1080 from above one side, meshed by marching cubes
// and post-processed (extension to the horizon, sheet, stitching, three subdivision iterations,
// smoothing tags and detail normals), one job and all jobs. Beside it the floor: one plain
// ray-plane hit per sheet sample through the same camera, and OpenVDB's volumeToMesh of the same
// grid for the container part. Counters: the mesh's checksum, sheet triangles, and the
// allocator's live bytes that the extension adds per million sheet triangles. "All jobs" is one
// a core the process may run on; KOVA_BENCH_LOG=FILE keeps the builds' stage times.
#include "bench/mesher_bench_common.h"
#include "core/thread_manager.h"
#include "fluid/mesher/host/mesher_params_max.h"
#include "fluid/mesher/mesher.h"
#include "fluid/util/log_message.h"
#include "platform/host/texmap.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using KUtils::Vector;

constexpr int kNx = 128, kNy = 128, kNz = 64;

struct Scene {
    KovaHost::OceanMap map;
    MesherParamsMax params;
    DisplacementFade fade;
    SharedRef<MesherCamera> camera;

    Scene(int w, int h) {
        map.setWaves(8, 0.6f, 14.0f, 1);
        params.setDisplacementParams(5, 1, 0.5f, false, 0, false, 0.5f, 50.0f, 1.0f, true, 0.0f,
                                     0.0f, 0.1f, 0.06f, false, 20, false, 20, false, 20, true,
                                     1.0f);
        const int32_t res[3] = {kNx, kNy, kNz};
        params.setup(nullptr, res, KUtils::ColumnTransform::identity(),
                     KUtils::RowMatrix34::identity(), false, false, 1.0f, &fade, {0, 0, 1});
        fade.gridToWorld = params.gridToWorld;
        fade.worldToGrid = params.worldToGrid;
        params.displacementMap = &map;
        params.probeDisplacementUniformity(nullptr, KUtils::RowMatrix34::identity(),
                                           params.worldUpAxis, false);
        // The tool's camera rule: 20 cells above the water behind the grid's front side.
        const Vector position(64, -40, 52), target(64, 90, 20);
        const Vector f = KUtils::normaliseOrKeep(target - position);
        const Vector r = KUtils::normaliseOrKeep(KUtils::cross(f, {0, 0, 1}));
        MesherCameraDesc d;
        d.width = w;
        d.height = h;
        d.setTransform(KUtils::RowMatrix34::identity());
        d.setFrame(position, f, KUtils::cross(r, f), r, KUtils::RowMatrix34::identity());
        d.setFov(1.0f);
        auto* cam = new MesherCameraDefault;
        cam->setView(d);
        camera.adopt(cam);
        params.camera = camera;
    }

    void grid(TRNUtils::TrnArray<float, int64_t>& out) {
        buildMeshingMask(params, nullptr, false, out);
    }
};

// Quiet: the mesher's log lines go nowhere, or to the file KOVA_BENCH_LOG names (the stage
// times of every build).
struct QuietLog {
    QuietLog() {
        const char* file = std::getenv("KOVA_BENCH_LOG");
        TRNUtils::setLogFile(file && *file ? file : "/dev/null");
    }
    ~QuietLog() { TRNUtils::setLogFile(nullptr); }
};

void BM_OceanBuild(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const int jobs = state.range(2) ? meshBench::allJobs() : 1;
    QuietLog quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    Scene scene(w, h);
    Mesher mesher(&pool);
    int64_t triangles = 0;
    uint32_t checksum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TRNUtils::TrnArray<float, int64_t> grid;
        scene.grid(grid);
        TrnModifiableMesh mesh;
        state.ResumeTiming();
        mesher.marchCubes(grid, scene.params, nullptr, mesh, jobs);
        MesherParams* all[1] = {&scene.params};
        mesher.postProcessMesh(&mesh, all, 1, true, nullptr, nullptr, jobs);
        triangles = mesh.triangles.count;
        benchmark::DoNotOptimize(mesh.vertices.data);
        state.PauseTiming();
        checksum = meshBench::checksumOf(mesh);
        state.ResumeTiming();
    }
    state.counters["triangles"] = double(triangles);
    state.counters["checksum"] = double(checksum);
}

// The detail stage's plain relaxation alone: the ocean built without its detail stage once, its
// smoothing tags made as that stage makes them, then the 100 plain passes timed from the same
// positions each time. Counters: the smoothed positions' checksum and the passes' vertex visits.
void BM_OceanDetailSmoothing(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const int jobs = state.range(2) ? meshBench::allJobs() : 1;
    QuietLog quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    Scene scene(w, h);
    Mesher mesher(&pool);
    TRNUtils::TrnArray<float, int64_t> grid;
    scene.grid(grid);
    TrnModifiableMesh mesh;
    mesher.marchCubes(grid, scene.params, nullptr, mesh, jobs);
    MesherParams* all[1] = {&scene.params};
    mesher.postProcessMesh(&mesh, all, 1, false, nullptr, nullptr, jobs);
    const uint8_t unnormalised = 0;
    Mesher::NormalsWork normals{&mesh, &scene.params, &unnormalised};
    mesher.workRecord = &normals;
    mesher.runMemberJob(Mesher::computeVertexNormalsJob, nullptr);
    Mesher::OceanWork ocean{&mesh, &scene.params};
    mesher.split(mesh.vertices.count);
    mesher.workRecord = &ocean;
    mesher.runMemberJob(Mesher::computeSmoothingTagsJob, nullptr);
    mesher.workRecord = nullptr;
    std::vector<KUtils::Vector> start(size_t(mesh.vertices.count));
    int64_t visits = 0;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        start[size_t(i)] = mesh.vertices.data[i].position;
        visits += std::clamp(mesh.vertices.data[i].tag, 0, 100);
    }
    uint32_t checksum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            mesh.vertices.data[i].position = start[size_t(i)];
        }
        state.ResumeTiming();
        mesher.smoothMesh(mesh, scene.params, 100, nullptr, true);
        state.PauseTiming();
        checksum = meshBench::checksumOf(mesh);
        state.ResumeTiming();
    }
    state.counters["checksum"] = double(checksum);
    state.counters["visits"] = double(visits);
}

// The extension alone, once: its sheet triangles and the live bytes it adds.
void BM_OceanSheetMemory(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    QuietLog quiet;
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    Scene scene(w, h);
    Mesher mesher(&pool);
    int64_t sheet = 0, bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TRNUtils::TrnArray<float, int64_t> grid;
        scene.grid(grid);
        TrnModifiableMesh mesh;
        mesher.marchCubes(grid, scene.params, nullptr, mesh, 1);
        const int64_t before = mesh.triangles.count;
        const int64_t live = KUtils::vallocTesting::figures().liveBytes;
        MesherParams* all[1] = {&scene.params};
        state.ResumeTiming();
        mesher.extendOcean(&mesh, all, 1);
        state.PauseTiming();
        sheet = mesh.triangles.count - before;
        bytes = KUtils::vallocTesting::figures().liveBytes - live;
        state.ResumeTiming();
    }
    state.counters["sheetTriangles"] = double(sheet);
    state.counters["MB/Msheettri"] = sheet ? double(bytes) / double(sheet) : 0.0;
}

// The floor of the sheet: one ray-plane hit per sample of rows one pixel apart over the image
// and its one-pixel border.
void BM_PlaneHits(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    Scene scene(w, h);
    const MesherCamera& cam = *scene.camera.get();
    const float level = scene.params.waterLevelCells;
    int64_t hits = 0;
    for (auto _ : state) {
        hits = 0;
        Vector q, sum;
        for (int y = -1; y <= h; ++y) {
            for (int x = -1; x <= w; ++x) {
                if (cam.intersectAxisPlane(float(x), float(y), level, 2, q)) {
                    ++hits;
                    sum = sum + q;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["hits"] = double(hits);
}

void BM_VolumeToMesh(benchmark::State& state) {
    Scene scene(64, 36);
    TRNUtils::TrnArray<float, int64_t> values;
    scene.grid(values);
    meshBench::volumeToMeshLoop(state, values.data, kNx, kNy, kNz, 0.0f, 0.5);
}

// (width, height, all jobs)
BENCHMARK(BM_OceanBuild)
    ->Args({1280, 720, 0})
    ->Args({1280, 720, 1})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OceanDetailSmoothing)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OceanSheetMemory)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_PlaneHits)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VolumeToMesh)->Unit(benchmark::kMillisecond);

} // namespace
