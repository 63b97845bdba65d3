// The OpenVDB importer stand-in against OpenVDB doing the same work, on a 256^3 fog sphere
// written once to a temporary file (read from the page cache on every iteration):
// (a) BM_ImportFrameVDB (importFrameVDB, densification included) beside BM_OpenVDBReadToDense
//     (io::File::readGrid + tools::copyToDense into a float array; goal: within 1.2x), each on
//     one thread (argument 0: no thread manager / copyToDense serial) and on all (argument 1:
//     the pool's workers / OpenVDB's TBB), and
//     BM_NativeReadSameGrid (readIxtaCacheFile + getChannel of the same values stored natively;
//     reported, no goal);
// (b) BM_SampleExternal / BM_SampleDense (sampleChannelsTrilinear of the imported external
//     channel and of a dense copy at 10^6 random points) beside BM_OpenVDBBoxSampler
//     (tools::BoxSampler through a ValueAccessor on the sparse grid; goals: dense at least 2x
//     faster, external no slower), and BM_SamplePlainLoop (an inline trilinear loop over the
//     dense copy: the floor for the dense sampler).
#include "core/thread_manager.h"
#include "fluid/cache/frame_data.h"
#include "fluid/cache/importers.h"
#include "fluid/cache/native_reader.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/cache/testing/ixt_builder.h"
#include "fluid/cache/trilinear.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <openvdb/openvdb.h>
#include <openvdb/tools/Dense.h>
#include <openvdb/tools/Interpolation.h>
#include <openvdb/tools/LevelSetSphere.h>
#include <openvdb/tools/LevelSetUtil.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Files {
    std::string dir;
    std::string vdb;
    std::string ixt;
    int32_t size[3] = {0, 0, 0};
    Files() {
        openvdb::initialize();
        char name[] = "/tmp/vdb_import_bench_XXXXXX";
        dir = mkdtemp(name);
        vdb = dir + "/fog.vdb";
        ixt = dir + "/fog.ixt";
        auto sphere = openvdb::tools::createLevelSetSphere<openvdb::FloatGrid>(
            125.0f, openvdb::Vec3f(0.0f), 1.0f, 3.0f);
        openvdb::tools::sdfToFogVolume(*sphere);
        sphere->setName("density");
        openvdb::io::File(vdb).write({sphere});
        // The same values densified, stored natively.
        const openvdb::CoordBBox box = sphere->evalActiveVoxelBoundingBox();
        for (int a = 0; a < 3; ++a) {
            size[a] = box.dim()[a];
        }
        std::vector<float> values(size_t(size[0]) * size[1] * size[2]);
        openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box, values.data());
        openvdb::tools::copyToDense(*sphere, dense);
        const std::vector<int32_t> block =
            cacheTesting::blockWords({cacheTesting::storedRecord(2, values)});
        cacheTesting::IxtBuilder b(5);
        b.tag(1).body.i32(1 << 2);
        b.tag(3).body.i32(size[0]).i32(size[1]).i32(size[2]).i32(int32_t(block.size()));
        for (int32_t w : block) {
            b.body.i32(w);
        }
        const cacheTesting::Bytes bytes = b.build();
        FILE* f = std::fopen(ixt.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        CacheIO::loadImporterDlls(2, KOVA_MODULES_DIR, "kova");
    }
    ~Files() {
        CacheIO::unloadImporterDlls();
        fs::remove_all(dir);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

int64_t cellsOf(const TorvaneFrameData& f) {
    return int64_t(f.gridSize[0]) * f.gridSize[1] * f.gridSize[2];
}

void BM_ImportFrameVDB(benchmark::State& state) {
    const Files& in = files();
    static KUtils::WinThreadManager pool{KUtils::getGlobalMemoryTracker()};
    KUtils::WinThreadManager* threads = state.range(0) ? &pool : nullptr;
    int64_t cells = 0;
    for (auto _ : state) {
        TorvaneFrameData f;
        if (CacheIO::importFrameVDB(in.vdb.c_str(), &f, "2,density;", false, threads) != 0) {
            state.SkipWithError("the import failed");
            break;
        }
        cells += cellsOf(f);
    }
    state.SetItemsProcessed(cells);
}
BENCHMARK(BM_ImportFrameVDB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenVDBReadToDense(benchmark::State& state) {
    const Files& in = files();
    int64_t cells = 0;
    for (auto _ : state) {
        openvdb::io::File file(in.vdb);
        file.open(false);
        auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
        file.close();
        const openvdb::CoordBBox box = grid->evalActiveVoxelBoundingBox();
        std::vector<float> values(size_t(box.volume()));
        openvdb::tools::Dense<float, openvdb::tools::LayoutXYZ> dense(box, values.data());
        openvdb::tools::copyToDense(*grid, dense, state.range(0) == 0);
        benchmark::DoNotOptimize(values.data());
        cells += int64_t(box.volume());
    }
    state.SetItemsProcessed(cells);
}
BENCHMARK(BM_OpenVDBReadToDense)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NativeReadSameGrid(benchmark::State& state) {
    const Files& in = files();
    int64_t cells = 0;
    for (auto _ : state) {
        TorvaneFrameData f;
        if (readIxtaCacheFile(in.ixt.c_str(), &f, true, false, false, nullptr) != 0 ||
            !f.getChannel(2)->present) {
            state.SkipWithError("the native read failed");
            break;
        }
        cells += cellsOf(f);
    }
    state.SetItemsProcessed(cells);
}
BENCHMARK(BM_NativeReadSameGrid)->Unit(benchmark::kMillisecond);

constexpr int kPoints = 1000000;

std::vector<float> points(const int32_t size[3]) {
    std::mt19937 random(5);
    std::vector<float> p(size_t(kPoints) * 3);
    for (int i = 0; i < kPoints * 3; ++i) {
        std::uniform_real_distribution<float> axis(0.0f, float(size[i % 3] - 1));
        p[size_t(i)] = axis(random);
    }
    return p;
}

enum class Sampling { External, Dense, PlainLoop };

// The points all lie inside the grid, so the plain loop needs no clamping: it is the floor of
// trilinear sampling from the same dense array, what a sampler could reach with no per-call
// work at all.
float plainTrilinear(const float* v, const int32_t size[3], const float* q) {
    const int32_t x = int32_t(q[0]), y = int32_t(q[1]), z = int32_t(q[2]);
    const float fx = q[0] - float(x), fy = q[1] - float(y), fz = q[2] - float(z);
    const int64_t row = size[0], layer = int64_t(size[0]) * size[1];
    const float* c = v + (z * layer + y * row + x);
    const float a = c[0] * (1 - fx) + c[1] * fx;
    const float b = c[row] * (1 - fx) + c[row + 1] * fx;
    const float d = c[layer] * (1 - fx) + c[layer + 1] * fx;
    const float e = c[layer + row] * (1 - fx) + c[layer + row + 1] * fx;
    return (a * (1 - fy) + b * fy) * (1 - fz) + (d * (1 - fy) + e * fy) * fz;
}

void sample(benchmark::State& state, Sampling how) {
    const Files& in = files();
    TorvaneFrameData f;
    if (CacheIO::importFrameVDB(in.vdb.c_str(), &f, "2,density;", false, nullptr) != 0) {
        state.SkipWithError("the import failed");
        return;
    }
    ChannelSlot slot;
    const ChannelSlot* s = f.getChannel(2);
    if (how != Sampling::External) {
        if (!slot.allocate(f.gridSize)) {
            state.SkipWithError("no memory");
            return;
        }
        for (int64_t i = 0; i < cellsOf(f); ++i) {
            slot.data->values.data[i] = s->data->valueAt(i);
        }
        s = &slot;
    }
    const std::vector<float> p = points(f.gridSize);
    double sum = 0.0;
    for (auto _ : state) {
        if (how == Sampling::PlainLoop) {
            for (int i = 0; i < kPoints; ++i) {
                sum += plainTrilinear(s->data->values.data, f.gridSize, &p[size_t(i) * 3]);
            }
            continue;
        }
        for (int i = 0; i < kPoints; ++i) {
            float v = 0.0f;
            sampleChannelsTrilinear(s, &p[size_t(i) * 3], &v, 1, 1u, 0u, 0);
            sum += v;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kPoints);
}
void BM_SampleExternal(benchmark::State& state) {
    sample(state, Sampling::External);
}
BENCHMARK(BM_SampleExternal)->Unit(benchmark::kMillisecond);
void BM_SampleDense(benchmark::State& state) {
    sample(state, Sampling::Dense);
}
BENCHMARK(BM_SampleDense)->Unit(benchmark::kMillisecond);
void BM_SamplePlainLoop(benchmark::State& state) {
    sample(state, Sampling::PlainLoop);
}
BENCHMARK(BM_SamplePlainLoop)->Unit(benchmark::kMillisecond);

void BM_OpenVDBBoxSampler(benchmark::State& state) {
    const Files& in = files();
    openvdb::io::File file(in.vdb);
    file.open(false);
    auto grid = openvdb::gridPtrCast<openvdb::FloatGrid>(file.readGrid("density"));
    file.close();
    const openvdb::Coord lo = grid->evalActiveVoxelBoundingBox().min();
    const std::vector<float> p = points(in.size);
    auto acc = grid->getConstAccessor();
    double sum = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) {
            const float* q = &p[size_t(i) * 3];
            const openvdb::Vec3R ip(q[0] + lo.x(), q[1] + lo.y(), q[2] + lo.z());
            sum += openvdb::tools::BoxSampler::sample(acc, ip);
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_OpenVDBBoxSampler)->Unit(benchmark::kMillisecond);

} // namespace
