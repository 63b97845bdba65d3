/*
 * Checks the threaded smoothing against a plain single-threaded version of the same arithmetic.
 * `field` supplies the cell values, `reference` computes the expected result on a vector, and
 * `smoothedFrame` runs MTSmooth on a real frame. Further tests take the noise alone, the value
 * range, a stopped run, a failed allocation and the inverse transform. The allocation limit is
 * process-wide state, so it is lifted again before the results are compared.
 */
#include "fluid/cache/frame_data.h"
#include "fluid/cache/grid_smooth.h"
#include "fluid/cache/testing/frame_builder.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <vector>

using namespace cacheTesting;

namespace {

// The smoothing as the kernels state it, on a plain array (x fastest).
std::vector<float> reference(std::vector<float> v, int nx, int ny, int nz, float threshold,
                             int passes) {
    auto at = [&](const std::vector<float>& a, int x, int y, int z) {
        return a[size_t((z * ny + y) * nx + x)];
    };
    auto s = [](int d) { return d == 0 ? 2.0f : 1.0f; };
    // Computed once from the input and kept for all passes, as MTSmooth::run does. Recomputing it
    // in each pass would select other cells.
    std::vector<float> mag(v.size(), 0.0f);
    for (int z = 1; z < nz - 1; ++z)
        for (int y = 1; y < ny - 1; ++y)
            for (int x = 1; x < nx - 1; ++x) {
                float g[3] = {0, 0, 0};
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const float w = at(v, x + dx, y + dy, z + dz);
                            g[0] += float(dx) * s(dy) * s(dz) * w;
                            g[1] += float(dy) * s(dx) * s(dz) * w;
                            g[2] += float(dz) * s(dx) * s(dy) * w;
                        }
                mag[size_t((z * ny + y) * nx + x)] =
                    std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) * 0.03608439f;
            }
    for (int p = 0; p < passes; ++p) {
        // A pass reads `v` and writes `next`, so no cell sees a neighbour already smoothed in the
        // same pass. Starting from a copy carries the border and unselected cells through.
        std::vector<float> next = v;
        for (int z = 1; z < nz - 1; ++z)
            for (int y = 1; y < ny - 1; ++y)
                for (int x = 1; x < nx - 1; ++x) {
                    const size_t i = size_t((z * ny + y) * nx + x);
                    if (!(mag[i] >= threshold)) {
                        continue;
                    }
                    float sum = 0.0f;
                    for (int dz = -1; dz <= 1; ++dz)
                        for (int dy = -1; dy <= 1; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const int away = (dx != 0) + (dy != 0) + (dz != 0);
                                const float w = away == 0   ? 4.0f
                                                : away == 1 ? 2.0f
                                                : away == 2 ? 1.0f
                                                            : 0.5f;
                                sum += w * at(v, x + dx, y + dy, z + dz);
                            }
                    float f = sum / 32.0f;
                    // The same fade as in the code under test, with the same 1e-4 limit that keeps
                    // a zero threshold out of the division.
                    if (threshold >= 1e-4f) {
                        const float e =
                            std::fmin(std::fmax((mag[i] - threshold) / threshold, 0.0f), 1.0f);
                        f = (1.0f - e) * v[i] + e * f;
                    }
                    next[i] = f;
                }
        v = next;
        threshold *= 1.2f;
    }
    return v;
}

float field(int x, int y, int z) {
    return float((x * 7 + y * 13 + z * 29) % 17) * 0.25f + (x == 3 && y == 2 ? 6.0f : 0.0f);
}

// Runs three passes and returns a copy, since the frame ends with the function. The transform
// matters for the noise alone, and the 0.5 passed as aux has no effect on a dense channel.
std::vector<float> smoothedFrame(int nx, int ny, int nz, float threshold, float noise) {
    TorvaneFrameData f;
    setSize(f, nx, ny, nz);
    setDenseChannel(f, GridChannels::Smoke, field);
    ChannelSlot* s = f.getChannel(GridChannels::Smoke);
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f, 0.25f, 0.0f};
    MTSmooth smooth;
    smooth.run(s, f.gridSize, identity, threshold, 0.5f, noise, 3);
    return std::vector<float>(s->data->values.data, s->data->values.data + s->data->cellCount());
}

} // namespace

