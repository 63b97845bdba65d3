// Fire lights shaded from several threads at once: each thread-data slot has its own sampler and
// the lights are only read, so every point gets the light one thread alone gives it.
#include "fluid/render/fire_lights.h"

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

using namespace TrnRender;
using KUtils::Color;
using KUtils::Vector;

// Lambert facing +z, one per thread.
class UpLambert : public KUtils::BRDFSampler {
public:
    Color eval(const KUtils::KovaContext&, const Vector& dir, Color& light, Color&, float,
               int) override {
        const float g = std::max(0.0f, dir.z);
        return {g * light.r, g * light.g, g * light.b};
    }
};

Color lightAt(FireLightsKova& fire, int slot, int i) {
    KUtils::KovaThreadData thread{uint32_t(slot), uint32_t(slot)};
    KUtils::KovaContext ctx;
    ctx.init(&thread, nullptr);
    ctx.threadDataIndex = uint32_t(slot);
    ctx.hitPoint = {float(i % 8) * 0.5f - 2.0f, float(i / 8) * 0.5f - 2.0f, 0.0f};
    ctx.shadingNormal = {0, 0, 1};
    ctx.pixel[0] = i % 8;
    ctx.pixel[1] = i / 8;
    UpLambert brdf;
    Color out;
    fire.illuminate(out, ctx, brdf, -1);
    return out;
}

TEST(FireLightsThreads, FourThreadsLightEveryPointAsOneDoes) {
    TrnVolume::VolumeShader shader;
    FireLightsKova fire;
    fire.volume = &shader;
    fire.cutoff = 1e-6f;
    fire.subdivs = 3;
    FireLightArray lights;
    for (int i = 0; i < 120; ++i) {
        FireLightProps l;
        l.position = {float(i % 12) * 0.2f - 1.2f, float(i / 12) * 0.2f - 1.0f, 1.0f};
        l.color = {0.3f, 0.2f, 0.1f};
        l.radius = 0.25f;
        ASSERT_TRUE(lights.append(l));
    }
    ASSERT_TRUE(fire.setLights(lights, 1.0f));
    ASSERT_GT(fire.packs.count, 1);
    constexpr int kThreads = 4, kPoints = 64;
    fire.makeShadowSamplers(kThreads);
    std::vector<Color> alone(kPoints), together(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        alone[size_t(i)] = lightAt(fire, 0, i);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread its own share, walked backwards: another history in every slot.
        workers.emplace_back([&, t] {
            for (int i = kPoints - 1 - t; i >= 0; i -= kThreads) {
                together[size_t(i)] = lightAt(fire, t, i);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    for (int i = 0; i < kPoints; ++i) {
        EXPECT_GT(alone[size_t(i)].r, 0.0f) << i;
        EXPECT_EQ(together[size_t(i)], alone[size_t(i)]) << i;
    }
}

} // namespace
