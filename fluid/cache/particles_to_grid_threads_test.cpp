/*
 * Runs the rebuild and the frame blend with a real thread manager installed. The rebuild is done
 * twice on identical input, with one job and with eight, and the resulting channels must match bit
 * for bit. The blend is run once for each of three methods on two frames of different content,
 * checking the result code and the blended height. Each test creates its GlobalPool first, so the
 * pool outlives the frames and the work done on them.
 */
#include "fluid/cache/frame_blend.h"
#include "fluid/cache/particles_to_grid.h"

#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace cacheTesting;

namespace {

// Installs the manager for the lifetime of one test. The destructor body runs before the member is
// destroyed, so the global registration is released while the manager still exists.
struct GlobalPool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    GlobalPool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~GlobalPool() { TRNUtils::releaseGlobalThreadManager(); }
};

// A frame with liquid, colour and viscosity channels and a crowded, clumped "Liquid" system
// (many particles share half cells, so the binning threads meet at the same locks).
std::unique_ptr<TorvaneFrameData> liquidFrame(TorvaneFramePartSys*& system) {
    auto f = std::make_unique<TorvaneFrameData>();
    setSize(*f, 24, 20, 16);
    for (int k : {1, 7, 8, 9, 22}) {
        setDenseChannel(*f, k, [](int, int, int) { return 0.0f; });
    }
    // The fixed seed makes both runs of the comparison start from the same particles. Draws inside
    // a braced list are evaluated left to right, so the order of the random numbers is fixed as
    // well.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> positions, colours, viscosity;
    for (int i = 0; i < 20000; ++i) {
        // r is shared by x and z, which squeezes the particles towards x = 6 at low z: at r = 0.1
        // they span only 6 to 6.8.
        const float r = unit(random);
        positions.insert(positions.end(),
                         {6.0f + 8.0f * r * unit(random), 10.0f * unit(random), 16.0f * r});
        colours.insert(colours.end(), {unit(random), unit(random), unit(random)});
        viscosity.push_back(unit(random));
    }
    // Outsiders and a damaged position among them.
    positions.insert(positions.end(), {-1.0f, 2.0f, 2.0f, NAN, 1.0f, 1.0f});
    // Two extra colours and viscosities keep these arrays as long as the positions, at 20002
    // particles.
    colours.insert(colours.end(), {1, 1, 1, 1, 1, 1});
    viscosity.insert(viscosity.end(), {1, 1});
    system = addParticleSystem(*f, "Liquid", int32_t(positions.size() / 3));
    setParticleChannel(*system, 0, 0, bytesOf(positions.data(), positions.size() * 4));
    setParticleChannel(*system, 4, 0, bytesOf(colours.data(), colours.size() * 4));
    setParticleChannel(*system, 17, 0, bytesOf(viscosity.data(), viscosity.size() * 4));
    return f;
}

// Copies the values out, because the frame is destroyed at the end of each run while the results
// are compared afterwards.
std::vector<float> channelOf(TorvaneFrameData& f, int k) {
    const ChannelData* d = f.slots[k].data;
    return std::vector<float>(d->values.data, d->values.data + d->cellCount());
}

TEST(ParticlesToGridThreads, OneAndEightWorkersGiveIdenticalGrids) {
    GlobalPool pool;
    std::vector<std::vector<float>> results[2];
    for (int run = 0; run < 2; ++run) {
        TorvaneFramePartSys* system = nullptr;
        auto f = liquidFrame(system);
        uint8_t flags[32] = {};
        ASSERT_EQ(rebuildChannelsFromParticles(*f, *system, 1, flags, run == 0 ? 1 : 8),
                  LiquidRebuild::Done);
        for (int k : {1, 7, 8, 9, 22}) {
            EXPECT_EQ(flags[k], 1) << k;
            results[run].push_back(channelOf(*f, k));
        }
    }
    // Float sums depend on the order of addition, so equal bytes require the particles of a cell
    // to be visited in the same order for any job count. The index-ordered lists provide that;
    // lists in order of thread arrival would not.
    for (size_t i = 0; i < results[0].size(); ++i) {
        EXPECT_EQ(std::memcmp(results[0][i].data(), results[1][i].data(), results[0][i].size() * 4),
                  0)
            << "channel index " << i;
    }
    // Two all-zero grids would also compare equal, so this makes sure that the liquid channel,
    // stored first, really has content.
    float filled = 0;
    for (float v : results[0][0]) {
        filled += v > 0.0f ? 1.0f : 0.0f;
    }
    EXPECT_GT(filled, 100.0f); // the clump made liquid
}

TEST(BlendThreads, EveryGridMethodOnTheWorkers) {
    GlobalPool pool;
    auto first = std::make_unique<TorvaneFrameData>();
    auto last = std::make_unique<TorvaneFrameData>();
    for (TorvaneFrameData* f : {first.get(), last.get()}) {
        setSize(*f, 20, 12, 10);
        f->timeStep = 1.0f;
        const float s = f == first.get() ? 1.0f : 2.0f;
        setDenseChannel(*f, 2, [s](int x, int y, int z) { return s * float(x + y + z) * 0.1f; });
        setDenseChannel(*f, 4, [s](int, int y, int) { return s * float(y) * 0.3f; });
        setDenseChannel(*f, 5, [](int x, int, int) { return 0.2f * float(x % 3); });
        setDenseChannel(*f, 6, [](int, int, int) { return 0.7f; });
        setDenseChannel(*f, 15, [](int x, int, int) { return float(x) / 20.0f; });
        setDenseChannel(*f, 16, [](int, int y, int) { return float(y) / 12.0f; });
        setDenseChannel(*f, 17, [](int, int, int z) { return float(z) / 10.0f; });
    }
    // Only this transform entry differs between the frames. The blended grid is expected to be 14
    // cells high although both inputs have 12.
    last->gridTransform[10] = -2.0f;
    for (int method : {0, 1, 2}) {
        FrameLoadResult r;
        float* buffers[32] = {};
        // Held as a raw pointer because it is given back through FrameDataArray::release below; a
        // unique_ptr would free it a second time.
        auto* blended = new TorvaneFrameData;
        blendFrames(r, first.get(), last.get(), blended, 0.4f, method, true, buffers, 0.0f);
        EXPECT_EQ(r.code, 6) << method;
        EXPECT_EQ(blended->gridSize[1], 14) << method;
        FrameDataArray::release(blended);
        // The array starts as all null and is fresh for each method, so every entry can be passed
        // to vfree without tracking which ones the blend filled.
        for (float* b : buffers) {
            KUtils::vfree(b);
        }
    }
}

} // namespace
