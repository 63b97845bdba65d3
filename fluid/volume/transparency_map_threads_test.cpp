/*
 * Builds the transparency bits of one procedurally filled grid with a thread count of one and then
 * of eight, and expects identical words. Both builds go through one helper that clears and resizes
 * the shader's map first, so the second result owes nothing to the first.
 */
#include "fluid/volume/transparency_map.h"

#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/global_pool.h"

#include <gtest/gtest.h>

#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

std::vector<uint32_t> marks(VolumeShader& s, int threads) {
    TransparencyMap& map = s.transparencyMap;
    map.clear();
    map.cellCount = s.cellCount();
    const uint32_t zero = 0;
    const int32_t unlocked = 0;
    // One word per 32 cells plus one for the remainder: 37 x 23 x 11 = 9361 cells need 292 + 1 =
    // 293 words.
    map.bits.setSize(map.cellCount / 32 + 1, &zero, true);
    map.workerCounters.setSize(map.cellCount / 32 + 1, &unlocked, true);
    MTBuildTranspMap job(s);
    job.init(threads);
    job.split(map.cellCount);
    job.run(0, nullptr);
    return std::vector<uint32_t>(map.bits.begin(), map.bits.end());
}

} // namespace

// Neighbouring cells of one word belong to different jobs: the word locks keep every bit.
TEST(TransparencyMapThreads, EightJobsMarkAsOne) {
    GlobalPool pool;
    auto frame = makeDenseFrame(
        37, 23, 11,
        {{2, [](int x, int y, int z) { return (x * 7 + y * 3 + z) % 11 == 0 ? 1.0f : 0.0f; }}});
    VolumeShader s;
    setGrid(s, 37, 23, 11);
    bindChannel(s, kSlotTransparency, *frame, 2);
    s.flags |= kVolFlagDiffuse;
    s.params.sampler = 1;
    const std::vector<uint32_t> one = marks(s, 1);
    const std::vector<uint32_t> eight = marks(s, 8);
    EXPECT_EQ(one, eight);
}
