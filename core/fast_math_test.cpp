// The four-lane logarithm and exponential, bit for bit as the volume shading has always had
// them, and their guards.
#include "core/fast_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

using KUtils::fastExp4;
using KUtils::fastLog4;
using KUtils::Float4;

// Compares exact bit patterns, so even a rounding change in the last place fails; a second check
// against double precision shows that the pinned values are also close to the true ones.
TEST(FastMath4, ValuesArePinnedBitForBit) {
    struct Case {
        bool log;
        float x;
        uint32_t bits;
    };
    const Case cases[] = {
        {true, 0.5f, 0xbf317218u},
        {true, 1.0f, 0x00000000u},
        {true, 2.0f, 0x3f317218u},
        {true, 1e-3f, 0xc0dd0c55u},
        {true, 1e30f, 0x428a27b5u},
        {true, 1e-40f, 0xc2aeac50u},
        {true, 0.8f, 0xbe647fbdu},
        {true, 3.14159f, 0x3f92867cu},
        {false, 0.0f, 0x3f800000u},
        {false, 1.0f, 0x402df854u},
        {false, -1.0f, 0x3ebc5ab2u},
        {false, 10.5f, 0x470ddb81u},
        {false, -20.25f, 0x30dc9ef1u},
        {false, 88.0f, 0x7ef882b7u},
        {false, -0.3f, 0x3f3da643u},
        // At the clamp 2^n with n = 128 is built in two factors and stays finite.
        {false, 88.37626f, 0x7f3504a4u},
        {false, 100.0f, 0x7f3504a4u},
        {false, -88.37626f, 0x002d4150u},
    };
    for (const Case& c : cases) {
        // All four lanes get the same input and must give identical bits.
        const Float4 in{{c.x, c.x, c.x, c.x}};
        const Float4 out = c.log ? fastLog4(in) : fastExp4(in);
        for (float v : out.v) {
            EXPECT_EQ(std::bit_cast<uint32_t>(v), c.bits) << (c.log ? "log " : "exp ") << c.x;
        }
        // The reference is clamped above as fastExp4 clamps its argument, so 100 is compared with
        // the exponential of 88.37626.
        const double exact =
            c.log ? std::log(double(c.x)) : std::exp(double(std::fmin(c.x, 88.37626f)));
        // The logarithm of 1e-40 is left out because fastLog4 raises denormals to the smallest
        // normal float.
        if (c.x >= 1e-38f || !c.log) {
            // The absolute term is needed where the exact result is 0, as for the logarithm of 1.
            EXPECT_NEAR(out.v[0], exact, 1e-6 * std::fabs(exact) + 1e-7) << c.x;
        }
    }
}

TEST(FastMath4, GuardLanes) {
    // NaN of either sign gives 0, while the infinities are clamped like large finite arguments.
    const Float4 e = fastExp4({{NAN, -NAN, INFINITY, -INFINITY}});
    EXPECT_EQ(e.v[0], 0.0f);
    EXPECT_EQ(e.v[1], 0.0f);
    EXPECT_TRUE(std::isfinite(e.v[2]));
    EXPECT_GE(e.v[3], 0.0f);
    const Float4 l = fastLog4({{0.0f, -2.0f, NAN, 1e-45f}});
    EXPECT_EQ(l.v[0], 0.0f);
    EXPECT_EQ(l.v[1], 0.0f);
    EXPECT_EQ(l.v[2], 0.0f);
    EXPECT_FLOAT_EQ(l.v[3], fastLog4({{1.17549435e-38f, 0, 0, 0}}).v[0]);
}

} // namespace
