/*
 * Renders small scenes through renderHostScene and checks that host maps, light exclusion lists
 * and atmospherics act in the core's render. The expected pixels come from the core's Lambert,
 * albedo / pi times the light, so a white light falling straight on an albedo of 0.5 gives 0.159.
 * Probes in the scene keep the ray segments they are shaded over, with shadow rays apart from
 * camera rays. The scene is a singleton that changes between renders, so each test sets what it
 * depends on and clears everything at its end.
 */
#include "platform/krender/host_shading_bridge.h"

#include "platform/host/atmospheric.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/mtl.h"
#include "platform/host/paramblock.h"
#include "platform/host/render_classes.h"
#include "platform/host/square_testing.h"
#include "platform/host/texmap.h"
#include "platform/krender/krender_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <vector>

namespace {

using namespace KUtils;
using KovaHost::HostCore;

constexpr float kPi = 3.14159265f;

// Runs on each way out of a test, a failed ASSERT included, so nothing leaks into the next scene.
struct SceneReset {
    ~SceneReset() { HostCore::instance().resetScene(); }
};

using KovaHost::testing::squareNode;

// Adds the material to the scene and puts it on the node. The pointer is returned so that a test
// can still change the material before it renders, as with the checker map.
KovaHost::HostMaterial* material(INode* node, ::Color diffuse) {
    auto* mtl = new KovaHost::HostMaterial;
    mtl->diffuse = diffuse;
    HostCore::instance().addMaterial(mtl);
    node->SetMtl(mtl);
    return mtl;
}

// Straight down on the square from z = 10, orthographic, the square filling the view.
HostRenderSettings topView(int w, int h) {
    HostRenderSettings s;
    s.width = w;
    s.height = h;
    // One sample per pixel keeps the rays countable: a 1 x 1 image sends one camera ray, which the
    // probe test relies on.
    s.spp = 1;
    s.threads = 1;
    s.view.perspective = false;
    s.view.eye[0] = 0, s.view.eye[1] = 0, s.view.eye[2] = 10;
    s.view.target[0] = 0, s.view.target[1] = 0, s.view.target[2] = 0;
    s.view.up[0] = 0, s.view.up[1] = 1, s.view.up[2] = 0;
    s.view.orthoWidth = 2.0f;
    return s;
}

// The reference points into r, which must outlive its use. The EXPECT does not stop the test, but
// at(0) throws when there is no frame.
FrameBuffer& frameOf(HostRenderResult& r) {
    EXPECT_EQ(r.frames.size(), 1u);
    return *r.frames.at(0).image;
}

// The core's Lambert: albedo / pi times the irradiance of a direct light shining straight down.
TEST(RenderDriverShading, AHostMapOnAHostMaterialShowsInTheCoreRender) {
    SceneReset reset;
    INode* plane = squareNode(0);
    HostCore::instance().CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    auto* checker = new KovaHost::CheckerMap;
    checker->color1 = ::Color(0.8f, 0, 0);
    checker->color2 = ::Color(0, 0, 0.6f);
    checker->size = 0.25f;
    HostCore::instance().addMap(checker);
    // The map has to replace the grey 0.5 given here, or each pixel would show 0.159 in all
    // channels. Pixel (2, 0) has u = 0.3125 and v = 0.9375, cells 1 and 3, an even sum: red 0.8 /
    // pi = 0.2546.
    material(plane, ::Color(0.5f, 0.5f, 0.5f))->diffuseMap = checker;
    // 8 pixels over 4 cells a side: each pixel inside one cell, whatever its sample's place.
    const int w = 8, h = 8;
    HostRenderResult r = renderHostScene(topView(w, h));
    FrameBuffer& image = frameOf(r);
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const double u = (i + 0.5) / w, v = 1 - (j + 0.5) / h;
            const bool odd = (int(std::floor(u / 0.25)) + int(std::floor(v / 0.25))) & 1;
            const auto p = image.pixel(i, j);
            EXPECT_NEAR(p.r, (odd ? 0.0f : 0.8f) / kPi, 1e-4f) << i << "," << j;
            EXPECT_NEAR(p.g, 0.0f, 1e-6f) << i << "," << j;
            EXPECT_NEAR(p.b, (odd ? 0.6f : 0.0f) / kPi, 1e-4f) << i << "," << j;
        }
    }
}

