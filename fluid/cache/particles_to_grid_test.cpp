/*
 * Builds small frames with hand-placed particles, runs the rebuild and checks single cells against
 * values worked out by hand. Most cases go through the Liquid fixture, which fills the target
 * channel with a marker value, rebuilds it and reads cells back. Two cases go below that level:
 * one calls the binning directly and inspects the linked lists, the other bins and then calls the
 * gather step on its own. Expected values rest on one scale: a distance of one target cell is 0.5
 * in half-cell units.
 */
#include "fluid/cache/particles_to_grid.h"

#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/testing/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using namespace cacheTesting;

namespace {

// One frame with a dense channel 1 and one particle system, ready to run. The marker -7 lies
// outside the 0 to 1 range of liquid values, so a cell the rebuild skips shows up in the checks.
// Positions come as flat x, y, z triples, and the particle count is a third of the vector's size.
struct Liquid {
    std::unique_ptr<TorvaneFrameData> frame = std::make_unique<TorvaneFrameData>();
    TorvaneFramePartSys* system = nullptr;
    uint8_t flags[32] = {};

    Liquid(int nx, int ny, int nz, const std::vector<float>& positions) {
        setSize(*frame, nx, ny, nz);
        setDenseChannel(*frame, 1, [](int, int, int) { return -7.0f; }); // every cell rewritten
        system = addParticleSystem(*frame, "Liquid", int32_t(positions.size() / 3));
        setParticleChannel(*system, 0, 0, bytesOf(positions.data(), positions.size() * 4));
    }
    LiquidRebuild run() { return rebuildChannelsFromParticles(*frame, *system, 1, flags, -1); }
    // Reads a cell of channel k with x running fastest, then y, then z: in an 8 x 8 x 8 grid (4,
    // 4, 4) is (4 * 8 + 4) * 8 + 4 = 292. There is no bounds check, so callers must stay inside
    // the grid.
    float at(int32_t k, int x, int y, int z) const {
        const int32_t* n = frame->gridSize;
        return frame->slots[k].data->values.data[(int64_t(z) * n[1] + y) * n[0] + x];
    }
};

TEST(LiquidFromParticles, CrowdedEverywhereGivesExactlyOne) {
    // The x offsets run from 0 to 0.5 inside each half cell, so all six particles of a group share
    // one list. The comparison is exact because the value has to land on the upper limit itself,
    // not near it.
    std::vector<float> p;
    // Six particles in every half cell of a 6 x 6 x 6 grid.
    for (int z = 0; z < 3; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x)
                for (int k = 0; k < 6; ++k)
                    p.insert(p.end(),
                             {2.0f * x + 0.1f * float(k), 2.0f * y + 0.5f, 2.0f * z + 1.5f});
    Liquid l(6, 6, 6, p);
    ASSERT_EQ(l.run(), LiquidRebuild::Done);
    EXPECT_EQ(l.flags[1], 1);
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x)
                EXPECT_EQ(l.at(1, x, y, z), 1.0f) << x << " " << y << " " << z;
}

TEST(LiquidFromParticles, DistancesFromTheCellPoint) {
    struct Case {
        const char* what;
        std::vector<float> positions;
        float expected; // at cell (4, 4, 4) of an 8^3 grid
    };
    // The single-particle rows follow 1 - |o| with o = (particle - cell) / 2. For x = 6 that is (6
    // - 4) / 2 = 1, giving 0, the edge of the reach. In the symmetric rows the offsets cancel, so
    // their sum gives no direction to measure along, and the expected value is the maximum, 1.
    const Case cases[] = {
        {"none near", {0.2f, 0.2f, 0.2f}, 0.0f},
        {"one at 0.25", {4.5f, 4.0f, 4.0f}, 0.75f}, // half a cell: 0.25 in half-cell units
        {"one at 0.25 along z", {4.0f, 4.0f, 3.5f}, 0.75f},
        {"one at 1", {6.0f, 4.0f, 4.0f}, 0.0f},
        {"symmetric pair", {3.4f, 4.0f, 4.0f, 4.6f, 4.0f, 4.0f}, 1.0f},
        {"symmetric three axes", {4, 4, 3.25f, 4, 4, 4.75f, 4, 3.5f, 4, 4, 4.5f, 4}, 1.0f},
    };
    for (const Case& c : cases) {
        Liquid l(8, 8, 8, c.positions);
        ASSERT_EQ(l.run(), LiquidRebuild::Done) << c.what;
        EXPECT_FLOAT_EQ(l.at(1, 4, 4, 4), c.expected) << c.what;
        EXPECT_EQ(l.at(1, 0, 7, 0), 0.0f) << c.what; // an empty neighbourhood
    }
}

