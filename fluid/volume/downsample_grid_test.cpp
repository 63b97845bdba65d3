/*
 * Checks the job count rule and the two per-cell quantities on a small grid, calling the shader
 * directly without running any jobs.
 */
#include "fluid/volume/downsample_grid.h"
#include "fluid/volume/fast_math.h"

#include "fluid/volume/testing/dense_frame.h"

#include <gtest/gtest.h>

#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

TEST(DownsampleGrid, JobCounts) {
    // With 8 threads, 30 slices allow 10 jobs, so the threads decide; 12 slices allow 4, so the
    // slices do. Zero slices still give one job.
    const struct {
        int threads, tz, jobs;
    } cases[] = {{8, 5, 1}, {8, 12, 4}, {2, 12, 2}, {8, 30, 8}, {1, 100, 1}, {8, 0, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(downsampleJobCount(c.threads, c.tz), c.jobs) << c.threads << " " << c.tz;
    }
}

TEST(DownsampleGrid, CellQuantities) {
    auto frame = makeDenseFrame(4, 4, 4,
                                {{2, [](int x, int, int) { return x == 1 ? 1.0f : 0.0f; }},
                                 {1, [](int, int, int) { return 0.5f; }}});
    VolumeShader s;
    setGrid(s, 4, 4, 4);
    bindChannel(s, kSlotTransparency, *frame, 2);
    bindChannel(s, kSlotEmission, *frame, 1);
    // A constant ramp makes the emitted colour independent of the index looked up.
    std::vector<Color> ramp(8000, Color{1, 0.5f, 0});
    s.emissionLut = ramp.data();
    s.flags |= kVolFlagEmission;
    // The linear index passed along must name the same cell: (1, 0, 0) is index 1.
    const int c0[3] = {0, 0, 0}, c1[3] = {1, 0, 0};
    EXPECT_EQ(s.cellLogTransparency(0, c0, GridTM::identity()), 0.0f);
    EXPECT_FLOAT_EQ(s.cellLogTransparency(1, c1, GridTM::identity()), -0.693147f);
    // Fire following the smoke: black where there is no smoke, weighted by the opacity else.
    EXPECT_EQ(s.cellEmission(0, c0, GridTM::identity()), Color{});
    const Color e = s.cellEmission(1, c1, GridTM::identity());
    // The opacity is 1 - e^-0.693, about 0.5, and scales the ramp's red of 1.
    EXPECT_NEAR(e.r, 1.0f - fastExp(-0.693147f), 1e-6f);
    // Mode 1 ignores the smoke, so the smokeless cell now emits the full ramp colour.
    s.params.fireOpacityMode = 1;
    EXPECT_EQ(s.cellEmission(0, c0, GridTM::identity()), (Color{1, 0.5f, 0}));
}
