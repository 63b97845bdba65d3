#include "fluid/render/node_properties.h"

#include "fluid/render/host_volume_shader.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TrnRender;

TEST(NodeProperties, FromHostSettingsAndUserProperties) {
    struct Case {
        const char* what;
        const char* props;
        bool camera, shadows;
        uint32_t flags;
        float gi, giGenerate, caustics;
    } cases[] = {
        {"nothing set", "", true, true, 0x1B, 1, 1, 0},
        {"hidden from the camera", "", false, true, 0x1B | 0x20, 1, 1, 0},
        {"casts no shadows", "", true, false, 0x1B | 0x4, 1, 1, 0},
        {"GI generation off", "kova.gi.generate = false", true, true, 0x1A, 1, 1, 0},
        {"GI reception off", "kova.gi.receive = 0", true, true, 0x19, 1, 1, 0},
        {"caustics both off", "kova.caustics.generate = 0\r\nkova.caustics.receive = 0", true, true,
         0x3, 1, 1, 0},
        {"invisible to GI", "kova.gi.visible.gi = 0", true, true, 0x1B | 0x100, 1, 1, 0},
        {"invisible to reflections and refractions",
         "kova.gi.visible.reflections = 0\r\nkova.gi.visible.refractions = false", true, true,
         0x1B | 0x40 | 0x80, 1, 1, 0},
        {"visible to GI says so", "kova.gi.visible.gi = 1", true, true, 0x1B, 1, 1, 0},
        {"multipliers, a decimal comma too",
         "kova.gi.multiplier = 0.5\r\nkova.gi.generate.multiplier = 2,25\r\n"
         "kova.caustics.multiplier = 3",
         true, true, 0x1B, 0.5f, 2.25f, 3.0f},
        {"an unreadable number leaves the default", "kova.gi.multiplier = soon", true, true, 0x1B,
         1, 1, 0},
    };
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    host.resetScene();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        INode* n = host.CreateObjectNode(nullptr);
        n->SetUserPropBuffer(KovaHost::toMSTR(c.props));
        n->setPrimaryVisibility(c.camera);
        n->setCastShadows(c.shadows);
        const NodeProperties p = readNodeProperties(n);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_FLOAT_EQ(p.giMultiplier, c.gi);
        EXPECT_FLOAT_EQ(p.giGenerateMultiplier, c.giGenerate);
        EXPECT_FLOAT_EQ(p.causticsMultiplier, c.caustics);

        VolumeShaderKovaMax shader(n, nullptr);
        EXPECT_FLOAT_EQ(shader.readNodeProperties(n), c.caustics);
        EXPECT_EQ(shader.rayVisibility, c.flags);
    }
    host.resetScene();
}

} // namespace
