#include "fluid/render/synthetic_volume.h"
#include "fluid/render/testing/volume_rays.h"
#include "fluid/render/volume_primitive.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace TrnRender;

// Every segment of one ray through the volume: the hit distances in order.
std::vector<float> segments(VolumeShaderKova& v, renderTesting::VolumeRay& ray, float x, float y) {
    std::vector<float> out;
    float from = 0.0f;
    for (int i = 0; i < 200; ++i) {
        if (ray.shoot(v, {x, y, -3}, {0, 0, 1}, from) != 2) {
            break;
        }
        from = ray.query.hitDistance;
        out.push_back(from);
    }
    return out;
}

// Eight threads, each with its own thread index, two per thread-data index, march the same
// volume at once; every ray's segments equal the ones a single thread finds.
TEST(VolumePrimitiveThreads, EightThreadsIntersectOneVolume) {
    VolumeShaderKova v;
    SyntheticSphere sphere;
    ASSERT_TRUE(sphere.build(v, 16, 2.0f, false));
    ASSERT_TRUE(v.allocateStores(2));
    constexpr int kRays = 64;
    std::vector<std::vector<float>> expected(kRays);
    {
        renderTesting::VolumeRay ray(0, 0);
        for (int r = 0; r < kRays; ++r) {
            ray.ctx.rayId = uint32_t(r + 1);
            expected[size_t(r)] = segments(v, ray, -0.7f + 0.02f * float(r), 0.1f);
        }
    }
    ASSERT_FALSE(expected[kRays / 2].empty());
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            renderTesting::VolumeRay ray(uint32_t(t), uint32_t(t % 2));
            for (int pass = 0; pass < 3; ++pass) {
                for (int r = 0; r < kRays; ++r) {
                    ray.ctx.rayId = uint32_t(1000 * (t + 1) + r + pass * kRays);
                    if (segments(v, ray, -0.7f + 0.02f * float(r), 0.1f) != expected[size_t(r)]) {
                        ++mismatches[size_t(t)];
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(mismatches[size_t(t)], 0) << t;
    }
}

} // namespace
