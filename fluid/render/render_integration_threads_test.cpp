// The volume grid rendered through the render driver on several threads.
#include "fluid/render/testing/grid_scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using renderTesting::GridScene;

// The fire lights' samples depend on the shading point alone, not on which render thread took
// it or what that thread shaded before; through the volume primitive and the atmosphere.
TEST(VolumeRenderThreads, FireLightsGiveTheSameImageOnOneAndFourThreads) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE("rendMode " + std::to_string(mode));
        std::vector<float> images[2];
        for (int i = 0; i < 2; ++i) {
            GridScene scene;
            renderTesting::registerRenderClasses();
            scene.addGrid(u"fire", mode)->pblock2->SetValue(renderTesting::fg_fireLights, 0, 1);
            scene.settings.width = 24;
            scene.settings.height = 18;
            scene.settings.threads = i == 0 ? 1 : 4;
            auto r = scene.render();
            ASSERT_EQ(r.frames.size(), 1u);
            images[i] = r.frames[0].image->rgba();
        }
        EXPECT_EQ(images[0], images[1]);
    }
}

} // namespace
