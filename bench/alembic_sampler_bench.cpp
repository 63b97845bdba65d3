// Sampling 10 M V3f and C3h elements of an in-memory Alembic archive through the samplers'
// sample() beside a plain loop converting the same loaded arrays.
#include "platform/alembic/testing.h"
#include "scene/alembic/alembic_samplers.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace KUtils;
using namespace Alembic::AbcTesting;

namespace {

// Three ways of filling an array of Vector from one stored channel are timed: a sample() call per
// index, a single sampleAll(), and a loop over the typed array itself. All read from one archive
// that is built in memory on first use. Samplers, loaded arrays and output vectors are set up
// before the timed loops, which leaves the conversion and the writes to be measured. Items are
// elements in every case, so the rates compare directly.
constexpr size_t kElements = 10000000;

const IArchive& archive() {
    static const IArchive a = [] {
        std::vector<V3f> points(kElements);
        std::vector<C3h> colours(kElements);
        for (size_t i = 0; i < kElements; ++i) {
            // Each index below 2^24 = 16,777,216 is exact in a float, so the x values of all 10 M
            // points are distinct.
            points[i] = V3f(float(i), float(i % 7), -float(i % 13));
            // Stored as halves, the colours need a real conversion to float, where the points need
            // just a copy.
            colours[i] = C3h(half(float(i % 255) / 255.0f), half(0.5f), half(float(i % 3)));
        }
        ArchiveBuilder b;
        b.top().properties().array<V3fTPTraits>("P", {points});
        b.top().properties().array<C3hTPTraits>("Cd", {colours});
        return b.archive();
    }();
    return a;
}

void BM_Sampler(benchmark::State& state, const char* name) {
    CountedPtr<VectorSampler> sampler;
    // The sampler is used only after a true result; a missing one is reported as an error, not as
    // a very fast run.
    if (!createVectorSampler(0, 0.0, archive().getTop().getProperties(), name, false, sampler)) {
        state.SkipWithError("no sampler");
        return;
    }
    std::vector<Vector> out(sampler->count());
    for (auto _ : state) {
        const uint32_t n = sampler->count();
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = sampler->sample(i);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(out.size()));
}

// The same through sampleAll, the form the voxel builds use for whole channels.
void BM_SampleAll(benchmark::State& state, const char* name) {
    CountedPtr<VectorSampler> sampler;
    if (!createVectorSampler(0, 0.0, archive().getTop().getProperties(), name, false, sampler)) {
        state.SkipWithError("no sampler");
        return;
    }
    std::vector<Vector> out(sampler->count());
    for (auto _ : state) {
        // sampleAll is given a bare pointer, so out must already have room for count() elements.
        sampleAll(*sampler, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(out.size()));
}

template <class TRAITS>
void BM_PlainLoop(benchmark::State& state, const char* name) {
    // kNoMatching leaves the property's interpretation metadata unchecked; TRAITS still sets the
    // element type read.
    const Alembic::Abc::ITypedArrayProperty<TRAITS> p(archive().getTop().getProperties(), name,
                                                      Alembic::Abc::kNoMatching);
    // in points into this sample, which must therefore live through all iterations.
    const auto sample = p.getValue();
    std::vector<Vector> out(sample->size());
    for (auto _ : state) {
        const auto* in = sample->get();
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = Vector(float(in[i][0]), float(in[i][1]), float(in[i][2]));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(out.size()));
}

// Gives one instance of the template a plain name for BENCHMARK_CAPTURE, which also prints it in
// the results.
void BM_PlainLoopV3f(benchmark::State& state, const char* name) {
    BM_PlainLoop<Alembic::Abc::V3fTPTraits>(state, name);
}
void BM_PlainLoopC3h(benchmark::State& state, const char* name) {
    BM_PlainLoop<Alembic::Abc::C3hTPTraits>(state, name);
}

} // namespace

// V3f is just a label in the reported name; "P" is the property name passed to the function.
BENCHMARK_CAPTURE(BM_Sampler, V3f, "P")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleAll, V3f, "P")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainLoopV3f, V3f, "P")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sampler, C3h, "Cd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SampleAll, C3h, "Cd")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PlainLoopC3h, C3h, "Cd")->Unit(benchmark::kMillisecond);