TEST(LiquidFromParticles, TwoParticlesOnOneSideGiveTheDistanceEstimate) {
    // Both 0.25 half cells along +x: the estimate settles at s = 0.25 after one step.
    const std::vector<float> positions = {4.5f, 4.0f, 4.0f, 4.5f, 4.0f, 4.0f};
    Liquid l(8, 8, 8, positions);
    ASSERT_EQ(l.run(), LiquidRebuild::Done);
    EXPECT_NEAR(l.at(1, 4, 4, 4), 0.75f, 1e-6f);
    EXPECT_NEAR(l.at(1, 3, 4, 4), 0.25f, 1e-6f); // 0.75 half cells on the other side
}

TEST(LiquidFromParticles, PositionsOutsideTheGridAreSkipped) {
    const std::vector<float> positions = {
        -0.5f, 1, 1, 1, -3, 1, NAN, 1, 1, 1, 1, INFINITY, 1e30f, 1, 1, -1e30f, 1, 1, 8.0f, 1, 1,
    };
    Liquid l(8, 4, 4, positions);
    ASSERT_EQ(l.run(), LiquidRebuild::Done);
    // Row y = 1, z = 1 is where a wrongly kept particle would show. Truncating -0.5 / 2 instead of
    // flooring it would put that particle in half cell 0 and give cell 0 a value of 0.75. The
    // particle at x = 8 is the first position past the grid: 8 / 2 = 4, while the half cells end
    // at 3.
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(l.at(1, x, 1, 1), 0.0f) << x;
    }
}

TEST(LiquidFromParticles, OddSizesWriteOnlyInsideTheGrid) {
    // The last half cell on each axis covers one target cell (ASan checks the writes).
    const std::vector<float> positions = {4.2f, 2.1f, 6.3f, 4.0f, 2.0f, 6.0f};
    // The half grid is 3 x 2 x 4, and both particles fall in its last cell (2, 1, 3). That half
    // cell would also cover x = 5, y = 3 and z = 7, which lie outside the target, so only (4, 2,
    // 6) may be written.
    Liquid l(5, 3, 7, positions);
    ASSERT_EQ(l.run(), LiquidRebuild::Done);
    EXPECT_GE(l.at(1, 4, 2, 6), 0.0f); // a particle inside the cell
    EXPECT_LE(l.at(1, 4, 2, 6), 1.0f);
    EXPECT_EQ(l.at(1, 0, 0, 0), 0.0f);
}

TEST(LiquidFromParticles, ASystemWithoutPositionsIsLeftAlone) {
    Liquid l(4, 4, 4, {});
    // This system claims five particles but gets no channel 0, which is the case that must return
    // early. The unchanged flag and the surviving -7 show that nothing was written.
    auto* empty = addParticleSystem(*l.frame, "Liquid2", 5);
    // The capture has to exist before the call, or the warning would not be in its text.
    fluidTesting::LogCapture log(false);
    EXPECT_EQ(rebuildChannelsFromParticles(*l.frame, *empty, 1, l.flags, -1),
              LiquidRebuild::NoPositions);
    EXPECT_EQ(l.flags[1], 0);
    EXPECT_EQ(l.at(1, 0, 0, 0), -7.0f);
    EXPECT_NE(log.text().find("[WARNING] Particle system Liquid2 has no positions\n"),
              std::string::npos);
}

