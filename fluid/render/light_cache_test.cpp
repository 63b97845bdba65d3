#include "fluid/render/light_cache.h"

#include "fluid/render/synthetic_volume.h"
#include "fluid/render/volume_shading.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/render/render_channel_list.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

namespace {

using namespace TrnRender;

TEST(GridLightCacheKova, ArraysFollowTheRenderChannels) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> channels;
        bool elements[4]; // aliases 105, 112, 108, 110
        bool lightSelect;
    } cases[] = {
        {"no channels", {}, {false, false, false, false}, false},
        {"diffuse filter and GI",
         {{"diffuse", 105}, {"gi", 110}},
         {true, false, false, true},
         false},
        {"reflection and lighting",
         {{"reflect", 112}, {"lighting", 108}},
         {false, true, true, false},
         false},
        {"a light-select channel by alias", {{"sel", 163}}, {false, false, false, false}, true},
        {"a light-select channel by name",
         {{"lightselect", 0}},
         {false, false, false, false},
         true},
        {"lighting with light select",
         {{"lighting", 108}, {"KovaLightSelect", 0}},
         {false, false, true, false},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KUtils::TraceScene scene;
        KUtils::KovaRenderer core(scene);
        KUtils::RenderChannelTable table;
        for (const auto& [name, alias] : c.channels) {
            table.add(name, alias);
        }
        core.channels = &table;
        TrnVolume::VolumeShader shader;
        TrnGridLightCacheKova cache(&core);
        const int size[3] = {4, 3, 5};
        ASSERT_TRUE(cache.allocateGridLightCache(shader, size));
        EXPECT_EQ(cache.cells(), 60);
        EXPECT_EQ(cache.colors.count, 60);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(cache.hasElement(k), c.elements[k]) << k;
        }
        EXPECT_EQ(cache.hasLightSelect(), c.lightSelect);
        EXPECT_EQ(cache.sliceLocks(), c.lightSelect ? 5 : 0);
        cache.clear();
        EXPECT_FALSE(cache.isLit(7));
    }
}

TEST(GridLightCacheKova, AllocationFailureIsReported) {
    fluidTesting::LogCapture log;
    KUtils::TraceScene scene;
    KUtils::KovaRenderer core(scene);
    KUtils::RenderChannelTable table;
    table.add("gi", 110);
    core.channels = &table;
    TrnVolume::VolumeShader shader;
    TrnGridLightCacheKova cache(&core);
    const int size[3] = {10, 10, 10};
    KUtils::vallocTesting::failAfter(1); // the light array, then the element array fails
    EXPECT_FALSE(cache.allocateGridLightCache(shader, size));
    KUtils::vallocTesting::reset();
    EXPECT_NE(log.text().find("TrnGridLightCacheKova::allocateGridLightCache: Not enough memory "
                              "for the Volume Light Cache! Requested 1000\n"),
              std::string::npos);
    EXPECT_FALSE(cache.hasElement(3));
    EXPECT_TRUE(cache.allocateGridLightCache(shader, size));
}

TEST(GridLightCacheKova, TheVolumeMakesItAndItsSeedIsTheCoreCellSeed) {
    VolumeShaderKova v;
    TrnVolume::VolumeShader::ITrnGridLightCache* cache = v.newGridLightCache();
    EXPECT_NE(dynamic_cast<TrnGridLightCacheKova*>(cache), nullptr);
    delete cache;
    for (uint32_t n : {0u, 1u, 77u, 4096u, 123457u}) {
        EXPECT_EQ(lightCacheCellSeed(n),
                  TrnVolume::VolumeShader::TrnGridLightCacheBasic::cellSeed(int64_t(n)));
    }
}

} // namespace