TEST(RenderDriverShading, ALightsExclusionListKeepsNodesOutOfItsLight) {
    SceneReset reset;
    INode* floor = squareNode(0);
    // Lies below the floor, out of the camera's sight, and serves only as a node to list.
    INode* other = squareNode(-5);
    material(floor, ::Color(0.5f, 0.5f, 0.5f));
    auto* light = new KovaHost::HostLight(DIRECT_LGT);
    HostCore::instance().CreateObjectNode(light);
    const float lit = 0.5f / kPi;
    struct Case {
        const char* name;
        INode* listed;
        bool include, illumination;
        float want;
    };
    // Exclusion darkens the floor only when the floor is listed and the list affects illumination.
    // Under NT_INCLUDE the sense turns round: listing the other node leaves the floor out, and it
    // goes dark.
    const Case cases[] = {
        {"an empty exclude list", nullptr, false, true, lit},
        {"the floor excluded", floor, false, true, 0.0f},
        {"another node excluded", other, false, true, lit},
        {"the floor excluded, but not from illumination", floor, false, false, lit},
        {"only the floor included", floor, true, true, lit},
        {"only another node included", other, true, true, 0.0f},
    };
    for (const Case& c : cases) {
        // The light is shared by the cases, so the list is emptied and both flags are set each
        // time; otherwise one case would carry over into the next.
        light->exclusions.SetSize(0);
        if (c.listed) {
            light->exclusions.AddNode(c.listed);
        }
        light->exclusions.SetFlag(NT_INCLUDE, c.include);
        light->exclusions.SetFlag(NT_AFFECT_ILLUM, c.illumination);
        HostRenderResult r = renderHostScene(topView(2, 2));
        EXPECT_NEAR(frameOf(r).pixel(1, 1).r, c.want, 1e-4f) << c.name;
    }
}

// A roof beside the view, lit from 45 degrees, shadows the right half of the floor: the light
// along (-1, 0, -1) reaches floor points with x in (0, 2) only through the roof over x 2..4.
TEST(RenderDriverShading, ALightsShadowListLetsTheShadowsOfItsNodesThrough) {
    SceneReset reset;
    INode* floor = squareNode(0);
    INode* roof = squareNode(2);
    roof->setLocalTM(TransMatrix(Point3(3, 0, 0)));
    material(floor, ::Color(0.5f, 0.5f, 0.5f));
    auto* light = new KovaHost::HostLight(DIRECT_LGT);
    const float c = std::sqrt(0.5f);
    // The third row is the light's z axis, and the light shines against it, along (-c, 0, -c). It
    // meets the floor at 45 degrees, so the lit value is 0.5 / pi * 0.7071 = 0.1125.
    HostCore::instance().CreateObjectNode(light)->setLocalTM(
        Matrix3(Point3(c, 0, -c), Point3(0, 1, 0), Point3(c, 0, c), Point3(0, 0, 0)));
    const float lit = 0.5f / kPi * c;
    struct Case {
        const char* name;
        INode* listed;
        bool include, illumination, shadows, roofCasts;
        float want;
    };
    // Illumination is off wherever the list is to act on casting, so the floor stays lit even when
    // it is the node listed. Including only the floor makes the roof an unlisted node, whose
    // shadow is then let through.
    const Case cases[] = {
        {"no list", nullptr, false, true, true, true, 0.0f},
        {"the roof excluded from casting", roof, false, false, true, true, lit},
        {"the roof excluded from illumination only", roof, false, true, false, true, 0.0f},
        {"only the floor included in casting", floor, true, false, true, true, lit},
        {"only the roof included in casting", roof, true, false, true, true, 0.0f},
        {"the roof casts no shadows at all", nullptr, false, true, true, false, lit},
    };
    for (const Case& k : cases) {
        light->exclusions.SetSize(0);
        if (k.listed) {
            light->exclusions.AddNode(k.listed);
        }
        light->exclusions.SetFlag(NT_INCLUDE, k.include);
        light->exclusions.SetFlag(NT_AFFECT_ILLUM, k.illumination);
        light->exclusions.SetFlag(NT_AFFECT_SHADOWCAST, k.shadows);
        roof->setCastShadows(k.roofCasts);
        HostRenderResult r = renderHostScene(topView(2, 2));
        // Going towards the light from x = 0.5 reaches x = 2.5 at the roof's height, under the
        // roof. From x = -0.5 it reaches 1.5 and passes beside it, so the left pixel shows that
        // the light still works when the right one is dark.
        EXPECT_NEAR(frameOf(r).pixel(1, 1).r, k.want, 1e-4f) << k.name << ": under the roof";
        EXPECT_NEAR(frameOf(r).pixel(0, 1).r, lit, 1e-4f) << k.name << ": beside it";
    }
}

// Records each segment's ends (world space: the volume's context has the world as camera
// space), background flag and whether it was a shadow ray's.
class ProbeAtmos : public Atmospheric {
public:
    void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, ::Color& c, ::Color& t,
               BOOL bg) override {
        // Render threads may call Shade at the same time, and both vectors are shared.
        std::lock_guard<std::mutex> lock(mutex);
        Seg s{sc.PointTo(p0, REF_WORLD), sc.PointTo(p1, REF_WORLD), bg != 0};
        (sc.mode == SCMODE_SHADOW ? shadows : segments).push_back(s);
        // Different factors for colour and transparency let the test tell which of them reached
        // the pixel's colour and which its opacity.
        c = c * 0.5f;
        t = t * 0.25f;
    }
    struct Seg {
        Point3 a, b;
        bool bg;
    };
    std::mutex mutex;
    std::vector<Seg> segments, shadows;
};