TEST(HalfGridBinning, ListsRunLargestIndexFirstAndCountEveryParticle) {
    ParticlesToGrid::BasePrtHolder holder;
    const float p[] = {0.5f, 0.5f, 0.5f, 3.0f, 0.0f, 0.0f, 1.9f, 1.9f, 1.9f,
                       2.0f, 0.0f, 0.0f, NAN,  0.0f, 0.0f, 0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(holder.arrays[0].appendValues(p, 18));
    VoxelFLIPArray voxels;
    ParticleLinks next;
    std::atomic<int32_t> abort{0};
    // Two half cells in a row, so the voxel index is simply floor(x / 2).
    const int32_t half[3] = {2, 1, 1};
    ASSERT_TRUE(runParticlesToHalfGrid(holder, 6, next, voxels, half, abort, -1));
    ASSERT_EQ(voxels.count, 2);
    // Half cell 0: particles 0, 2, 5; half cell 1: 1 and 3 (x = 2 and 3 both floor to 1).
    EXPECT_EQ(voxels[0].count, 3);
    EXPECT_EQ(voxels[0].head, 5);
    EXPECT_EQ(next[5], 2);
    EXPECT_EQ(next[2], 0);
    EXPECT_EQ(next[0], -1);
    EXPECT_EQ(voxels[1].count, 2);
    EXPECT_EQ(voxels[1].head, 3);
    EXPECT_EQ(next[3], 1);
    EXPECT_EQ(next[4], -1); // NaN: not binned
    // A raised abort flag stops after the reset.
    abort.store(1);
    // An abort is not a failure: the call still returns true, but the reset has already run, so
    // the lists from the first call are gone and callers must look at the flag themselves.
    ASSERT_TRUE(runParticlesToHalfGrid(holder, 6, next, voxels, half, abort, -1));
    EXPECT_EQ(voxels[0].count, 0);
    EXPECT_EQ(voxels[0].head, -1);
}

// The gather alone, one job: where each particle's value lands.
TEST(ParticleChannelGather, UpperCellOnlyAboveOneCellAndNotAtTheLastCell) {
    ParticlesToGrid::BasePrtHolder holder;
    // x = 2h + 1 stays in 2h; just above goes to 2h + 1; at the grid's last cell it stays.
    const float p[] = {3.0f, 0, 0, 3.01f, 0, 0, 5.5f, 0, 0};
    const float v[] = {10, 20, 40};
    ASSERT_TRUE(holder.arrays[0].appendValues(p, 9));
    ASSERT_TRUE(holder.arrays[17].appendValues(v, 3));
    const int32_t full[3] = {5, 1, 1};
    int32_t half[3];
    halfGridSize(full, half);
    VoxelFLIPArray voxels;
    ParticleLinks next;
    std::atomic<int32_t> abort{0};
    ASSERT_TRUE(runParticlesToHalfGrid(holder, 3, next, voxels, half, abort, -1));
    std::vector<uint8_t> mask(5, 0);
    std::vector<float> grid(5, 0.0f);
    // The gather is set up by hand and called directly rather than through work(), so the
    // spreading into empty neighbours does not run and the grid shows just where each value
    // landed.
    ParticleChannelToGridMT gather;
    gather.jobCount = 1;
    gather.abortFlag = &abort;
    gather.halfSize = half;
    gather.fullSize = full;
    gather.holder = &holder;
    gather.voxels = voxels.data;
    gather.next = &next;
    gather.mode = 1;
    gather.mask = mask.data();
    gather.floatGrid = grid.data();
    TRNUtils::Job job;
    job.index = 0;
    job.start = 0;
    job.end = 5;
    gather.gatherToCells(job);
    gather.jobCount = 0;
    // x = 3.0 has h = 1 and lies exactly 1 above cell 2, so it stays there; 3.01 moves up to cell
    // 3. x = 5.5 has h = 2 and is 1.5 above cell 4, but cell 5 does not exist, so it stays in 4.
    // The mask marks the same three cells.
    EXPECT_EQ(grid, (std::vector<float>{0, 0, 10, 20, 40}));
    EXPECT_EQ(mask, (std::vector<uint8_t>{0, 0, 1, 1, 1}));
}

TEST(ParticleChannelFill, AValueSpreadsAtMostTwoStepsAfterTheShift) {
    Liquid l(12, 1, 1, {4.2f, 0.0f, 0.0f});
    for (int k = 7; k <= 9; ++k) {
        // A marker of -1 separates cells written as 0 from cells never written, which matters
        // because the cells out of reach must come back as 0.
        setDenseChannel(*l.frame, k, [](int, int, int) { return -1.0f; });
    }
    const float colour[3] = {0.25f, 0.5f, 0.75f};
    setParticleChannel(*l.system, 4, 0, bytesOf(colour, 12));
    ASSERT_EQ(l.run(), LiquidRebuild::Done);
    EXPECT_EQ(l.flags[7] + l.flags[8] + l.flags[9], 3);
    for (int x = 0; x < 12; ++x) {
        // Gathered into cell 4, shifted into 4 and 5, spread twice: cells 2 .. 7.
        const bool reached = x >= 2 && x <= 7;
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(l.at(7 + k, x, 0, 0), reached ? colour[k] : 0.0f) << x << " " << k;
        }
    }
}

TEST(ParticleChannelFill, ViscosityAveragesTheParticlesOfACell) {
    Liquid l(4, 4, 4, {1.2f, 1.2f, 1.2f, 1.4f, 1.3f, 1.1f});
    // Only channel 22 is added, not 7 to 9, so the colour stage has no targets and viscosity is
    // tested alone. The expected value is (2 + 4) / 2 = 3.
    setDenseChannel(*l.frame, 22, [](int, int, int) { return -1.0f; });
    const float viscosity[2] = {2.0f, 4.0f};
    setParticleChannel(*l.system, 17, 0, bytesOf(viscosity, 8));
    ASSERT_EQ(l.run(), LiquidRebuild::Done);
    EXPECT_EQ(l.flags[22], 1);
    // Both particles gather into cell (1, 1, 1) (above one cell on every axis from 2h = 0).
    EXPECT_FLOAT_EQ(l.at(22, 1, 1, 1), 3.0f);
    EXPECT_FLOAT_EQ(l.at(22, 2, 2, 2), 3.0f); // the shift reaches one cell up
}

} // namespace
