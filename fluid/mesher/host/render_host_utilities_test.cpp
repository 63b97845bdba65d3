/*
 * Checks the host utilities through a probe map and through progress windows asked for on and off
 * the main thread. One test sends a single sample through evalTexmap and reads back, from the
 * probe's members, what the shade context reported. The other asks for windows for two grids and
 * compares the pointers.
 */
#include "fluid/mesher/host/render_host_utilities.h"

#include "fluid/mesher/host/camera_factories.h"
#include "fluid/render/grid_services.h"
#include "fluid/util/gui_threads.h"
#include "platform/host/host_core.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// A map that answers a fixed colour and records where its context put the sample.
class PointProbe : public Texmap {
public:
    Class_ID ClassID() override { return Class_ID(0x1234, 0x5679); }
    AColor EvalColor(ShadeContext& sc) override {
        p = sc.P();
        pObj = sc.PObj();
        uvw = sc.UVW(1);
        return AColor(0.25f, 0.5f, 0.75f, 1.0f);
    }
    Point3 p, pObj, uvw;
};

TEST(RenderHostUtilities, TexmapSampledAtTheGridPointThroughTheNodeTransforms) {
    RenderHostUtilities utilities;
    PointProbe map;
    // Shutter open moves by (10, 0, 0); the second transform doubles.
    const float transforms[2][12] = {{1, 0, 0, 0, 1, 0, 0, 0, 1, 10, 0, 0},
                                     {2, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}};
    TrnRender::HostTexmapSample sample;
    sample.gridSize[0] = sample.gridSize[1] = sample.gridSize[2] = 8;
    sample.uvw = {0.5f, 0.25f, 0.125f};
    sample.point = {1, 2, 3};
    sample.nodeTransforms = transforms;
    KUtils::AColor out;
    ASSERT_TRUE(utilities.evalTexmap(&map, sample, out));
    EXPECT_EQ(out, (KUtils::AColor{0.25f, 0.5f, 0.75f, 1.0f}));
    // Transform 0 adds (10, 0, 0) to the point (1, 2, 3), which gives (11, 2, 3). Transform 1 is
    // applied to the same untranslated point and gives (2, 4, 6).
    EXPECT_EQ(map.p, Point3(11, 2, 3));
    EXPECT_EQ(map.pObj, Point3(2, 4, 6));
    EXPECT_EQ(map.uvw, Point3(0.5f, 0.25f, 0.125f));
    EXPECT_FALSE(utilities.evalTexmap(nullptr, sample, out));
    EXPECT_EQ(utilities.mesherCameraHook(),
              reinterpret_cast<void (*)()>(&createMesherCameraFromRenderer));
}

TEST(RenderHostUtilities, OneProgressWindowPerGridOnGuiThreads) {
    TRNUtils::registerMainThread();
    KovaHost::HostCore::instance().setQuietMode(false);
    RenderHostUtilities utilities;
    RendComponentRenderState a, b;
    KUtils::ProgressCallback* first = utilities.progressWindow(&a);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(utilities.progressWindow(&a), first);
    // Starts non-null, so the null seen after the join must come from the call in the thread.
    KUtils::ProgressCallback* off = first;
    std::thread([&] { off = utilities.progressWindow(&b); }).join();
    EXPECT_EQ(off, nullptr) << "no window off the GUI threads";
    // The refused request must not count as b's first use: asked again on the main thread, b still
    // gets its own window.
    KUtils::ProgressCallback* second = utilities.progressWindow(&b);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
}

} // namespace
