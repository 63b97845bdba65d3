/*
 * Runs a table of nodes, each made from a property text and two host switches, through
 * readNodeProperties and compares flags and multipliers with literal expectations. Each node is
 * then given to a volume shader, which must arrive at the same flags and caustics multiplier.
 */
#include "fluid/render/node_properties.h"

#include "fluid/render/host_volume_shader.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TrnRender;

// Expected flags start from the default 0x1B: switching GI generation off clears 0x1 and leaves
// 0x1A, and switching both caustics bits off clears 0x18 and leaves 0x3.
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
        {"GI generation off", "Kova_GI_Generate = false", true, true, 0x1A, 1, 1, 0},
        {"GI reception off", "Kova_GI_Receive = 0", true, true, 0x19, 1, 1, 0},
        {"caustics both off", "Kova_Caustics_Generate = 0\r\nKova_Caustics_Receive = 0", true, true,
         0x3, 1, 1, 0},
        {"invisible to GI", "Kova_GI_VisibleToGI = 0", true, true, 0x1B | 0x100, 1, 1, 0},
        {"invisible to reflections and refractions",
         "Kova_GI_VisibleToReflections = 0\r\nKova_GI_VisibleToRefractions = false", true, true,
         0x1B | 0x40 | 0x80, 1, 1, 0},
        {"visible to GI says so", "Kova_GI_VisibleToGI = 1", true, true, 0x1B, 1, 1, 0},
        {"multipliers, a decimal comma too",
         "Kova_GI_Multipier = 0.5\r\nKova_GI_GenerateMultipier = 2,25\r\n"
         "Kova_Caustics_Multipier = 3",
         true, true, 0x1B, 0.5f, 2.25f, 3.0f},
        {"an unreadable number leaves the default", "Kova_GI_Multipier = soon", true, true, 0x1B, 1,
         1, 0},
    };
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    // The host is a shared instance, so the scene is reset before the nodes are made and once more
    // after the loop.
    host.resetScene();
    for (const Case& c : cases) {
        // The trace names the row in a failure message, and EXPECT rather than ASSERT lets the
        // remaining rows run.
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
        // The shader's method of the same name must return the caustics multiplier, and
        // rayVisibility must hold the whole flag word afterwards.
        EXPECT_FLOAT_EQ(shader.readNodeProperties(n), c.caustics);
        EXPECT_EQ(shader.rayVisibility, c.flags);
    }
    host.resetScene();
}

} // namespace