TEST(RenderDriverShading, AtmosphericsShadeEachCameraSegmentThroughTheCoresVolumes) {
    SceneReset reset;
    INode* plane = squareNode(0);
    material(plane, ::Color(0.5f, 0.5f, 0.5f));
    HostCore::instance().CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    auto* probe = new ProbeAtmos;
    HostCore::instance().AddAtmosphere(probe);
    auto* off = new ProbeAtmos;
    off->SetActive(false);
    HostCore::instance().AddAtmosphere(off);
    HostRenderResult r = renderHostScene(topView(1, 1));
    ASSERT_EQ(probe->segments.size(), 1u);
    EXPECT_TRUE(off->segments.empty() && off->shadows.empty());
    const auto& s = probe->segments[0];
    EXPECT_NEAR(s.a.z, 10.0f, 1e-3f);
    EXPECT_NEAR(s.b.z, 0.0f, 1e-3f);
    EXPECT_NEAR(s.a.x, s.b.x, 1e-4f);
    EXPECT_FALSE(s.bg);
    // The light's shadow ray, from the plane up towards the light at infinity.
    ASSERT_EQ(probe->shadows.size(), 1u);
    EXPECT_NEAR(probe->shadows[0].a.z, 0.0f, 1e-3f);
    EXPECT_GT(probe->shadows[0].b.z, 1000.0f);
    EXPECT_TRUE(probe->shadows[0].bg);
    // The shadow ray keeps a quarter of the light and the camera segment halves the colour: 0.159
    // * 0.25 * 0.5 = 0.0199. The camera segment's own transparency does not scale the colour
    // again.
    EXPECT_NEAR(frameOf(r).pixel(0, 0).r, 0.5f * 0.25f * 0.5f / kPi, 1e-4f)
        << "the probe lets a quarter of the light through and halves the colour";
    EXPECT_NEAR(frameOf(r).pixel(0, 0).a, 1.0f, 1e-6f) << "the plane covers the pixel";

    // A ray that hits nothing: one segment out to the background.
    plane->setRenderable(false);
    // The same probe stays in the scene, so the first render's segments must go before the second
    // is counted.
    probe->segments.clear();
    probe->shadows.clear();
    r = renderHostScene(topView(1, 1));
    ASSERT_EQ(probe->segments.size(), 1u);
    // With no surface hit there is no point to light, hence no shadow ray.
    EXPECT_TRUE(probe->shadows.empty());
    // What the effect holds back of the background covers the pixel.
    EXPECT_NEAR(frameOf(r).pixel(0, 0).a, 0.75f, 1e-5f);
    EXPECT_TRUE(probe->segments[0].bg);
    EXPECT_NEAR(probe->segments[0].a.z, 10.0f, 1e-3f);
    EXPECT_LT(probe->segments[0].b.z, -1000.0f);
}

TEST(RenderDriverShading, TheHostsFogOverThePlaneAndTheBackground) {
    SceneReset reset;
    INode* plane = squareNode(0);
    material(plane, ::Color(0.5f, 0.5f, 0.5f));
    HostCore::instance().CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    auto* fog = new KovaHost::FogAtmospheric;
    auto* block = static_cast<IParamBlock2*>(fog->GetReference(0));
    ASSERT_TRUE(block);
    // Block entries 0, 1 and 2 are the fog's colour, its density per unit and its background
    // distance, as the sums below use them.
    ASSERT_TRUE(block->SetValue(0, 0, ::Color(1, 0.5f, 0)));
    ASSERT_TRUE(block->SetValue(1, 0, 0.1f));
    ASSERT_TRUE(block->SetValue(2, 0, 20.0f));
    HostCore::instance().AddAtmosphere(fog);
    HostRenderResult r = renderHostScene(topView(1, 1));
    // The sun's light reaches the plane through the fog out to its background distance.
    const float t = std::exp(-0.1f * 10), lit = 0.5f / kPi * std::exp(-0.1f * 20);
    const auto p = frameOf(r).pixel(0, 0);
    EXPECT_NEAR(p.r, lit * t + 1.0f * (1 - t), 1e-4f);
    EXPECT_NEAR(p.g, lit * t + 0.5f * (1 - t), 1e-4f);
    EXPECT_NEAR(p.b, lit * t, 1e-4f);
    plane->setRenderable(false);
    HostRenderResult bg = renderHostScene(topView(1, 1));
    // Without the plane the ray runs to the background, where the fog counts 20 units: tb = 0.1353
    // and red 0.8647. Blue stays 0, as neither the fog nor the background adds any.
    const float tb = std::exp(-0.1f * 20); // the background distance
    EXPECT_NEAR(frameOf(bg).pixel(0, 0).r, 1 - tb, 1e-4f);
    EXPECT_NEAR(frameOf(bg).pixel(0, 0).b, 0.0f, 1e-6f);
}

} // namespace
