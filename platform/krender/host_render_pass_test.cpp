/*
 * Builds small scenes in the HostCore singleton, renders them through renderHostPass and compares
 * pixels with values worked out by hand. The orthographic camera of topView makes a pixel's place
 * on a plane follow from its index. Atmospheric probes put into the scene record what the pass
 * hands to Shade, which the image would not show. The scene is shared by the tests, so each one
 * clears it through a SceneReset.
 */
#include "platform/krender/host_render_pass.h"

#include "platform/host/atmospheric.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/mtl.h"
#include "platform/host/render_classes.h"
#include "platform/host/shade_context.h"
#include "platform/host/square_testing.h"
#include "platform/host/texmap.h"
#include "platform/host/triobj.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace KUtils;
using KovaHost::HostCore;

// Clearing in the destructor empties the scene also when a failed ASSERT returns early.
struct SceneReset {
    ~SceneReset() { HostCore::instance().resetScene(); }
};

using KovaHost::testing::squareNode;

// The same square from an object with no render mesh of its own: its triangle conversion,
// UVs in map channel 1.
using KovaHost::testing::ConvertibleSquare;

// A direct light shining straight down, colour 1.
void sun() {
    auto* light = new KovaHost::HostLight(DIRECT_LGT);
    HostCore::instance().CreateObjectNode(light);
}

// Looking straight down at the square from z = 10, orthographic, the square filling the view.
HostRenderSettings topView(int w, int h) {
    // With w equal to h the view spans -1 to 1 in x and y, row 0 at the largest y. At 8 x 8, pixel
    // (4, 4) is centred at x = -1 + 4.5 / 4 = 0.125 and y = 1 - 4.5 / 4 = -0.125.
    HostRenderSettings s;
    s.width = w;
    s.height = h;
    s.view.perspective = false;
    s.view.eye[0] = 0, s.view.eye[1] = 0, s.view.eye[2] = 10;
    s.view.target[0] = 0, s.view.target[1] = 0, s.view.target[2] = 0;
    s.view.up[0] = 0, s.view.up[1] = 1, s.view.up[2] = 0;
    s.view.orthoWidth = 2.0f;
    return s;
}

// A checker of quarter squares on plane, lit from above and seen from above.
void checkerOnSquare(INode* plane) {
    SceneReset reset;
    sun();
    auto* checker = new KovaHost::CheckerMap;
    checker->color1 = ::Color(0.8f, 0, 0);
    checker->color2 = ::Color(0, 0, 0.6f);
    checker->size = 0.25f;
    HostCore::instance().addMap(checker);
    auto* mtl = new KovaHost::HostMaterial;
    mtl->diffuseMap = checker;
    HostCore::instance().addMaterial(mtl);
    plane->SetMtl(mtl);
    // A cell of 0.25 in UV is 8 pixels wide, so no pixel centre falls on a cell edge. Pixel (8, 0)
    // has u = 0.2656 and v = 0.9844, cells 1 and 3, an even sum: color1, red 0.8. Pixel (0, 0) has
    // cells 0 and 3, an odd sum: color2, blue 0.6.
    const int w = 32, h = 32;
    HostPassResult r = renderHostPass(topView(w, h));
    ASSERT_TRUE(r.ok);
    int checked = 0;
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            // The pixel's centre on the plane and its UV.
            const double x = -1 + (i + 0.5) * 2.0 / w, y = 1 - (j + 0.5) * 2.0 / h;
            const double u = (x + 1) / 2, v = (y + 1) / 2;
            const bool odd = (int(std::floor(u / 0.25)) + int(std::floor(v / 0.25))) & 1;
            const auto p = r.image->pixel(i, j);
            EXPECT_NEAR(p.r, odd ? 0.0f : 0.8f, 1e-5f) << i << "," << j;
            EXPECT_NEAR(p.b, odd ? 0.6f : 0.0f, 1e-5f) << i << "," << j;
            EXPECT_EQ(p.a, 1.0f);
            ++checked;
        }
    }
    EXPECT_EQ(checked, w * h);
}

TEST(HostRenderPass, ACheckerOnAHostMaterialShowsAsTheGeometrySays) {
    for (bool converted : {false, true}) {
        SCOPED_TRACE(converted ? "triangle conversion" : "editable mesh");
        // The counters are static, so each turn starts them at zero. A made count above zero shows
        // that the conversion path was taken, equal counts that each conversion was freed.
        ConvertibleSquare::made = 0;
        ConvertibleSquare::freed = 0;
        checkerOnSquare(converted ? HostCore::instance().CreateObjectNode(new ConvertibleSquare)
                                  : squareNode(0));
        EXPECT_EQ(ConvertibleSquare::made > 0, converted);
        EXPECT_EQ(ConvertibleSquare::freed.load(), ConvertibleSquare::made.load());
    }
}

