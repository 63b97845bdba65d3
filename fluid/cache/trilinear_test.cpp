#include "fluid/cache/trilinear.h"

#include "fluid/cache/testing/frame_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace cacheTesting;

namespace {

// Slots over a 4 x 3 x 5 grid (axes of different lengths, so a transposed axis shows).
struct Grid {
    static constexpr int32_t size[3] = {4, 3, 5};
    ChannelSlot slots[4];
    ~Grid() {
        for (ChannelSlot& s : slots) {
            s.reset();
        }
    }
    void fill(int i, const CellFunction& f) {
        ASSERT_TRUE(slots[i].allocate(size));
        const std::vector<float> v = cells(size, f);
        std::copy(v.begin(), v.end(), slots[i].data->values.data);
    }
};

float linear(int x, int y, int z) {
    return float(x + 10 * y + 100 * z);
}

// The trilinear value written from the formula: corner weights (1 - f) or f per axis.
float expectedAt(const CellFunction& f, float x, float y, float z) {
    const int x0 = int(std::floor(x)), y0 = int(std::floor(y)), z0 = int(std::floor(z));
    const float fx = x - float(x0), fy = y - float(y0), fz = z - float(z0);
    float sum = 0;
    for (int k = 0; k < 8; ++k) {
        const int dx = k & 1, dy = (k >> 1) & 1, dz = (k >> 2) & 1;
        const float w = (dx ? fx : 1 - fx) * (dy ? fy : 1 - fy) * (dz ? fz : 1 - fz);
        if (w != 0) {
            sum += w * f(x0 + dx, y0 + dy, z0 + dz);
        }
    }
    return sum;
}

} // namespace

TEST(Trilinear, PlainValues) {
    const CellFunction curved = [](int x, int y, int z) { return float(x * x + 3 * y * z + z); };
    Grid g;
    g.fill(0, linear);
    g.fill(1, curved);
    struct Case {
        float p[3];
        float at[3]; // where the value comes from after clamping
    };
    const std::vector<Case> cases = {
        {{1.25f, 0.5f, 2.75f}, {1.25f, 0.5f, 2.75f}}, {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},
        {{3.0f, 1.5f, 2.5f}, {3.0f, 1.5f, 2.5f}},  // x = nx - 1: the clamped path
        {{-3.0f, 1.5f, 2.5f}, {0.0f, 1.5f, 2.5f}}, // the edge at x = 0, blended in y and z
        {{9.0f, 7.0f, -1.0f}, {3.0f, 2.0f, 0.0f}}, // a far corner
        {{2.5f, 2.0f, 4.0f}, {2.5f, 2.0f, 4.0f}},  // on the last y and z nodes
        {{NAN, 1.0f, 1.0f}, {0.0f, 1.0f, 1.0f}},
    };
    for (const Case& c : cases) {
        float v[2] = {-1, -1};
        sampleChannelsTrilinear(g.slots, c.p, v, 2, 3u, 0u, 0);
        EXPECT_FLOAT_EQ(v[0], expectedAt(linear, c.at[0], c.at[1], c.at[2])) << c.p[0];
        EXPECT_FLOAT_EQ(v[1], expectedAt(curved, c.at[0], c.at[1], c.at[2])) << c.p[0];
    }
}

TEST(Trilinear, MasksAndAbsentSlots) {
    Grid g;
    g.fill(1, linear);
    float v[3] = {-7, -7, -7};
    const float p[3] = {1.5f, 1.0f, 1.0f};
    // The grid size comes from slot 1; slot 0 is absent and keeps its value.
    sampleChannelsTrilinear(g.slots, p, v, 3, 7u, 0u, 0);
    EXPECT_EQ(v[0], -7);
    EXPECT_FLOAT_EQ(v[1], 1.5f + 10 + 100);
    EXPECT_EQ(v[2], -7);
    // No present slot at all: nothing written.
    ChannelSlot none[2];
    float w[2] = {-7, -7};
    sampleChannelsTrilinear(none, p, w, 2, 3u, 3u, 0);
    EXPECT_EQ(w[0], -7);
    // A slot of another grid size takes no part.
    ChannelSlot odd[2];
    const int32_t small[3] = {2, 2, 2};
    ASSERT_TRUE(odd[0].allocate(Grid::size));
    ASSERT_TRUE(odd[1].allocate(small));
    std::fill(odd[0].data->values.begin(), odd[0].data->values.end(), 1.0f);
    float o[2] = {-7, -7};
    sampleChannelsTrilinear(odd, p, o, 2, 3u, 0u, 0);
    EXPECT_EQ(o[0], 1.0f);
    EXPECT_EQ(o[1], -7);
    odd[0].reset();
    odd[1].reset();
}

// A single channel asked alone writes nothing when it is absent, not asked for, or holds fewer
// values than its size says (never reading past them), inside the grid and beyond it.
TEST(Trilinear, SingleSlotThatTakesNoPart) {
    Grid g;
    g.fill(1, linear);
    ChannelSlot shortSlot;
    const int32_t small[3] = {2, 2, 2};
    ASSERT_TRUE(shortSlot.allocate(small));
    std::fill(shortSlot.data->values.begin(), shortSlot.data->values.end(), 1.0f);
    std::copy(Grid::size, Grid::size + 3, shortSlot.data->size); // 8 values for 60 cells
    struct Case {
        const ChannelSlot* slot;
        uint32_t plainMask;
        const char* what;
    };
    const Case cases[] = {
        {&g.slots[0], 1u, "absent"},
        {&g.slots[1], 0u, "not asked for"},
        {&g.slots[1], 2u, "asked for in another bit"},
        {&shortSlot, 1u, "too few values"},
    };
    const float points[][3] = {{2.5f, 1.5f, 3.5f}, {-1.0f, 9.0f, 2.0f}};
    for (const Case& c : cases) {
        for (const auto& p : points) {
            float v = -7;
            sampleChannelsTrilinear(c.slot, p, &v, 1, c.plainMask, 0u, 0);
            EXPECT_EQ(v, -7) << c.what << " at x " << p[0];
        }
    }
    std::copy(small, small + 3, shortSlot.data->size);
    shortSlot.reset();
}

