/*
 * Tests the built-in light descriptor against values worked out by hand, then its exclusion and
 * shadow rules, and finally its creation and its answer for a node without a light. Each test
 * builds nodes in the shared HostCore scene, makes a descriptor from a HostLight, calls Update and
 * reads the result through illuminate. A SceneReset at the top of each test empties the scene
 * afterwards.
 */
#include "platform/host/light_desc.h"

#include "platform/host/host_core.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/inode.h"
#include "platform/host/render_classes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KovaHost;

// The reset sits in a destructor so that it also runs when a failed ASSERT leaves the test early
// and nodes cannot leak into the next one.
struct SceneReset {
    ~SceneReset() { HostCore::instance().resetScene(); }
};

// A light node at position pos whose -z axis points along aim.
INode* lightNode(HostLight* light, const Point3& pos, const Point3& aim) {
    INode* n = HostCore::instance().CreateObjectNode(light);
    const Point3 z = Normalize(-aim);
    // The helper axis is world Z unless z is nearly parallel to it, where the cross product would
    // vanish; then world Y is used. For aim (0, 0, -1), z is (0, 0, 1), x becomes (1, 0, 0) and z
    // ^ x gives (0, 1, 0), so the node is not rotated.
    const Point3 x = Normalize(std::fabs(z.z) < 0.9f ? Point3(0, 0, 1) ^ z : Point3(0, 1, 0) ^ z);
    n->SetNodeTM(0, Matrix3(x, z ^ x, z, pos));
    return n;
}

struct Lit {
    BOOL on;
    Color c;
    Point3 dir;
    float nl;
};

Lit illuminate(ObjLightDesc& d, HostShadeContext& sc) {
    Lit r{};
    // Illuminate takes the normal by non-const reference, so it needs a named local.
    Point3 n = sc.Normal();
    float kd = 0;
    r.on = d.Illuminate(sc, n, r.c, r.dir, r.nl, kd);
    return r;
}

TEST(StdLightDesc, OmniSpotAndDirectGiveTheAnalyticLight) {
    SceneReset reset;
    // The shading point (0, 0, 0) with normal +z; the camera is the world.
    struct Case {
        const char* name;
        int type;
        Point3 pos, aim;
        float hot, fall;
        Point3 wantDir;  // world
        float wantScale; // colour = light colour * multiplier * wantScale
    };
    const float s2 = std::sqrt(0.5f);
    // The scales are 1 / distance squared times the cone factor. The omni at (3, 0, 3) is at
    // squared distance 18, hence 1/18; the spot at height 4 gives 1/16. The spot at (4, 0, 1) sees
    // the point about 76 degrees off its axis, far beyond its half cone of 15.
    const Case cases[] = {
        {"omni overhead at 2", OMNI_LGT, Point3(0, 0, 2), Point3(0, 0, -1), 0, 0, Point3(0, 0, 1),
         0.25f},
        {"omni at 45 degrees", OMNI_LGT, Point3(3, 0, 3), Point3(0, 0, -1), 0, 0, Point3(s2, 0, s2),
         1.0f / 18.0f},
        {"spot inside its hotspot", SPOT_LGT, Point3(0, 0, 4), Point3(0, 0, -1), 30, 40,
         Point3(0, 0, 1), 1.0f / 16.0f},
        // 30 degrees off the axis, halfway between hotspot 20 and falloff 100 (in cosine).
        {"spot in its falloff", SPOT_LGT, Point3(-2, 0, 2 * std::sqrt(3.0f)), Point3(0, 0, -1), 40,
         80, Point3(-0.5f, 0, std::sqrt(3.0f) / 2), 0.0f},
        {"spot outside its cone", SPOT_LGT, Point3(4, 0, 1), Point3(0, 0, -1), 20, 30, Point3(),
         0.0f},
        {"direct from above, tilted", DIRECT_LGT, Point3(5, 5, 5), Point3(0, -s2, -s2), 0, 0,
         Point3(0, s2, s2), 1.0f},
    };
    for (const Case& c : cases) {
        auto* light = new HostLight(c.type);
        IParamBlock2* b = light->block();
        ASSERT_TRUE(b->SetValue(kLightColor, 0, Color(1, 0.5f, 0.25f)));
        ASSERT_TRUE(b->SetValue(kLightMultiplier, 0, 2.0f));
        if (c.type == SPOT_LGT) {
            ASSERT_TRUE(b->SetValue(kLightHotspot, 0, c.hot));
            ASSERT_TRUE(b->SetValue(kLightFalloff, 0, c.fall));
        }
        INode* node = lightNode(light, c.pos, c.aim);
        // A descriptor is released through DeleteThis, so the pointer carries its own deleter
        // instead of using plain delete.
        std::unique_ptr<ObjLightDesc, void (*)(ObjLightDesc*)> desc(
            light->CreateLightDesc(node), [](ObjLightDesc* d) { d->DeleteThis(); });
        ASSERT_TRUE(desc);
        RendContext rc;
        RenderGlobalContext rgc; // camera = world
        ASSERT_EQ(desc->Update(0, rc, &rgc, TRUE, FALSE), 1);
        HostShadeContext sc;
        sc.setHit(Point3(), Point3(0, 0, 1), Point3(0, 0, 1), Point3(0, 0, -1), nullptr, 0);
        Lit r = illuminate(*desc, sc);
        // This case has a wantScale of 0 in the table, so it must be handled before the branch
        // below, which would expect it to be black.
        if (std::string(c.name) == "spot in its falloff") {
            // cos 30 between cos 20 (hot/2) and cos 40 (fall/2): the linear blend in cosine.
            const float ch = std::cos(20 * 3.14159265f / 180),
                        cf = std::cos(40 * 3.14159265f / 180);
            const float k = (std::cos(30 * 3.14159265f / 180) - cf) / (ch - cf) / 16.0f;
            EXPECT_NEAR(r.c.r, 2.0f * k, 1e-4f) << c.name;
            continue;
        }
        if (c.wantScale == 0.0f) {
            EXPECT_FALSE(r.on) << c.name;
            EXPECT_EQ(r.c, Color()) << c.name;
            continue;
        }
        EXPECT_TRUE(r.on) << c.name;
        // The light colour (1, 0.5, 0.25) times the multiplier 2 gives the factors 2, 1 and 0.5.
        EXPECT_NEAR(r.c.r, 2.0f * c.wantScale, 1e-5f) << c.name;
        EXPECT_NEAR(r.c.g, 1.0f * c.wantScale, 1e-5f) << c.name;
        EXPECT_NEAR(r.c.b, 0.5f * c.wantScale, 1e-5f) << c.name;
        EXPECT_NEAR(r.dir.x, c.wantDir.x, 1e-5f) << c.name;
        EXPECT_NEAR(r.dir.y, c.wantDir.y, 1e-5f) << c.name;
        EXPECT_NEAR(r.dir.z, c.wantDir.z, 1e-5f) << c.name;
        // The normal is +z, so n.l is the z component of the direction.
        EXPECT_NEAR(r.nl, c.wantDir.z, 1e-5f) << c.name;
    }
}

