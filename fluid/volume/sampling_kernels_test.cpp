/*
 * Checks the volume sampling kernels against values worked out by hand. Small dense slots are
 * filled from a formula, a kernel samples one point, directly or through channelSamplerTable at
 * kind x 8 + wrap mode, and the result is compared with the formula or the spline definition.
 * Outputs start at a marker value, so an entry the kernel left alone can be told from one it
 * wrote. The importer test swaps callbacks in a shared entry table and has to put the saved copy
 * back before it ends.
 */
#include "fluid/volume/sampling_kernels.h"

#include "fluid/cache/vdb_access.h"
#include "fluid/volume/testing/dense_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace TrnVolume;
using volumeTesting::fillSlot;

namespace {

// Lies far from the values the test formulas give, so finding it after a call means that the
// kernel wrote nothing.
constexpr float kMarker = -12345.0f;

// A slot of size n with value f(x, y, z).
struct Slots {
    ChannelSlot slot[3];
    Slots(const int32_t size[3], volumeTesting::CellFunction a,
          volumeTesting::CellFunction b = nullptr, volumeTesting::CellFunction c = nullptr) {
        fillSlot(slot[0], size, a);
        if (b) {
            fillSlot(slot[1], size, b);
        }
        if (c) {
            fillSlot(slot[2], size, c);
        }
    }
    // Runs also when an ASSERT leaves the test body early, so the slots are reset on that path
    // too.
    ~Slots() {
        for (ChannelSlot& s : slot) {
            s.reset();
        }
    }
};

// Samples slot 0 alone: count 1 with bit 0 in the first mask. The second mask is empty, so weight
// slot 0 plays no part.
float one(ChannelKernel k, const ChannelSlot* slots, float x, float y, float z) {
    float v = kMarker;
    const float p[3] = {x, y, z};
    k(slots, p, &v, 1, 1, 0, 0);
    return v;
}

// The value of cell x of a 1-D test channel.
float ramp(int x) {
    // Quadratic, so the steps between cells differ (1, 5, 11, 19, 29, ...) and a wrong neighbour
    // or weight changes the result.
    return float(x * x) + 3.0f * float(x) + 1.0f;
}

} // namespace

TEST(SamplingKernels, BoxTakesTheNearestCell) {
    const int32_t size[3] = {8, 4, 4};
    // The x term stays at 71 or below and the y term at 300 or below, so each cell has a value of
    // its own and a wrong axis shows up.
    Slots s(size,
            [](int x, int y, int z) { return ramp(x) + 100.0f * float(y) + 1000.0f * float(z); });
    // 2.5 goes to cell 3 and 2.49 to cell 2, which pins the half-up rounding. With y = 1.6 in cell
    // 2 the third case expects 11 + 200 = 211. Infinite and huge coordinates clamp to an end cell;
    // NaN counts as 0.
    const struct {
        float x, y, z;
        int cx, cy, cz;
    } cases[] = {{2.5f, 0, 0, 3, 0, 0},      {-3, 0, 0, 0, 0, 0},
                 {2.49f, 1.6f, 0, 2, 2, 0},  {100, 100, 100, 7, 3, 3},
                 {NAN, 1, 1, 0, 1, 1},       {INFINITY, -INFINITY, 0, 7, 0, 0},
                 {1e30f, -1e30f, 2, 7, 0, 2}};
    for (const auto& c : cases) {
        const float expected = ramp(c.cx) + 100.0f * float(c.cy) + 1000.0f * float(c.cz);
        EXPECT_EQ(one(sampleChannelsBox, s.slot, c.x, c.y, c.z), expected) << c.x << " " << c.y;
        // The box kind ignores the wrap bits.
        EXPECT_EQ(one(channelSamplerTable[5], s.slot, c.x, c.y, c.z), expected);
    }
}

TEST(SamplingKernels, SphericalEdgesAndInterior) {
    const int32_t size[3] = {8, 1, 2};
    // The z term is missing from the expected values below, so leaving z cell 0 would add up to 50
    // and fail.
    Slots s(size, [](int x, int, int z) { return ramp(x) + 50.0f * float(z); });
    // At 3.3 the nearest cell is k = 3 and e = 0.8, giving the weights 0.02, 0.66 and 0.32, which
    // sum to 1: 0.02 x 11 + 0.66 x 19 + 0.32 x 29 = 22.04.
    auto spline = [](float c) {
        // The quadratic B-spline of the 1-D ramp at c, from the definition.
        const int k = int(std::floor(c + 0.5f));
        const float e = c - float(k) + 0.5f;
        return 0.5f * (1 - e) * (1 - e) * ramp(k - 1) + (-e * e + e + 0.5f) * ramp(k) +
               0.5f * e * e * ramp(k + 1);
    };
    // 0.25 rounds to cell 0 and 6.75 to cell 7, where one spline neighbour would lie outside the
    // grid; linear weights give 2 and 67 there. At 1.5, e is 0 and the spline is the mean of cells
    // 1 and 2, which is 8.
    const struct {
        float x;
        float expected;
    } cases[] = {
        {0.25f, 0.75f * ramp(0) + 0.25f * ramp(1)}, // low edge: linear between 0 and 1
        {-2.0f, ramp(0)},
        {6.75f, 0.25f * ramp(6) + 0.75f * ramp(7)}, // high edge: linear between 6 and 7
        {9.0f, ramp(7)},
        {3.3f, spline(3.3f)},
        {1.5f, spline(1.5f)},
        {5.49f, spline(5.49f)},
    };
    for (const auto& c : cases) {
        // y has 1 cell, z 2: both constant (node 0).
        EXPECT_NEAR(one(sampleChannelsSpherical, s.slot, c.x, 0.7f, 1.6f), c.expected, 1e-4f)
            << c.x;
    }
}

