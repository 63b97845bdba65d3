/*
 * Checks that the self-illumination map does not depend on how many workers build it, and that an
 * aborted run leaves it marked invalid. Each test installs the global thread pool first, then runs
 * calcSelfIllumMap on a freshly built procedural grid; the call returns true when aborted.
 */
#include "fluid/volume/self_illum.h"

#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/global_pool.h"
#include "fluid/volume/testing/self_illum_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

std::unique_ptr<FireSmokeShader> flames() {
    return std::make_unique<FireSmokeShader>(
        20, 18, 16,
        [](int x, int y, int z) { return (x * 3 + y * 5 + z * 7) % 13 == 0 ? 1.0f : 0.0f; },
        [](int x, int y, int z) { return (x + y + z) % 4 == 0 ? 0.0f : 0.4f; });
}

std::vector<Vector> mapOf(const VolumeShader& s) {
    const VolumeMap& m = *s.selfIllumMap.map;
    return std::vector<Vector>(m.elements.data, m.elements.data + m.elements.count);
}

} // namespace

// Workers take emitters round-robin and add into one map: no addition may be lost.
TEST(SelfIllumThreads, EightWorkersGiveTheMapOfOne) {
    GlobalPool pool;
    fluidTesting::LogCapture log(false);
    for (const int noScatter : {2, 0}) {
        auto one = flames();
        one->params.noScatter = noScatter;
        ASSERT_FALSE(one->calcSelfIllumMap(1.0f, 1.0f, 0, 1));
        auto eight = flames();
        eight->params.noScatter = noScatter;
        ASSERT_FALSE(eight->calcSelfIllumMap(1.0f, 1.0f, 0, 8));
        const std::vector<Vector> a = mapOf(*one), b = mapOf(*eight);
        ASSERT_EQ(a.size(), b.size());
        int lit = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            lit += a[i].x > 0.0f;
            for (int k = 0; k < 3; ++k) {
                // Workers may add in a different order, so rounding can differ and the tolerance
                // is relative. The floor avoids dividing by zero: where a is 0, b may be off by
                // about 1e-17.
                const float scale = std::max(std::fabs(a[i][k]), 1e-12f);
                ASSERT_LE(std::fabs(a[i][k] - b[i][k]) / scale, 1e-5f) << i;
            }
        }
        // Two all-zero maps would also agree, so enough entries must be lit.
        EXPECT_GT(lit, 1000);
    }
}

TEST(SelfIllumThreads, AbortWhileRunning) {
    GlobalPool pool;
    auto s = flames();
    // Set before the call, so the workers start with the abort already requested.
    s->progress.aborted = true;
    EXPECT_TRUE(s->calcSelfIllumMap(1.0f, 1.0f, 0, 4));
    EXPECT_FALSE(s->selfIllumMap.valid);
}