// Blocks everything unless the blocker is in the casters' exclusion.
class Blocker : public ShadowQuery {
public:
    explicit Blocker(INode* b) : blocker(b) {}
    float Transmission(const Point3&, const Point3&, const ExclList* casters) override {
        // The count lets a test tell an unshadowed answer from a query that was never made.
        ++calls;
        return casters && !casters->TestShadow(blocker) ? 1.0f : 0.0f;
    }
    INode* blocker;
    int calls = 0;
};

// The light hangs one unit above the point, so the inverse square is 1 and results can be compared
// exactly with 1 and 0.
TEST(StdLightDesc, ExclusionListsForLightAndShadows) {
    SceneReset reset;
    HostCore& core = HostCore::instance();
    auto* light = new HostLight(OMNI_LGT);
    INode* ln = lightNode(light, Point3(0, 0, 1), Point3(0, 0, -1));
    INode* lit = core.CreateObjectNode(nullptr);
    INode* other = core.CreateObjectNode(nullptr);
    INode* blocker = core.CreateObjectNode(nullptr);
    ObjLightDesc* desc = light->CreateLightDesc(ln);
    RendContext rc;
    desc->Update(0, rc, nullptr, TRUE, FALSE);
    HostShadeContext sc;
    auto at = [&](INode* n) {
        sc.setHit(Point3(), Point3(0, 0, 1), Point3(0, 0, 1), Point3(0, 0, -1), n, 0);
        return illuminate(*desc, sc).c.r;
    };
    EXPECT_EQ(at(lit), 1.0f);
    // No new Update follows the list edits: Illuminate consults the light's list through a pointer
    // on every call.
    light->exclusions.AddNode(other);
    EXPECT_EQ(at(lit), 1.0f);
    EXPECT_EQ(at(other), 0.0f) << "excluded";
    light->exclusions.SetFlag(NT_AFFECT_ILLUM, FALSE);
    EXPECT_EQ(at(other), 1.0f) << "the list no longer affects light";
    light->exclusions.SetFlag(NT_AFFECT_ILLUM);
    light->exclusions.SetFlag(NT_INCLUDE);
    EXPECT_EQ(at(other), 1.0f) << "included";
    EXPECT_EQ(at(lit), 0.0f) << "not included";
    // A deleted node drops out of the list.
    core.DeleteNode(other);
    EXPECT_EQ(light->exclusions[0], nullptr);
    // Without this, lit would stay dark for not being on the include list, and the first shadow
    // check would pass without the blocker.
    light->exclusions.SetFlag(NT_INCLUDE, FALSE);

    // Shadows: the blocker casts until the list excludes it from casting.
    Blocker shadows(blocker);
    sc.shadowQuery = &shadows;
    EXPECT_EQ(at(lit), 0.0f);
    light->exclusions.AddNode(blocker);
    // With illumination off, the list acts on shadows alone, which is why the blocker itself is
    // still lit below.
    light->exclusions.SetFlag(NT_AFFECT_ILLUM, FALSE);
    EXPECT_EQ(at(lit), 1.0f) << "the blocker casts no shadow in this light";
    EXPECT_EQ(at(blocker), 1.0f) << "and is still lit";
    // Shadows off for the render, or for the light: no query at all.
    const int calls = shadows.calls;
    // Emptying the list makes the blocker cast again, so the 1 below can only come from the
    // shadows argument of Update being FALSE.
    light->exclusions.SetSize(0);
    desc->Update(0, rc, nullptr, FALSE, FALSE);
    EXPECT_EQ(at(lit), 1.0f);
    EXPECT_EQ(shadows.calls, calls);
    desc->DeleteThis();
}

TEST(StdLightDesc, EveryCallMakesAFreshDescriptor) {
    SceneReset reset;
    auto* light = new HostLight(OMNI_LGT);
    INode* n = HostCore::instance().CreateObjectNode(light);
    ObjLightDesc* a = light->CreateLightDesc(n);
    ObjLightDesc* b = light->CreateLightDesc(n);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->inode, n);
    a->DeleteThis();
    b->DeleteThis();
    // A node without a light object updates to nothing.
    ObjLightDesc plain(HostCore::instance().CreateObjectNode(nullptr));
    RendContext rc;
    // No light object is found, so Update leaves with 0 before it reads a light state or a
    // transform.
    EXPECT_EQ(plain.Update(0, rc, nullptr, TRUE, FALSE), 0);
}

} // namespace
