// The volume grid rendered through the render driver with the test grid object.
#include "fluid/render/fire_light_object.h"
#include "fluid/render/host_volume_shader.h"
#include "fluid/render/testing/fake_grid_object.h"
#include "fluid/render/testing/grid_scene.h"
#include "fluid/render/testing/renderer_classes.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"
#include "platform/krender/krender_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;
using renderTesting::FakeGridObject;
using renderTesting::FakeGridServices;
using renderTesting::GridScene;
using renderTesting::meanOf;

std::vector<std::string>& events() {
    return FakeGridServices::instance().events;
}

TEST(VolumeRenderIntegration, ModesRenderThroughTheDriver) {
    // The centre of the picture (the grid's hot core) and its upper right (the lit side of the
    // smoke or of the isosurface).
    float emptyCentre = 0, emptySide = 0;
    {
        GridScene empty;
        auto r = empty.render();
        ASSERT_EQ(r.frames.size(), 1u);
        emptyCentre = meanOf(*r.frames[0].image, 20, 14, 28, 22);
        emptySide = meanOf(*r.frames[0].image, 26, 9, 30, 13);
    }
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE("rendMode " + std::to_string(mode));
        GridScene scene;
        scene.addGrid(u"fire", mode);
        auto r = scene.render();
        ASSERT_EQ(r.frames.size(), 1u);
        for (const auto& w : r.warnings) {
            ADD_FAILURE() << w;
        }
        const float centre = meanOf(*r.frames[0].image, 20, 14, 28, 22);
        const float side = meanOf(*r.frames[0].image, 26, 9, 30, 13);
        if (mode == 3) {
            EXPECT_GT(side, emptySide + 0.05f); // the surface, lit
        } else {
            EXPECT_GT(centre, emptyCentre + 0.3f); // the fire seen through the smoke
            EXPECT_GT(side, emptySide + 0.02f);    // lit smoke
        }
    }
}

// The grid object's events and the driver's notifications, in order, for two frames.
TEST(VolumeRenderIntegration, OrderThroughTheDriver) {
    GridScene scene;
    scene.addGrid(u"fire", 1);
    scene.settings.firstFrame = 0;
    scene.settings.lastFrame = 1;
    auto r = scene.render();
    ASSERT_EQ(r.frames.size(), 2u);
    const std::string active = " flags " + std::to_string(kPrepareAtmosphereActive);
    const std::string inactive = " flags " + std::to_string(kPrepareAtmosphereInactive);
    auto frame = [&](const std::string& t) {
        return std::vector<std::string>{
            "notify 57",
            "frame " + t,
            // The render start's shader and the render object's instanced one.
            "prepare fire " + t + inactive,
            "light instance fire",
            "prepare fire " + t + inactive,
            "light instance fire",
            "transparency warning",
            "notify 22",
            // The instance's own frame preparation.
            "prepare fire " + t + active,
            "notify 23",
        };
    };
    std::vector<std::string> want = {"notify 20 context", "render start", "shader fire",
                                     "atmosphere added", "prepare fire 0" + active};
    for (const std::string& t : {std::string("0"), std::to_string(GetTicksPerFrame())}) {
        auto f = frame(t);
        want.insert(want.end(), f.begin(), f.end());
    }
    for (const char* e : {"notify 21", "delete shader fire", "delete shader fire", "render end"}) {
        want.push_back(e);
    }
    EXPECT_EQ(events(), want);
    auto* grid =
        static_cast<FakeGridObject*>(HostCore::instance().GetINodeByName(u"fire")->GetObjectRef());
    EXPECT_EQ(grid->component.shaderCount, 0);
}

TEST(VolumeRenderIntegration, AGridWithoutAFrameRendersNothingAndReportsOnce) {
    float emptyMean = 0;
    {
        GridScene empty;
        auto r = empty.render();
        emptyMean = meanOf(*r.frames[0].image, 0, 0, 48, 36);
    }
    GridScene scene;
    scene.addGrid(u"lost", 1, false);
    scene.settings.lastFrame = 1;
    auto r = scene.render();
    ASSERT_EQ(r.frames.size(), 2u);
    for (const auto& f : r.frames) {
        EXPECT_FLOAT_EQ(meanOf(*f.image, 0, 0, 48, 36), emptyMean);
    }
    EXPECT_EQ(std::count_if(events().begin(), events().end(),
                            [](const std::string& e) { return e.rfind("message 40 ", 0) == 0; }),
              1);
}

TEST(VolumeRenderIntegration, AnotherRendererMakesNoShaders) {
    GridScene scene(Class_ID(0x1234, 0x5678));
    scene.addGrid(u"fire", 1);
    auto r = scene.render();
    ASSERT_EQ(r.frames.size(), 1u);
    for (const std::string& e : events()) {
        EXPECT_EQ(e.rfind("shader ", 0), std::string::npos) << e;
        EXPECT_EQ(e.rfind("prepare ", 0), std::string::npos) << e;
    }
}

