/*
 * Downsamples the same smoke grid with one thread and with eight requested, then compares the two
 * targets cell by cell.
 */
#include "fluid/volume/downsample_grid.h"

#include "fluid/volume/testing/dense_frame.h"
#include "fluid/volume/testing/global_pool.h"

#include <gtest/gtest.h>

#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

// Neighbouring slabs splat into shared target slices; the two-phase schedule keeps the jobs'
// writes apart (ThreadSanitizer checks it), and the result equals one job's.
TEST(DownsampleGridThreads, EightJobsEqualOne) {
    GlobalPool pool;
    const int n[3] = {24, 20, 36};
    auto frame = makeDenseFrame(n[0], n[1], n[2], {{2, [](int x, int y, int z) {
                                                        return (x + y + z) % 5 == 0 ? 2.0f : 0.0f;
                                                    }}});
    VolumeShader s;
    setGrid(s, n[0], n[1], n[2]);
    bindChannel(s, kSlotTransparency, *frame, 2);
    // Twelve target slices cap the job count at 4, so the request for eight is cut to that. The
    // factor 3 maps 36 source slices onto 12, and 27 is 3 cubed.
    const int target[3] = {6, 5, 12};
    std::vector<float> one(6 * 5 * 12, 0.0f), eight(6 * 5 * 12, 0.0f);
    ASSERT_TRUE(downsampleGrid(&s, 2, one.data(), GridTM::identity(), target, n, 3.0f, 27.0f, 0, 1,
                               1, nullptr));
    ASSERT_TRUE(downsampleGrid(&s, 2, eight.data(), GridTM::identity(), target, n, 3.0f, 27.0f, 0,
                               1, 8, nullptr));
    float total = 0.0f;
    for (size_t i = 0; i < one.size(); ++i) {
        // Jobs add to shared cells in a varying order, and float sums round differently with
        // order, hence the tolerance.
        EXPECT_NEAR(one[i], eight[i], 1e-5f) << i;
        total += one[i];
    }
    // Two untouched targets would also match, so this shows that something was splatted.
    EXPECT_LT(total, 0.0f) << "log transparency is negative where there is smoke";
}