// Holds only if the weights sum to 1 at each point, be it interior, edge, outside or wrapped. The
// range -2 to 9 passes both ends of the three axes, and the fixed seed repeats the same points.
TEST(SamplingKernels, SphericalOfAConstantIsTheConstant) {
    const int32_t size[3] = {5, 3, 7};
    Slots s(size, [](int, int, int) { return 2.5f; });
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-2.0f, 9.0f);
    for (int i = 0; i < 1000; ++i) {
        const float x = d(rng), y = d(rng), z = d(rng);
        ASSERT_NEAR(one(sampleChannelsSpherical, s.slot, x, y, z), 2.5f, 1e-5f) << x << y << z;
        ASSERT_NEAR(one(channelSamplerTable[16 + 7], s.slot, x, y, z), 2.5f, 1e-5f);
    }
}

// With 1 or 2 cells the three-cell spline is wider than the axis and meets the same cell more than
// once. The loop asks for a finite, written result; -5.5 lies more than one period below zero for
// each size.
TEST(SamplingKernels, WrappedKernelsOnTinyAndSmallAxes) {
    for (int n : {1, 2, 4}) {
        const int32_t size[3] = {n, n, n};
        Slots s(size, [](int x, int y, int z) { return ramp(x) + ramp(y) + ramp(z); });
        for (int mode = 1; mode < 8; ++mode) {
            for (float c : {-5.5f, -0.25f, 0.0f, 0.6f, float(n) - 0.2f, float(n) + 3.7f}) {
                const float lin = one(channelSamplerTable[8 + mode], s.slot, c, c, c);
                const float sph = one(channelSamplerTable[16 + mode], s.slot, c, c, c);
                EXPECT_TRUE(std::isfinite(lin) && lin != kMarker) << n << " " << mode << " " << c;
                EXPECT_TRUE(std::isfinite(sph) && sph != kMarker) << n << " " << mode << " " << c;
            }
        }
    }
    // Wrapped linear at -0.25 with n = 4: from cell 3 with fraction 0.75.
    const int32_t size[3] = {4, 1, 1};
    Slots s(size, [](int x, int, int) { return ramp(x); });
    // -0.25 is the same point as 3.75 in a period of 4, so the result is 0.25 x 19 + 0.75 x 1 =
    // 5.5.
    EXPECT_FLOAT_EQ(one(channelSamplerTable[8 + 1], s.slot, -0.25f, 0, 0),
                    0.25f * ramp(3) + 0.75f * ramp(0));
    // Unwrapped, the same point clamps to cell 0.
    EXPECT_FLOAT_EQ(one(channelSamplerTable[8], s.slot, -0.25f, 0, 0), ramp(0));
}

TEST(SamplingKernels, DensityWeightedColour) {
    const int32_t size[3] = {2, 2, 2};
    ChannelSlot slots[3];
    fillSlot(slots[0], size, [](int x, int, int) { return float(x) * 10.0f; });
    fillSlot(slots[2], size, [](int, int, int) { return 0.0f; });
    const float p[3] = {0.5f, 0.5f, 0.5f};
    for (int mode : {0, 1}) {
        float v[3] = {kMarker, kMarker, kMarker};
        // Slot 0 is asked for through the second mask and weighted by slot 2. The densities sum to
        // 0, and the answer must be 0, not the NaN of 0 / 0.
        channelSamplerTable[8 + mode](slots, p, v, 3, 0, 0x1, 2);
        EXPECT_EQ(v[0], 0.0f) << "zero density everywhere";
        EXPECT_EQ(v[1], kMarker) << "an absent slot keeps its bytes";
        EXPECT_EQ(v[2], kMarker) << "an unrequested slot keeps its bytes";
    }
    slots[2].reset();
    // Density 1 at corner (1, 0, 0) only: the value there.
    fillSlot(slots[2], size,
             [](int x, int y, int z) { return x == 1 && y == 0 && z == 0 ? 1.0f : 0.0f; });
    float v[3] = {kMarker, kMarker, kMarker};
    // The point is the centre of the eight corners, each with weight 1/8. Only one has density, so
    // the result is (10 / 8) / (1 / 8) = 10, where an unweighted mean would give 5.
    channelSamplerTable[9](slots, p, v, 3, 0, 0x1, 2);
    EXPECT_FLOAT_EQ(v[0], 10.0f);
    for (ChannelSlot& s : slots) {
        s.reset();
    }
}

