/*
 * Checks the descriptor from the outside: the Lambert arithmetic on its own, then creation through
 * the hook, lifetime together with the light object, and host shading. The descriptor tests share
 * a fixture that resets the host singleton around each test, and they release what they create
 * through DeleteThis. The shading test fills the lights and makes the samplers by hand, since no
 * render begins there.
 */
#include "fluid/render/fire_lights_max.h"

#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_hooks.h"
#include "fluid/render/testing/fake_render_params.h"
#include "platform/host/host_core.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/kova_core.h"
#include "platform/kova/render/thread_data.h"
#include "platform/krender/kova_shade_context.h"

#include <gtest/gtest.h>

namespace {

using namespace TrnRender;
using KUtils::Vector;

// Each row gives the geometric factor g alone. The diffuse colour (1, 0.5, 0.25) times a light of
// 2 then makes the expected result g x (2, 1, 0.5).
TEST(DiffuseBRDF, LambertOfTheFirstPartLightPassesThroughTransparency) {
    struct Case {
        const char* what;
        Vector dir;
        int mask;
        bool soft;
        float size;
        float expectedG; // result = g x diffuse x light
    };
    const Case cases[] = {
        {"facing", {0, 0, 1}, 1, false, 1e18f, 1.0f},
        {"sixty degrees", {0.8660254f, 0, 0.5f}, 1, false, 1e18f, 0.5f},
        {"behind", {0, 0, -1}, 1, false, 1e18f, 0.0f},
        {"second part only", {0, 0, 1}, 2, false, 1e18f, 0.0f},
        {"both parts", {0, 0, 1}, 3, false, 1e18f, 1.0f},
        // 0.5 x 1 / (4 x 0.25 + 1)
        {"soft, unit size", {0.8660254f, 0, 0.5f}, 1, true, 1.0f, 0.25f},
        {"soft, huge light", {0, 0, 1}, 1, true, 1e18f, 1.0f},
    };
    KUtils::KovaContext ctx;
    ctx.shadingNormal = {0, 0, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The three transparency factors differ, so a swapped channel shows: light 2 becomes (1,
        // 0, 2) and unscaled light 4 becomes (2, 0, 4).
        KUtils::DiffuseBRDF brdf({1.0f, 0.5f, 0.25f}, {0.5f, 0.0f, 1.0f});
        brdf.soft = c.soft;
        KUtils::Color light{2, 2, 2}, unscaled{4, 4, 4};
        const KUtils::Color r = brdf.eval(ctx, c.dir, light, unscaled, c.size, c.mask);
        EXPECT_NEAR(r.r, c.expectedG * 2.0f, 1e-5f);
        EXPECT_NEAR(r.g, c.expectedG * 1.0f, 1e-5f);
        EXPECT_NEAR(r.b, c.expectedG * 0.5f, 1e-5f);
        // Holds for every row, including the ones with a black result, because the dimming depends
        // on neither mask nor direction.
        EXPECT_EQ(light, (KUtils::Color{1, 0, 2}));
        EXPECT_EQ(unscaled, (KUtils::Color{2, 0, 4}));
    }
}

class FireLightsMaxFixture : public ::testing::Test {
protected:
    // HostCore is one instance shared by the whole process, so the scene is reset before and after
    // to keep tests independent.
    void SetUp() override { KovaHost::HostCore::instance().resetScene(); }
    void TearDown() override { KovaHost::HostCore::instance().resetScene(); }
    renderTesting::FakeRenderParams params;
    VolumeShaderKovaMax shader{nullptr, &params};
};

TEST_F(FireLightsMaxFixture, EntryZeroMakesTheDescriptorWithItsDefaultsAndTheRenderersLight) {
    // The hook returns void*, which must be cast to FireLightDescriptor* and nothing else, as that
    // is the pointer type it was made from.
    auto* d = static_cast<FireLightDescriptor*>(newFireLightsDesc(nullptr, &shader));
    ASSERT_NE(d, nullptr);
    FireLightsKova& fire = d->fireLights();
    EXPECT_FLOAT_EQ(fire.cutoff, 1e-6f);
    EXPECT_EQ(fire.subdivs, 4);
    EXPECT_EQ(fire.causticSubdivs, 4);
    // The photon count is the square of the caustic subdivisions, 4 x 4 = 16.
    EXPECT_EQ(fire.photonCount(), 16);
    EXPECT_EQ(fire.decay, 2);
    EXPECT_EQ(fire.mode, 1);
    EXPECT_FALSE(fire.disabled);
    EXPECT_EQ(fire.volume, shader.getVolumeShader());
    EXPECT_TRUE(d->affectsDiffuse());

    ObjLightDesc* host = d->hostDescriptor();
    auto* rl =
        dynamic_cast<KUtils::KRenderLight*>(host->GetInterface(KUtils::kRenderLightInterfaceId));
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->getLightInterface(), static_cast<KUtils::LightInterface*>(&fire));
    // An ID that differs by one in its second half falls through to the host base class, which
    // answers null.
    EXPECT_EQ(host->GetInterface(Interface_ID(0xFFFF, 0x12122006)), nullptr);

    // The shadow samplers: one per thread-data slot of the first core given, made once.
    rl->renderBegin(nullptr);
    // A null core must not create samplers, or the first real core could no longer set their
    // number.
    EXPECT_TRUE(fire.samplers.empty());
    KUtils::KovaCoreConfig six;
    six.threadDataCount = 6;
    KUtils::KovaCore core(six);
    rl->renderBegin(&core);
    EXPECT_EQ(fire.samplers.size(), 6u);
    KUtils::KovaCore other(KUtils::KovaCoreConfig{});
    // The second core has its own configuration, yet the six samplers stay because the list is no
    // longer empty.
    rl->renderBegin(&other);
    EXPECT_EQ(fire.samplers.size(), 6u);
    // Deletes the whole descriptor, so d, rl and fire are all dangling after this call.
    host->DeleteThis();
}

// The light object answers its descriptor again for the same render (a preview and the render
// may both ask); either of the two may be deleted first.
TEST_F(FireLightsMaxFixture, LightObjectKeepsItsDescriptorAndEitherMayGoFirst) {
    // The render's renderer (the host's default, a Kova class) asks for the light.
    ASSERT_NE(KovaHost::HostCore::instance().GetCurrentRenderer(true), nullptr);
    auto* object = new FireLightObjectKovaMax;
    object->shader = &shader;
    ObjLightDesc* first = object->CreateLightDesc(nullptr);
    ASSERT_NE(first, nullptr);
    // A repeated request yields the same pointer, so deleting through one of the two results
    // invalidates the other.
    EXPECT_EQ(object->CreateLightDesc(nullptr), first);
    ASSERT_NE(object->descriptor(), nullptr);
    EXPECT_EQ(object->descriptor()->fireLights().volume, shader.getVolumeShader());
    first->DeleteThis();
    // Deleting the descriptor clears the object's link to it, which lets the next CreateLightDesc
    // make a new one.
    EXPECT_EQ(object->descriptor(), nullptr);
    ObjLightDesc* second = object->CreateLightDesc(nullptr);
    ASSERT_NE(second, nullptr);
    // Here the order is reversed: the descriptor must still answer interface requests after its
    // light object is gone.
    object->DeleteThis();
    auto* lights =
        dynamic_cast<KUtils::KRenderLight*>(second->GetInterface(KUtils::kRenderLightInterfaceId));
    ASSERT_NE(lights, nullptr);
    EXPECT_NE(lights->getLightInterface(), nullptr);
    second->DeleteThis();
}

// Host shading reaches the fire lights only through the Kova renderer's shade context.
TEST_F(FireLightsMaxFixture, IlluminateThroughTheKovaShadeContextOnly) {
    auto* d = static_cast<FireLightDescriptor*>(newFireLightsDesc(nullptr, &shader));
    ASSERT_NE(d, nullptr);
    FireLightsKova& fire = d->fireLights();
    FireLightArray list;
    FireLightProps above;
    above.position = {0, 0, 10};
    above.color = {1.0f, 0.5f, 0.25f};
    above.radius = 0.2f;
    ASSERT_TRUE(list.append(above));
    ASSERT_TRUE(fire.setLights(list, 1.0f));
    // Without decay the distance of 10 does not dim the light, so the expected colour is the
    // light's own. With decay 2 the factor would be (0.2 / 10)^2 = 0.0004.
    fire.decay = 0;
    // renderBegin is not called in this test, so the sampler for the single thread is made
    // directly.
    fire.makeShadowSamplers(1);

    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
    ctx.init(&thread, nullptr);
    ctx.hitPoint = {0, 0, 0};
    ctx.shadingNormal = {0, 0, 1};
    KovaHost::HostShadeContext plain;
    KUtils::KovaShadeContext kova(ctx);
    struct Case {
        KovaHost::HostShadeContext* sc;
        float expected; // of the light's colour
    } cases[] = {{&plain, 0.0f}, {&kova, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        c.sc->setHit(Point3(0, 0, 0), Point3(0, 0, 1), Point3(0, 0, 1), Point3(0, 0, -1), nullptr,
                     0);
        Point3 n(0, 0, 1), dir;
        // Starting at 9 proves that Illuminate writes the colour even when its answer is black.
        Color colour(9, 9, 9);
        float nl = -1, coef = -1;
        EXPECT_EQ(d->hostDescriptor()->Illuminate(*c.sc, n, colour, dir, nl, coef), 1);
        EXPECT_GE(nl, 1e-4f);
        EXPECT_LE(nl, 1.0f);
        EXPECT_EQ(coef, 1.0f);
        // A white Lambert facing a light straight above within its small radius.
        EXPECT_NEAR(colour.r, c.expected * 1.0f, 2e-3f);
        EXPECT_NEAR(colour.g, c.expected * 0.5f, 2e-3f);
        EXPECT_NEAR(colour.b, c.expected * 0.25f, 2e-3f);
    }
    d->hostDescriptor()->DeleteThis();
}

} // namespace
