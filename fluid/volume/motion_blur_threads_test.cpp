/*
 * Runs the whole motion blur with a thread count of 1 and again with 8 on the same varying
 * velocity field, then compares the two maps cell by cell.
 */
#include "fluid/volume/motion_blur.h"

#include "fluid/volume/testing/global_pool.h"
#include "fluid/volume/testing/scripted_shader.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace TrnVolume;
using namespace volumeTesting;

// Paths of different jobs splat into the same cells: no addition may be lost.
TEST(MotionBlurThreads, EightJobsEqualOne) {
    GlobalPool pool;
    auto run = [](int threads) {
        auto s = std::make_unique<ScriptedShader>();
        const int size[3] = {20, 12, 10};
        s->setGridSize(size);
        s->velocity = [](const Vector& p) {
            return Vector(std::sin(p.y), std::cos(p.z) * 2.0f, 0.5f);
        };
        s->params.frameSeconds = 1.0f;
        s->params.shutterLength = 2.0f;
        s->params.mbSmooth = 2;
        EXPECT_FALSE(s->calcMotionBlur(threads));
        return s;
    };
    auto one = run(1);
    auto eight = run(8);
    for (int64_t i = 0; i < 20 * 12 * 10; ++i) {
        const Vector a = one->motionBlurMap.map->elements.data[i];
        const Vector b = eight->motionBlurMap.map->elements.data[i];
        // Float sums depend on the order in which the atomic additions land, so the runs may
        // differ slightly and are compared within 1e-4, not for equality.
        ASSERT_NEAR(a.x, b.x, 1e-4f) << i;
        ASSERT_NEAR(a.y, b.y, 1e-4f) << i;
        ASSERT_NEAR(a.z, b.z, 1e-4f) << i;
    }
}