TEST(SamplingKernels, HostilePointsStayInside) {
    const int32_t size[3] = {3, 4, 5};
    Slots s(size, [](int x, int y, int z) { return float(x + y + z); });
    const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f};
    for (int k = 0; k < 24; ++k) {
        for (float b : bad) {
            const float v = one(channelSamplerTable[k], s.slot, b, 1.0f, b);
            EXPECT_TRUE(std::isfinite(v) && v != kMarker) << k << " " << b;
        }
    }
    // The prefetch of the same points forms addresses inside the grid only (UBSan checks the
    // pointer arithmetic).
    for (float b : bad) {
        const float p[3] = {b, 1.0f, b};
        // Slots 1 and 2 are absent, so asking for three slots also covers skipping them.
        prefetchChannels(s.slot, p, 3, 7u);
        const float q[3] = {-b, b, 2.5f};
        prefetchChannels(s.slot, q, 3, 7u);
    }
}

namespace {

// Callbacks that count their calls in static members, as a plain function pointer carries no
// state. The results 7 and 9 tell which block sum produced a sample.
struct FakeImporter {
    static inline int sums2 = 0;
    static inline int sums3 = 0;
    static inline int voxels = 0;
    static float voxel(void*, int32_t, int64_t cell) {
        ++voxels;
        return float(cell);
    }
    static float sum2(void*, int32_t, const int32_t[3], const float[8]) {
        ++sums2;
        return 7.0f;
    }
    static float sum3(void*, int32_t, const int32_t[3], const float[27], float) {
        ++sums3;
        return 9.0f;
    }
};

} // namespace

TEST(SamplingKernels, ImporterHeldChannelsUseBlockSums) {
    CacheIO::VdbEntryTable saved = CacheIO::vdbEntries();
    CacheIO::vdbEntries().readVoxel = FakeImporter::voxel;
    CacheIO::vdbEntries().sumCube2x2 = FakeImporter::sum2;
    CacheIO::vdbEntries().sumCube3x3 = FakeImporter::sum3;
    // Owned by the test: the slot is emptied by hand before the delete at the end, so it keeps no
    // pointer to the freed data.
    ChannelData* d = new ChannelData;
    d->external = true;
    d->refs = 1;
    d->size[0] = d->size[1] = d->size[2] = 8;
    ChannelSlot slot;
    slot.data = d;
    slot.present = true;
    FakeImporter::sums2 = FakeImporter::sums3 = FakeImporter::voxels = 0;
    EXPECT_EQ(one(channelSamplerTable[8], &slot, 3.5f, 3.5f, 3.5f), 7.0f);
    EXPECT_EQ(FakeImporter::sums2, 1);
    EXPECT_EQ(one(channelSamplerTable[16], &slot, 3.2f, 3.2f, 3.2f), 9.0f);
    EXPECT_EQ(FakeImporter::sums3, 1);
    EXPECT_EQ(FakeImporter::voxels, 0);
    // At an edge the spherical kernel reads voxel by voxel.
    one(channelSamplerTable[16], &slot, 0.2f, 3.2f, 3.2f);
    EXPECT_EQ(FakeImporter::sums3, 1);
    // x = 0.2 is next to the low edge and linear over 2 cells, while y and z keep their 3 spline
    // cells: 18 single reads.
    EXPECT_EQ(FakeImporter::voxels, 2 * 3 * 3);
    CacheIO::vdbEntries() = saved;
    slot.data = nullptr;
    slot.present = false;
    delete d;
}

TEST(SamplingKernels, MapKernels) {
    const int size[3] = {4, 4, 4};
    VolumeMapRef ref;
    ASSERT_TRUE(ref.allocate(size));
    for (int64_t i = 0; i < ref.map->elements.count; ++i) {
        const int x = int(i % 4);
        ref.map->elements.data[i] = {float(x), 2.0f * float(x), 1.0f};
    }
    float v[6] = {kMarker, kMarker, kMarker, kMarker, kMarker, kMarker};
    const float p[3] = {1.25f, 2.0f, 0.5f};
    sampleMapTrilinear(&ref, p, v, 1, 1, 0);
    EXPECT_FLOAT_EQ(v[0], 1.25f);
    EXPECT_FLOAT_EQ(v[1], 2.5f);
    EXPECT_FLOAT_EQ(v[2], 1.0f);
    sampleMapSpherical(&ref, p, v, 1, 1, 0);
    // At 1.25 the weights of cells 0, 1 and 2 are 0.03125, 0.6875 and 0.28125, and 0.6875 + 2 x
    // 0.28125 = 1.25.
    EXPECT_NEAR(v[0], 1.25f, 1e-5f); // a B-spline reproduces a linear ramp
    EXPECT_NEAR(v[2], 1.0f, 1e-5f);
    // The map itself stays allocated, so it is the flag alone that must stop the write.
    ref.valid = false;
    float w[3] = {kMarker, kMarker, kMarker};
    sampleMapTrilinear(&ref, p, w, 1, 1, 0);
    EXPECT_EQ(w[0], kMarker) << "an invalid map writes nothing";
}