TEST(Trilinear, DensityWeightedValues) {
    // Slot 0 density, slot 1 colour; the point lies inside the cell (1..2, 0..1, 2..3).
    const float p[3] = {1.25f, 0.5f, 2.75f};
    {
        Grid g;
        g.fill(0, [](int, int, int) { return 0.0f; });
        g.fill(1, linear);
        float v[2] = {-7, -7};
        sampleChannelsTrilinear(g.slots, p, v, 2, 0u, 2u, 0);
        EXPECT_EQ(v[1], 0.0f); // no density at any corner
    }
    {
        Grid g;
        g.fill(0, [](int x, int y, int z) { return x == 2 && y == 1 && z == 2 ? 1.0f : 0.0f; });
        g.fill(1, linear);
        float v[2] = {-7, -7};
        // Plain and weighted asked for slot 1: it ends weighted, the corner's own value.
        sampleChannelsTrilinear(g.slots, p, v, 2, 2u, 2u, 0);
        EXPECT_FLOAT_EQ(v[1], linear(2, 1, 2));
        EXPECT_EQ(v[0], -7);
    }
    {
        // Density growing along x: the weighted value leans to the denser side.
        Grid g;
        g.fill(0, [](int x, int, int) { return float(x); });
        g.fill(1, linear);
        float v[2] = {-7, -7};
        sampleChannelsTrilinear(g.slots, p, v, 2, 0u, 2u, 0);
        // Along x the weights are 0.75 * 1 and 0.25 * 2 at x = 1 and 2.
        const float along = (0.75f * 1 * 1 + 0.25f * 2 * 2) / (0.75f * 1 + 0.25f * 2);
        EXPECT_NEAR(v[1], along + 5.0f + 275.0f, 1e-3);
    }
    {
        // Without the weight slot the weighted slots take their plain values.
        Grid g;
        g.fill(1, linear);
        float v[2] = {-7, -7};
        sampleChannelsTrilinear(g.slots, p, v, 2, 0u, 2u, 0);
        EXPECT_FLOAT_EQ(v[1], 281.25f);
    }
}

// Random points inside, on and beyond the grid against the formula: plain values and values
// weighted by slot 0's density must match it bit for bit (same products, same summing order).
TEST(Trilinear, MatchesTheFormulaExactly) {
    const CellFunction density = [](int x, int y, int z) {
        return (x + y + z) % 3 == 0 ? 0.0f : 0.25f * float(x + 2 * y + z);
    };
    const CellFunction colour = [](int x, int y, int z) {
        return 0.1f * float(x * x) - 0.7f * float(y) + 0.3f * float(z * y);
    };
    Grid g;
    g.fill(0, density);
    g.fill(1, linear);
    g.fill(2, colour);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> axis(-1.5f, 6.5f);
    std::uniform_int_distribution<int> node(-1, 6);
    for (int i = 0; i < 2000; ++i) {
        float p[3];
        for (float& c : p) {
            c = i % 4 == 0 ? float(node(random)) : axis(random); // every fourth on grid nodes
        }
        float at[3];
        for (int a = 0; a < 3; ++a) {
            at[a] = std::isnan(p[a]) ? 0.0f : std::clamp(p[a], 0.0f, float(Grid::size[a] - 1));
        }
        float v[3] = {-7, -7, -7};
        sampleChannelsTrilinear(g.slots, p, v, 3, 3u, 4u, 0);
        ASSERT_EQ(v[0], expectedAt(density, at[0], at[1], at[2])) << i;
        ASSERT_EQ(v[1], expectedAt(linear, at[0], at[1], at[2])) << i;
        // One channel alone, on its own path, to the same bit.
        float one[2] = {-7, -7};
        sampleChannelsTrilinear(g.slots + 1, p, &one[0], 1, 1u, 0u, 0);
        sampleChannelsTrilinear(g.slots + 2, p, &one[1], 1, 1u, 0u, 0);
        ASSERT_EQ(one[0], v[1]) << i;
        ASSERT_EQ(one[1], expectedAt(colour, at[0], at[1], at[2])) << i;
        // The weighted value: corner weights times density, normalised by their sum.
        const int x0 = int(std::floor(at[0])), y0 = int(std::floor(at[1])),
                  z0 = int(std::floor(at[2]));
        const float f[3] = {at[0] - float(x0), at[1] - float(y0), at[2] - float(z0)};
        float sum = 0.0f;
        float weighted = 0.0f;
        for (int k = 0; k < 8; ++k) {
            const int dx = k & 1, dy = (k >> 1) & 1, dz = (k >> 2) & 1;
            const float w =
                (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
            if (w != 0) {
                const float d = w * density(x0 + dx, y0 + dy, z0 + dz);
                sum += d;
                weighted += d * colour(x0 + dx, y0 + dy, z0 + dz);
            }
        }
        ASSERT_EQ(v[2], sum > 1e-6f ? weighted * (1.0f / sum) : 0.0f) << i;
    }
}
