#include "core/module_startup.h"

#include "core/colour_science.h"

#include <gtest/gtest.h>

#include <cmath>

// These read what the core library's static initialisation of this test program made.

TEST(ModuleStartup, RgbeScaleTable) {
    struct Case {
        int exponent;
        float scale;
    };
    const Case cases[] = {{0, 0.0f},          {1, std::ldexp(1.0f, -135)},
                          {128, 0.00390625f}, {135, 0.5f},
                          {136, 1.0f},        {137, 2.0f},
                          {200, 0x1p64f},     {255, std::ldexp(1.0f, 119)}};
    for (const Case& c : cases) {
        EXPECT_EQ(KUtils::rgbeScaleTable[c.exponent], c.scale) << c.exponent;
    }
}

TEST(ModuleStartup, ColourTablesAreReady) {
    EXPECT_EQ(KUtils::spectrumInvWavelengthStep, 0.2f);
    const KUtils::ColorRGB c = KUtils::blackBodyColor(6500.0f, KUtils::kSpaceLinearSrgb);
    EXPECT_NEAR(c.r, 1.0f, 1e-6f);
    EXPECT_NEAR(c.b, 1.0f, 1e-6f);
}

TEST(ModuleStartup, ExrInitLockSpinsAndCanBeHeld) {
    EXPECT_EQ(KUtils::exrInitLock().spinCount(), 2000u);
    KUtils::CriticalSectionLock hold(KUtils::exrInitLock());
}
