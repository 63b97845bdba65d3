#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/test_bsdfs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// Two lights in two light-select planes over a Lambert plane with GI: the picture and every
// plane are the same bits at 1 and at 8 threads.
TEST(RenderJobThreads, TwoLightSceneIsBitIdenticalAtAnyThreadCount) {
    LambertMaterial grey(Color{0.5f, 0.5f, 0.5f});
    TraceScene scene;
    KovaRenderer renderer(scene);
    std::vector<Vector> v = {{-5, -5, 0}, {5, -5, 0}, {5, 5, 0}, {-5, 5, 0},
                             {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}};
    std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}, {{4, 5, 6}}, {{4, 6, 7}}};
    renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &grey);
    scene.commit();
    renderer.settings.giDepth = 2;
    RenderChannelTable list;
    list.add("normal");
    list.add("zdepth");
    renderer.channels = &list;
    renderer.lightSelectPlanes = {{"a", 0}, {"b", 1}};
    CoreLightIntegrator lights;
    auto a = std::make_unique<PointLight>(Vector(-2, 0, 4), Color{20, 20, 20});
    a->lightSelect = 0;
    auto b = std::make_unique<RectLight>(Vector(2, 1, 3), Vector(0, 1, 0), Vector(1, 0, 0),
                                         Color{3, 3, 3});
    b->lightSelect = 1;
    b->subdivs = 2;
    lights.add(std::move(a));
    lights.add(std::move(b));
    renderer.lightIntegrator = &lights;
    RenderCamera cam;
    std::string error;
    ASSERT_TRUE(cam.setUp(true, {0, -8, 6}, {0, 0, 0}, {0, 0, 1}, 45, 1, 24, 16, error));
    FrameBuffer one(24, 16), eight(24, 16);
    RenderJob(renderer, cam).run(one, 4, 1);
    RenderJob(renderer, cam).run(eight, 4, 8);
    EXPECT_EQ(one.rgba(), eight.rgba());
    ASSERT_EQ(one.channels().size(), eight.channels().size());
    for (size_t i = 0; i < one.channels().size(); ++i) {
        EXPECT_EQ(one.channels()[i].first, eight.channels()[i].first);
        EXPECT_EQ(one.channels()[i].second, eight.channels()[i].second) << one.channels()[i].first;
    }
}

} // namespace