TEST(GridSmooth, PassesMatchTheKernels) {
    struct Case {
        int nx, ny, nz;
        float threshold;
    };
    // Threshold 0 smooths every interior cell without the fade, while 0.3 and 1.0 use selection
    // and fade. The 4 x 4 x 2 grid has no interior, and 40 slices leave 38 to share out.
    for (Case c :
         {Case{6, 5, 4, 0.0f}, Case{7, 6, 5, 1.0f}, Case{5, 5, 5, 0.3f}, Case{4, 4, 2, 0.0f},
          Case{9, 8, 40, 0.3f}}) { // the last spreads its slices over many jobs
        std::vector<float> in;
        for (int z = 0; z < c.nz; ++z)
            for (int y = 0; y < c.ny; ++y)
                for (int x = 0; x < c.nx; ++x)
                    in.push_back(field(x, y, z));
        const std::vector<float> expected = reference(in, c.nx, c.ny, c.nz, c.threshold, 3);
        const std::vector<float> got = smoothedFrame(c.nx, c.ny, c.nz, c.threshold, 0.0f);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], expected[i], 1e-5)
                << c.nx << "x" << c.ny << "x" << c.nz << " thr " << c.threshold << " cell " << i;
        }
        if (c.nz <= 2) {
            EXPECT_EQ(got, in); // no interior slices: nothing smoothed
        }
    }
}

TEST(GridSmooth, NoiseIsSeededByPosition) {
    // At most 1e-5: no noise at all.
    const std::vector<float> none = smoothedFrame(4, 4, 2, 0.0f, 1e-5f);
    const std::vector<float> a = smoothedFrame(4, 4, 2, 0.0f, 0.4f);
    const std::vector<float> b = smoothedFrame(4, 4, 2, 0.0f, 0.4f);
    EXPECT_EQ(a, b); // the same factor on every load
    bool changed = false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Takes the index apart again: i = 22 is x = 2, y = 1, z = 1, since (1 * 4 + 1) * 4 + 2 =
        // 22.
        EXPECT_EQ(none[i], field(int(i % 4), int(i / 4 % 4), int(i / 16)));
        // A zero cell stays zero under any factor and can't be divided by.
        if (none[i] != 0.0f) {
            const float factor = a[i] / none[i];
            // Amount 0.4 gives 1 + 0.4 * (r - 0.5), which runs from 0.8 to 1.2; the small margin
            // allows for float rounding.
            EXPECT_GE(factor, 0.8f - 1e-6f);
            EXPECT_LE(factor, 1.2f + 1e-6f);
            changed = changed || factor != 1.0f;
        }
    }
    EXPECT_TRUE(changed);
    SmoothingAddNoiseFunc fn;
    fn.amount = 0.4f;
    const float t[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    std::copy(t, t + 12, fn.transform);
    // Under the identity transform these cells differ by a swap of x and y, so a seed that treated
    // the axes alike would give both the same factor.
    EXPECT_NE(fn.factor(1, 0, 0), fn.factor(0, 1, 0));
}

