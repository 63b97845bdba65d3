// The sample generator gives the same states and values on any number of threads.
#include "platform/kova/render/render_sequence.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace KUtils;

// States and values of dimensions 0 .. 3 for keys k of [first, end) (pixel and pair from k).
std::vector<float> valuesOf(KovaRenderer& renderer, int first, int end, uint32_t thread) {
    // Built per call, so concurrent callers share the renderer but not this object.
    KovaThreadData data(thread, thread);
    std::vector<float> out;
    for (int k = first; k < end; ++k) {
        KovaContext* ctx = data.acquireContext(false);
        ctx->init(&data, &renderer);
        ctx->superSamples[0] = 8;
        ctx->superSamples[1] = k % 8;
        // With the next line this gives each k its own pair: k = 100 gives (26, 2), and 8 * 12 + 4
        // puts 4 in superSamples[1].
        ctx->sampleExtra[0] = uint32_t(k % 37);
        ctx->sampleExtra[1] = uint32_t(k / 37);
        uint32_t state[8];
        renderer.sampleGenerator().init(ctx->superSamples, 2, state);
        for (uint32_t w : state) {
            out.push_back(float(w));
        }
        for (int d = 0; d < 4; ++d) {
            out.push_back(renderer.sampleGenerator().value(state, d));
        }
        data.releaseContext(ctx);
    }
    return out;
}

TEST(SampleGeneratorThreads, OneAndEightThreadsAgree) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    renderer.settings.seed = 77;
    // kThreads must divide kKeys, or the last keys would go to no thread; here each takes 100.
    constexpr int kKeys = 800, kThreads = 8, kPer = kKeys / kThreads;
    const std::vector<float> alone = valuesOf(renderer, 0, kKeys, 0);
    // Sized before any thread starts, so each writes its own element without a lock or a
    // reallocation.
    std::vector<std::vector<float>> parts(kThreads);
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        pool.emplace_back([&, t] {
            parts[size_t(t)] = valuesOf(renderer, t * kPer, (t + 1) * kPer, uint32_t(t));
        });
    }
    // Joining comes before parts is read.
    for (std::thread& th : pool) {
        th.join();
    }
    std::vector<float> together;
    // Thread order is key order, so the 9600 floats (12 per key) line up with alone.
    for (const auto& p : parts) {
        together.insert(together.end(), p.begin(), p.end());
    }
    EXPECT_EQ(together, alone);
}

} // namespace