// A grid asking for fire lights gets a hidden light node at render start; the grid object
// deletes it before the shader that made it at render end. A grid that asks for none gets none.
TEST(VolumeRenderIntegration, FireLightNodesGoBeforeTheirShaders) {
    GridScene scene;
    renderTesting::registerRenderClasses();
    scene.addGrid(u"fire", 1)->pblock2->SetValue(renderTesting::fg_fireLights, 0, 1);
    scene.addGrid(u"smoke", 1);
    auto r = scene.render();
    ASSERT_EQ(r.frames.size(), 1u);
    const std::vector<std::string>& e = events();
    auto at = [&](const std::string& what) {
        return std::find(e.begin(), e.end(), what) - e.begin();
    };
    ASSERT_LT(at("fire light node fire"), long(e.size()));
    EXPECT_LT(at("shader fire"), at("fire light node fire"));
    EXPECT_EQ(at("fire light node smoke"), long(e.size()));
    ASSERT_LT(at("delete light node fire"), long(e.size()));
    EXPECT_LT(at("delete light node fire"), at("delete shader fire"));
    EXPECT_EQ(std::count(e.begin(), e.end(), std::string("delete light node fire")), 1);
    // The light nodes are gone with the render.
    for (INode* n : HostCore::instance().nodes()) {
        EXPECT_EQ(dynamic_cast<TrnRender::FireLightObjectKovaMax*>(n->GetObjectRef()), nullptr);
    }
}

// A burning grid's fire lights light the ground beside it, through the atmosphere and through
// the volume primitive; without them (and with the scene's light dark) the ground is black. In
// both the smoke shadows its own fire lights.
TEST(VolumeRenderIntegration, FireLightsLightTheGroundBesideTheGrid) {
    struct Case {
        int mode;
        float gain; // the least the fire lights add to the ground's mean
    } cases[] = {{0, 1e-3f}, {1, 1e-4f}};
    for (const Case& c : cases) {
        SCOPED_TRACE("rendMode " + std::to_string(c.mode));
        float mean[2] = {0, 0};
        for (int fire : {0, 1}) {
            GridScene scene;
            renderTesting::registerRenderClasses();
            INode* lamp = HostCore::instance().GetINodeByName(u"light");
            static_cast<KovaHost::HostLight*>(lamp->GetObjectRef())
                ->block()
                ->SetValue(KovaHost::kLightMultiplier, 0, 0.0f);
            scene.addGrid(u"fire", c.mode)
                ->pblock2->SetValue(renderTesting::fg_fireLights, 0, fire);
            auto r = scene.render();
            ASSERT_EQ(r.frames.size(), 1u);
            for (const auto& w : r.warnings) {
                ADD_FAILURE() << w;
            }
            // The ground's bottom rows, left and right of the grid.
            const KUtils::FrameBuffer& image = *r.frames[0].image;
            mean[fire] = 0.5f * (meanOf(image, 0, 30, 12, 36) + meanOf(image, 36, 30, 48, 36));
        }
        EXPECT_EQ(mean[0], 0.0f);
        EXPECT_GT(mean[1], mean[0] + c.gain);
    }
}

// The smoke shadows the ground behind it from the scene's light, through the atmosphere as
// through the volume primitive.
TEST(VolumeRenderIntegration, SmokeShadowsTheGroundInEveryVolumetricMode) {
    auto ground = [](int mode) {
        GridScene scene;
        // The light on the right: the grid's shadow falls on the ground to its left.
        INode* lamp = HostCore::instance().GetINodeByName(u"light");
        lamp->SetNodeTM(0, TransMatrix(Point3(4.0f, 0.0f, 3.0f)));
        static_cast<KovaHost::HostLight*>(lamp->GetObjectRef())
            ->block()
            ->SetValue(KovaHost::kLightMultiplier, 0, 120.0f);
        if (mode >= 0) {
            scene.addGrid(u"smoke", mode)->pblock2->SetValue(renderTesting::fg_fireLights, 0, 0);
        }
        auto r = scene.render();
        EXPECT_EQ(r.frames.size(), 1u);
        for (const auto& w : r.warnings) {
            ADD_FAILURE() << w;
        }
        return r.frames.empty() ? 0.0f : meanOf(*r.frames[0].image, 0, 24, 12, 32);
    };
    const float open = ground(-1);
    ASSERT_GT(open, 0.05f);
    for (int mode : {0, 1}) {
        SCOPED_TRACE("rendMode " + std::to_string(mode));
        EXPECT_LT(ground(mode), 0.5f * open);
    }
}

} // namespace