TEST(GridSmooth, RangeIsRecomputedAfterwards) {
    TorvaneFrameData f;
    setSize(f, 5, 5, 5);
    setDenseChannel(f, GridChannels::Smoke, field);
    float lo = 0, hi = 0;
    // The first query supplies the range before smoothing. A stale range would give the same
    // maximum again at the end.
    ASSERT_TRUE(f.channelDisplayInfo(GridChannels::Smoke, lo, hi));
    const float before = hi;
    ChannelSlot* s = f.getChannel(GridChannels::Smoke);
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    MTSmooth smooth;
    smooth.run(s, f.gridSize, identity, 0.0f, 0.5f, 0.0f, 3);
    EXPECT_EQ(s->min, FLT_MAX);
    ASSERT_TRUE(f.channelDisplayInfo(GridChannels::Smoke, lo, hi));
    // The maximum before is 9.75 at (3, 2, 3), an interior cell. The border cell (3, 2, 0) keeps
    // its 9.25, so the new maximum drops but can't fall below that.
    EXPECT_LT(hi, before); // the spike at (3, 2, z) was smoothed down
}

// Stops every job after its first slice: the test the jobs ask between slices.
class StoppedSmooth : public MTSmooth {
public:
    // fetch_add returns the count before the call, so the first question is answered false and
    // every later one true. The counter is atomic because jobs on several threads ask.
    bool shouldStop() override { return asked.fetch_add(1) > 0; }
    std::atomic<int> asked{0};
};

TEST(GridSmooth, AStoppedOrUnaffordablePassLeavesTheChannel) {
    const float identity[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    auto values = [](ChannelSlot* s) {
        return std::vector<float>(s->data->values.data,
                                  s->data->values.data + s->data->cellCount());
    };
    {
        TorvaneFrameData f;
        setSize(f, 6, 6, 12);
        setDenseChannel(f, GridChannels::Smoke, field);
        ChannelSlot* s = f.getChannel(GridChannels::Smoke);
        const std::vector<float> before = values(s);
        StoppedSmooth smooth;
        EXPECT_STREQ(smooth.getName(), "MTSmooth");
        smooth.run(s, f.gridSize, identity, 0.0f, 0.5f, 0.0f, 3);
        EXPECT_EQ(values(s), before) << "a stopped pass writes nothing back";
        // More than one question was asked, so at least one was answered with a stop; without this
        // the unchanged values could come from a run that never got that far.
        EXPECT_GT(smooth.asked.load(), 1);
    }
    {
        TorvaneFrameData f;
        setSize(f, 6, 6, 12);
        setDenseChannel(f, GridChannels::Smoke, field);
        ChannelSlot* s = f.getChannel(GridChannels::Smoke);
        const std::vector<float> before = values(s);
        fluidTesting::LogCapture log(false);
        // The magnitude array needs 432 floats, 1728 bytes. A limit of 1727 refuses it and lets
        // smaller requests through. The frame was filled before the limit was set.
        KUtils::vallocTesting::failAbove(6 * 6 * 12 * 4 - 1); // the magnitude array
        MTSmooth smooth;
        smooth.run(s, f.gridSize, identity, 0.0f, 0.5f, 0.0f, 3);
        KUtils::vallocTesting::reset();
        EXPECT_EQ(values(s), before);
        // The message gives the number of elements, 432, not bytes. One occurrence shows that the
        // array is asked for once and not again for each of the three passes.
        EXPECT_EQ(log.occurrences("[ERROR] newArray failed to allocate 432\n"), 1);
    }
}

TEST(GridSmooth, InverseTransform) {
    // The scales 2, 4 and 0.5 invert to 0.5, 0.25 and 2. The translation goes back through them
    // with its sign turned: -1 * 0.5 = -0.5, -2 * 0.25 = -0.5 and -3 * 2 = -6.
    const float m[12] = {2, 0, 0, 0, 4, 0, 0, 0, 0.5f, 1, 2, 3};
    float inv[12];
    inverseGridTransform(m, inv);
    EXPECT_FLOAT_EQ(inv[0], 0.5f);
    EXPECT_FLOAT_EQ(inv[4], 0.25f);
    EXPECT_FLOAT_EQ(inv[8], 2.0f);
    EXPECT_FLOAT_EQ(inv[9], -0.5f);
    EXPECT_FLOAT_EQ(inv[10], -0.5f);
    EXPECT_FLOAT_EQ(inv[11], -6.0f);
}
