/*
 * Eight threads ask one frame for the same three channels at once, and the test checks that they
 * end up sharing one loaded copy of each. The frame is filled with compressed records for channels
 * 2, 4, 5 and 6 and a packed colour record; channel 3 has no record here and is computed from 4, 5
 * and 6. Pointer equality, a pass counter and reference counts are compared after the threads have
 * joined.
 */
#include "fluid/cache/frame_data.h"

#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

using namespace cacheTesting;

namespace {

struct GlobalPool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    // The member is built before this body runs and destroyed after the destructor's body, so the
    // global pointer is withdrawn while the manager still exists.
    GlobalPool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~GlobalPool() { TRNUtils::releaseGlobalThreadManager(); }
};

} // namespace

TEST(FrameDataThreads, SharedFrameLoadsEachChannelOnce) {
    // Declared before the frame, so it is destroyed after it.
    GlobalPool pool;
    TorvaneFrameData f;
    setSize(f, 16, 12, 10);
    const int32_t* n = f.gridSize;
    std::vector<uint32_t> colour;
    for (uint32_t i = 0; i < 16 * 12 * 10; ++i) {
        // The product wraps modulo 2^32; the multiplier is odd, so the low 24 bits differ for all
        // 1920 cells.
        colour.push_back(i * 2654435761u & 0xffffffu);
    }
    // Zoned streams, so that every decompression runs worker jobs under the frame lock.
    auto zoned = [&](const CellFunction& fill) {
        const std::vector<float> v = cells(n, fill);
        TRNUtils::SGCompressor<1> c;
        TRNUtils::TrnArray<uint8_t> out;
        EXPECT_TRUE(c.compressZoned(v.data(), int64_t(v.size()), 8, 20, 0.0f, 0, 1.0f, 0.0f, out));
        return streamRecord(0, Bytes(out.data, out.data + out.count));
    };
    std::vector<Record> records;
    for (int id : {2, 4, 5, 6}) {
        Record r = zoned([id](int x, int y, int z) { return float(id * (x + 2 * y + 3 * z)); });
        r.channel = id;
        records.push_back(r);
    }
    records.push_back(packedColourRecord(colour));
    setBlock(f, records);
    f.fileVersion = 6;
    // The counter is static and may already hold passes from earlier tests, hence the difference
    // taken below.
    const int before = MTBuildScalarSpeedFromVelocity::passes.load();

    constexpr int kThreads = 8;
    std::vector<ChannelSlot*> got[3];
    for (auto& g : got) {
        // Sized before the threads start: each then writes its own element, with no reallocation
        // and no lock.
        g.resize(kThreads);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const int order[3] = {3, 7, 2};
            for (int k = 0; k < 3; ++k) {
                // Rotates the starting channel: thread 0 asks for 3, 7, 2, thread 1 for 7, 2, 3
                // and thread 2 for 2, 3, 7, so different first loads overlap.
                const int which = (k + t) % 3;
                got[which][size_t(t)] = f.getChannel(order[which]);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int which = 0; which < 3; ++which) {
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(got[which][size_t(t)]->present);
            EXPECT_EQ(got[which][size_t(t)]->data, got[which][0]->data);
        }
    }
    EXPECT_EQ(MTBuildScalarSpeedFromVelocity::passes.load() - before, 1);
    // Cell (1, 1, 1) of velocity (4, 5, 6) x 6: speed sqrt(16 + 25 + 36) x 6.
    const int64_t cell = (1 * 12 + 1) * 16 + 1;
    EXPECT_FLOAT_EQ(f.slots[3].data->values[cell], std::sqrt(77.0f) * 6.0f);
    EXPECT_EQ(f.slots[2].data->values[cell], 12.0f);
    // Eight requests leave the count at 2, so it does not grow with the number of callers.
    EXPECT_EQ(f.slots[2].data->refs.load(), 2);
    EXPECT_EQ(f.slots[7].data->refs.load(), 2);
}