TEST(HostRenderPass, ShadowsAndExclusions) {
    SceneReset reset;
    INode* floor = squareNode(0);
    INode* roof = squareNode(1); // over the floor, unseen by the camera but casting
    roof->setPrimaryVisibility(false);
    auto* light = new KovaHost::HostLight(OMNI_LGT);
    INode* ln = HostCore::instance().CreateObjectNode(light);
    ln->SetNodeTM(0, TransMatrix(Point3(0, 0, 2)));
    auto* mtl = new KovaHost::HostMaterial;
    mtl->diffuse = ::Color(1, 1, 1);
    HostCore::instance().addMaterial(mtl);
    floor->SetMtl(mtl);
    // Pixel (4, 4) sees the floor at (0.125, -0.125): 1 / 4.03 at n.l 2 / 2.008.
    const float d2 = 0.125f * 0.125f * 2 + 4, want = 2.0f / std::sqrt(d2) / d2;
    // Renders anew on each call, so each expectation sees the changes made just before it.
    auto centre = [] { return renderHostPass(topView(8, 8)).image->pixel(4, 4).r; };
    EXPECT_EQ(centre(), 0.0f) << "the roof shadows the floor";
    light->exclusions.AddNode(roof);
    // With illumination off, the list governs shadows only: the roof drops out as a caster.
    light->exclusions.SetFlag(NT_AFFECT_ILLUM, FALSE);
    EXPECT_NEAR(centre(), want, 1e-4f) << "the roof casts no shadow in this light";
    roof->setCastShadows(false);
    light->exclusions.SetSize(0);
    EXPECT_NEAR(centre(), want, 1e-4f) << "the roof casts no shadows at all";
    roof->setCastShadows(true);
    light->exclusions.AddNode(floor);
    light->exclusions.SetFlag(NT_AFFECT_ILLUM);
    light->exclusions.SetFlag(NT_AFFECT_SHADOWCAST, FALSE);
    // With the roof out of the render no shadow can darken the floor, so the zero below comes from
    // the exclusion alone. NT_INCLUDE then turns the same one-node list round and the light
    // returns.
    roof->setRenderable(false);
    EXPECT_EQ(centre(), 0.0f) << "the floor is excluded from the light";
    light->exclusions.SetFlag(NT_INCLUDE);
    EXPECT_NEAR(centre(), want, 1e-4f) << "the floor is the one node included";
}

// Records every segment, as camera-space ends and the background flag.
class ProbeAtmos : public Atmospheric {
public:
    void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, ::Color&, ::Color&,
               BOOL bg) override {
        // Keeping a single pixel makes the order in the vector the order along one ray.
        if (sc.ScreenCoord().x == 4 && sc.ScreenCoord().y == 4) {
            segments.push_back({sc.PointTo(p0, REF_WORLD), sc.PointTo(p1, REF_WORLD), bg != 0});
        }
    }
    struct Seg {
        Point3 a, b;
        bool bg;
    };
    std::vector<Seg> segments;
};

TEST(HostRenderPass, AtmosphericsGetEverySegmentOfARayInOrder) {
    SceneReset reset;
    INode* upper = squareNode(2);
    INode* lower = squareNode(0);
    auto* glass = new KovaHost::HostMaterial;
    // Half opacity lets the ray go on through both planes; an opaque upper square would end it at
    // z = 2.
    glass->opacity = 0.5f;
    HostCore::instance().addMaterial(glass);
    upper->SetMtl(glass);
    lower->SetMtl(glass);
    auto* probe = new ProbeAtmos;
    HostCore::instance().AddAtmosphere(probe);
    auto* off = new ProbeAtmos;
    off->SetActive(false);
    HostCore::instance().AddAtmosphere(off);
    HostPassResult r = renderHostPass(topView(8, 8));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(probe->segments.size(), 3u);
    EXPECT_TRUE(off->segments.empty());
    // Pixel (4, 4)'s centre is (0.125, -0.125) on the planes.
    const float x = 0.125f, y = -0.125f;
    const float ends[][2] = {{10, 2}, {2, 0}, {0, -1e6f}};
    for (size_t i = 0; i < 3; ++i) {
        const auto& s = probe->segments[i];
        EXPECT_NEAR(s.a.x, x, 1e-4f) << i;
        EXPECT_NEAR(s.a.y, y, 1e-4f) << i;
        EXPECT_NEAR(s.a.z, ends[i][0], 1e-3f) << i;
        // The tolerance grows with the distance: 0.001 at z = 0, about 100 at the background end.
        EXPECT_NEAR(s.b.z, ends[i][1], std::fabs(ends[i][1]) * 1e-4f + 1e-3f) << i;
        EXPECT_EQ(s.bg, i == 2) << i;
    }
    // 64 pixels, 3 segments each.
    EXPECT_EQ(r.atmosphereSegments, 64 * 3);
}

} // namespace

namespace {

// Keeps what the render's global context says of the view.
class ViewProbe : public Atmospheric {
public:
    void Shade(ShadeContext& sc, const Point3&, const Point3&, ::Color&, ::Color&, BOOL) override {
        if (const ::RenderGlobalContext* g = sc.globContext) {
            projType = g->projType;
            fov = g->fov;
            orthoZoom = g->orthoZoom;
            width = g->devWidth;
        }
    }
    // No case expects these start values, so a Shade that is not called, or a null global context,
    // fails the test.
    int projType = -1;
    float fov = -1.0f, orthoZoom = -1.0f;
    int width = 0;
};

TEST(HostRenderPass, TheGlobalContextCarriesTheViewValues) {
    struct Case {
        const char* what;
        bool perspective;
        int projType;
        float fov, orthoZoom;
    } cases[] = {
        {"parallel, 2 units wide", false, 1, 0.0f, 0.01f},
        {"perspective, 60 degrees", true, 0, 60.0f * 3.14159265f / 180.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop so that the probe of one case is gone before the next.
        SceneReset reset;
        squareNode(0);
        auto* probe = new ViewProbe;
        HostCore::instance().AddAtmosphere(probe);
        HostRenderSettings s = topView(4, 4);
        s.view.perspective = c.perspective;
        // Set in degrees for both cases: the perspective view must report 1.0472 radians, the
        // parallel one still 0. Likewise the orthographic width from topView must not show as a
        // zoom in the perspective case.
        s.view.fov = 60.0f;
        HostPassResult r = renderHostPass(s);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(probe->projType, c.projType);
        EXPECT_EQ(probe->width, 4);
        EXPECT_NEAR(probe->fov, c.fov, 1e-5f);
        EXPECT_NEAR(probe->orthoZoom, c.orthoZoom, 1e-6f);
    }
}

} // namespace
