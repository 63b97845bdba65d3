// A small smoke grid with the renderer-side light cache over a render's channels, lit by one
// module light in light-select entry 2, for the light cache's tests.
#pragma once

#include "fluid/render/light_cache.h"
#include "fluid/render/synthetic_volume.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/render_channel_list.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace renderTesting {

using TrnRender::SyntheticSphere;
using TrnRender::TrnGridLightCacheKova;
using TrnRender::VolumeShaderKova;

// A module light of colour (2, 1, 0.5) unless told, everywhere in light-select entry 2 that counts
// its calls and adds its colour, times the scatter, into the BRDF's light sum.
struct SelectedLight final : KUtils::LightInterface {
    KUtils::PluginBase* getPlugin() const override { return nullptr; }
    void illuminate(KUtils::Color& out, KUtils::KovaContext& ctx, KUtils::BRDFSampler& brdf,
                    int) override {
        ++calls;
        KUtils::Color light = colour;
        KUtils::Color unshadowed{2 * colour.r, 2 * colour.g, 2 * colour.b};
        out = brdf.eval(ctx, {0, 0, 1}, light, unshadowed, 1.0f, 0x1);
        brdf.lightFinished(ctx, true);
        if (ctx.enabledChannelMask & 0x4) {
            if (!ctx.lightingResults) {
                ctx.lightingResults = ctx.getThreadData()->lighting.newLightingResults();
            }
            ctx.lightingResults[8] = out.r;
            ctx.lightingResults[9] = out.g;
            ctx.lightingResults[10] = out.b;
            ctx.writtenChannelMask |= 0x4;
        }
    }
    KUtils::Color colour{2, 1, 0.5f};
    std::atomic<int> calls{0};
};

// A 4^3 smoke grid with the Kova light cache over the given channels, lit by SelectedLight.
struct CachedGrid {
    explicit CachedGrid(std::vector<std::pair<std::string, int>> channels) : core(scene) {
        EXPECT_TRUE(scene.commit());
        for (const auto& [name, alias] : channels) {
            table.add(name, alias,
                      alias == KUtils::kLightSelectAlias ? std::vector<std::string>{"key"}
                                                         : std::vector<std::string>{});
        }
        core.channels = &table;
        lights.addModuleLight(&light);
        core.lightIntegrator = &lights;
        core.settings.gi = false;
        EXPECT_TRUE(sphere.build(volume, 4, 2.0f, false));
        volume.renderer = &core;
        EXPECT_TRUE(cache.allocateGridLightCache(volume, volume.gridSize));
        ctx.init(&thread, &core);
        ctx.rayFlags = KUtils::kRayCamera;
        ctx.rayDir = {0, 0, 1};
        ctx.enabledChannelMask = 0x4;
    }
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core;
    KUtils::RenderChannelTable table;
    SelectedLight light;
    KUtils::CoreLightIntegrator lights;
    VolumeShaderKova volume;
    SyntheticSphere sphere;
    TrnGridLightCacheKova cache{&core};
    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
};

} // namespace renderTesting
