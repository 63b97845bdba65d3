/*
 * Runs the input preparation on small frames and parameter sets built by the fixtures, and
 * compares single cells, counts and messages with values worked out by hand. Each test owns its
 * data, but the steps inside a test build on each other: channels, particle positions and
 * parameters are added or changed between calls to move the same objects from one result to the
 * next. Their order therefore matters.
 */
#include "fluid/mesher/meshing_inputs.h"

#include "fluid/cache/testing/frame_builder.h"
#include "fluid/mesher/testing/mesher_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace {

TEST(MeshingMask, Results) {
    meshTesting::GridSpec spec{4, 3, 2};
    auto params = meshTesting::paramsFor(spec);
    TorvaneFrameData frame;
    cacheTesting::setSize(frame, 4, 3, 2);
    // Each cell's value spells out its coordinates, so a swapped axis would show up as a wrong
    // number.
    cacheTesting::setDenseChannel(frame, 1,
                                  [](int x, int y, int z) { return float(x + 10 * y + 100 * z); });
    TRNUtils::TrnArray<float, int64_t> out;
    EXPECT_EQ(buildMeshingMask(*params, &frame, false, out), kMaskDone);
    ASSERT_EQ(out.count, 24);
    // Index 1 + 8 + 12 = 21 is the cell x = 1, y = 2, z = 1, whose value is 1 + 20 + 100 = 121.
    // This pins x as the fastest axis.
    EXPECT_EQ(out.data[1 + 4 * 2 + 12 * 1], 121.0f);
    EXPECT_EQ(buildMeshingMask(*params, &frame, true, out), kMaskDone) << "no velocity";
    for (int c = 4; c <= 6; ++c) {
        cacheTesting::setDenseChannel(frame, c, [](int, int, int) { return 0.0f; });
    }
    EXPECT_EQ(buildMeshingMask(*params, &frame, true, out), kMaskDoneWithVelocity);
    EXPECT_EQ(buildMeshingMask(*params, nullptr, false, out), kMaskFailed);

    TorvaneFrameData other;
    // One layer more than the parameters ask for; the channel itself is complete, so the size
    // alone causes the failure.
    cacheTesting::setSize(other, 4, 3, 3);
    cacheTesting::setDenseChannel(other, 1, [](int, int, int) { return 1.0f; });
    EXPECT_EQ(buildMeshingMask(*params, &other, false, out), kMaskFailed) << "size mismatch";
    TorvaneFrameData noChannel;
    cacheTesting::setSize(noChannel, 4, 3, 2);
    EXPECT_EQ(buildMeshingMask(*params, &noChannel, false, out), kMaskFailed);

    // Changed last because the earlier calls need channel 1. The frame is still valid here, yet
    // channel 0 is handed back to the caller.
    params->surfaceChannel = 0;
    EXPECT_EQ(buildMeshingMask(*params, &frame, false, out), kMaskTextureChannel);
}

TEST(MeshingMask, PureOceanFillsByTheThirdAxis) {
    auto params = meshTesting::paramsFor({3, 4, 5, 5});
    params->pureOcean = true;
    params->waterLevelCells = 2.0f;
    params->gridUpAxis = 1; // the fill does not follow it
    TRNUtils::TrnArray<float, int64_t> out;
    EXPECT_EQ(buildMeshingMask(*params, nullptr, false, out), kMaskDone);
    ASSERT_EQ(out.count, 60);
    for (int k = 0; k < 5; ++k) {
        // A layer holds 3 * 4 = 12 cells and cell 7 stands for each layer. Level 2 includes layer
        // 2 itself, so three layers are full and two are empty.
        EXPECT_EQ(out.data[k * 12 + 7], k <= 2 ? 1.0f : 0.0f) << "layer " << k;
    }
}

