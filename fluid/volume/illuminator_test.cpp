/*
 * Pins the base illuminator's behaviour, which derived classes inherit wherever they do not
 * override it.
 */
#include "fluid/volume/illuminator.h"

#include <gtest/gtest.h>

using namespace TrnVolume;

TEST(Illuminator, BaseBodies) {
    VolumeShader::Illuminator il;
    il.randomState = 5;
    const float r = il.random();
    // The product exceeds 32 bits and wraps, just as the state does.
    const uint32_t next = 5u * 1103515245u + 12345u;
    EXPECT_EQ(il.randomState, next);
    EXPECT_FLOAT_EQ(r, float(double(next) / 4294967296.0 * 0.999999));
    il.randomState = 0xffffffffu;
    for (int i = 0; i < 1000; ++i) {
        const float v = il.random();
        EXPECT_GE(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
    EXPECT_EQ(il.rayDepth(), 0);
    // A colour other than black proves that the base writes its answer.
    AColor c{1, 1, 1, 1};
    il.gatherLight(c, {1, 2, 3}, {1, 1, 1, 1}, nullptr, nullptr);
    EXPECT_EQ(c, AColor{});
    Vector fp[4] = {{9, 9, 9}, {}, {}, {}};
    il.pixelFootprint(fp);
    EXPECT_EQ(fp[0], Vector(9, 9, 9)) << "the base writes no footprint";
    EXPECT_EQ(&il.result(0x1), &il.results[0]);
    // 0x200 is bit 9, hence slot 9.
    EXPECT_EQ(&il.result(0x200), &il.results[9]);
    EXPECT_EQ(&il.result(0x4000), &il.results[14]);
}