// Resolutions whose cell count passes 64 bits give no mask, and nothing is written: a wrapped
// count of 0 or a small positive one would leave the fill running past the array.
TEST(MeshingMask, CellCountsPast64BitsFail) {
    // The first product is exactly 2^64, which would wrap to 0. In the second, two axes still fit
    // with nearly 2^62 cells and the third overflows.
    const int32_t sizes[][3] = {{1 << 21, 1 << 21, 1 << 22}, {INT32_MAX, INT32_MAX, INT32_MAX}};
    for (bool ocean : {true, false}) {
        for (const auto& size : sizes) {
            auto params = meshTesting::paramsFor({2, 2, 2});
            std::copy(size, size + 3, params->gridResolution);
            params->pureOcean = ocean;
            TorvaneFrameData frame;
            // The frame gets the same huge size, so the failure without ocean cannot be put down
            // to a size mismatch.
            std::copy(size, size + 3, frame.gridSize);
            TRNUtils::TrnArray<float, int64_t> out;
            EXPECT_EQ(buildMeshingMask(*params, &frame, false, out), kMaskFailed) << ocean;
            EXPECT_EQ(out.count, 0);
        }
    }
}

TEST(LiquidParticles, FoundMissingOrWithoutPositions) {
    TRNUtils::TrnString message;
    LiquidParticles set;
    TorvaneFrameData frame;
    EXPECT_EQ(findLiquidSmoothingParticles(set, &frame, true, 2, 0.3f, message), nullptr);
    EXPECT_EQ(std::string(message.c_str()), "");
    // Another system comes first, so the lookup has to go by name and not take index 0.
    cacheTesting::addParticleSystem(frame, "Foam", 5);
    TorvaneFramePartSys* liquid = cacheTesting::addParticleSystem(frame, "Liquid", 3);
    // The system declares 3 particles but has no positions yet, which is the one case that
    // produces the warning.
    EXPECT_EQ(findLiquidSmoothingParticles(set, &frame, true, 2, 0.3f, message), nullptr);
    EXPECT_EQ(std::string(message.c_str()),
              "You are using Liquid Particles for Mesh Smoothing, but there are no Liquid "
              "particles exported to the cache file.\nThis may cause flickering during "
              "animation. You can export Liquid particles from the Output panel.");
    const float pts[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(liquid->setChannelData(0, pts, sizeof(pts)));
    LiquidParticles* found = findLiquidSmoothingParticles(set, &frame, true, 2, 0.3f, message);
    ASSERT_EQ(found, &set);
    EXPECT_EQ(set.count, 3);
    EXPECT_EQ(set.offset, 0.3f);
    // Element 4 is the second coordinate of the second particle, read through the borrowed
    // pointer.
    EXPECT_EQ(set.positions[4], 5.0f);
    EXPECT_EQ(std::string(message.c_str()), "");
    // The positions are present by now, so these two nulls come from the disabled flag and from
    // the pass count of 0.
    EXPECT_EQ(findLiquidSmoothingParticles(set, &frame, false, 2, 0.3f, message), nullptr);
    EXPECT_EQ(findLiquidSmoothingParticles(set, &frame, true, 0, 0.3f, message), nullptr);
}

TEST(ParticleCellBins, Reset) {
    ParticleCellBins bins;
    const int32_t res[3] = {2, 3, 4};
    ASSERT_TRUE(resetCellBins(bins, res, 5, true));
    EXPECT_EQ(bins.head.count, 24);
    EXPECT_EQ(bins.head.data[23], -1);
    EXPECT_EQ(bins.next.count, 5);
    EXPECT_EQ(bins.next.data[4], -1);
    EXPECT_EQ(bins.counts.data[7], 0);
    // A leftover index that the second reset must overwrite although the cell count stays 24. The
    // particle count drops from 5 to 2 at the same time, so next must shrink.
    bins.head.data[3] = 2;
    ASSERT_TRUE(resetCellBins(bins, res, 2, false));
    EXPECT_EQ(bins.head.data[3], -1);
    EXPECT_EQ(bins.next.count, 2);
}

} // namespace
