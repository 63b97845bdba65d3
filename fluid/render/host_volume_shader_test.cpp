/*
 * Exercises the host-side volume shader against fakes, without a real renderer. The fixture gives
 * a test an empty scene, one node named smoke and a parameter set, and the fakes log what the
 * shader asks of them. A test writes the shader's fields directly, calls one or a few methods,
 * then compares return values, fields and logs. The grid services and the host core are
 * process-wide instances, so their state must be cleared between tests and, where a test loops
 * over cases, between cases.
 */
#include "fluid/render/host_volume_shader.h"

#include "fluid/cache/frame_data.h"
#include "fluid/render/fire_light_object.h"
#include "fluid/render/testing/fake_grid_object.h"
#include "fluid/render/testing/fake_host_utilities.h"
#include "fluid/volume/volume_flags.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/kova/render/kova_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using namespace TrnVolume;
using renderTesting::FakeGridServices;
using renderTesting::FakeRenderParams;

class HostShaderFixture : public ::testing::Test {
protected:
    // Resets the scene before the test as well as after it, so a test does not depend on what ran
    // earlier. The log is cleared after attach, so it starts empty for the test body.
    void SetUp() override {
        KovaHost::HostCore::instance().resetScene();
        FakeGridServices::instance().attach();
        FakeGridServices::instance().events.clear();
        node = KovaHost::HostCore::instance().CreateObjectNode(nullptr);
        node->SetName(u"smoke");
    }
    void TearDown() override {
        FakeGridServices::instance().detach();
        KovaHost::HostCore::instance().resetScene();
    }
    // Picks the messages out of the mixed event log, in the order they were sent. rfind with
    // position 0 can match only at the start of the string, so an event that merely contains the
    // word is left out.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& e : FakeGridServices::instance().events) {
            if (e.rfind("message ", 0) == 0) {
                out.push_back(e);
            }
        }
        return out;
    }
    INode* node = nullptr;
    FakeRenderParams params;
};

TEST_F(HostShaderFixture, RenderWarnings) {
    // One row of the table: the inputs of a call, the message numbers expected in order, and
    // whether the light-cache flag must still be set afterwards.
    struct Case {
        const char* what;
        int rendMode;
        uint32_t flags;
        RenderWarningInputs r;
        bool quiet;
        std::vector<int> ids;
        bool cacheAfter;
    };
    // A ray through the test grid takes about 110 steps, so 50 levels fall short and 200 do not.
    // The next inputs build on the larger value to keep the first warning out of their rows.
    RenderWarningInputs few;
    few.haveRenderer = true;
    few.maxTransparencyLevels = 50;
    RenderWarningInputs many = few;
    many.maxTransparencyLevels = 200;
    RenderWarningInputs gi = many;
    // Both are set because warning 15 concerns GI together with the ray-intensity limit.
    gi.gi = gi.maxRayIntensity = true;
    RenderWarningInputs progressive = many;
    progressive.progressiveSampler = true;
    RenderWarningInputs none;
    const uint32_t cache = kVolFlagLightCache | kVolFlagDiffuse;
    // Full texts by message number. They start with the name SetUp gave the node, so renaming it
    // there breaks these strings.
    const std::map<int, std::string> texts = {
        {1, "smoke: To get better results with Volumetric Geometry mode rendering,\nyou may need "
            "to increase the Max transparency levels of Kova to about 110."},
        {15, "smoke: Rendering in GI mode without using the KovaVolumeGrid Fire Lights will "
             "produce incorrect illumination unless you turn off 'Max ray intens' in Kova."},
        {9, "smoke: Using the Progressive sampler with the Volume Light Cache will slow down the "
            "rendering considerably.\nThe Volume Light Cache will not be used for this render."},
    };
    const Case cases[] = {
        {"too few transparency levels for mode 1", 1, 0, few, false, {1}, false},
        {"enough levels", 1, 0, many, false, {}, false},
        {"quiet", 1, 0, few, true, {}, false},
        {"no renderer, nothing", 1, kVolFlagEmission, none, false, {}, false},
        {"GI with the ray-intensity limit and fire", 0, kVolFlagEmission, gi, false, {15}, false},
        {"mode 2 never warns of GI", 2, kVolFlagEmission, gi, false, {}, false},
        {"fire lights on", 1, kVolFlagEmission | kVolFlagAdditionalLights, gi, false, {}, false},
        {"progressive sampler turns the cache off", 1, cache, progressive, false, {9}, false},
        {"quietly too", 0, cache, progressive, true, {}, false},
        {"other samplers keep it", 1, cache, many, false, {}, true},
        {"mode 3 keeps it", 3, cache, progressive, false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the messages of earlier rows would be counted again for this one.
        FakeGridServices::instance().events.clear();
        params.set("rendMode", c.rendMode);
        // A new shader for each row, because the call under test can clear the cache flag in it.
        VolumeShaderKovaMax s(node, &params);
        const int size[3] = {32, 32, 32};
        s.setGridSize(size);
        s.params.rendStep = 0.5f; // 32 x sqrt(3) / 0.5 = 110 steps
        s.VolumeShader::flags = c.flags;
        s.renderWarningsWith(c.r, nullptr, c.quiet);
        std::vector<int> ids;
        for (const std::string& m : messages()) {
            // The prefix with its space is 8 characters long and stoi stops at the first
            // non-digit, so "message 15 smoke: ..." gives 15.
            ids.push_back(std::stoi(m.substr(8)));
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ((s.VolumeShader::flags & kVolFlagLightCache) != 0, c.cacheAfter);
        for (const std::string& m : messages()) {
            const int id = std::stoi(m.substr(8));
            // Ends the test on an unknown number, for which texts.at below would throw.
            ASSERT_TRUE(texts.count(id)) << id;
            EXPECT_EQ(m, "message " + std::to_string(id) + " " + texts.at(id));
        }
    }
}

TEST_F(HostShaderFixture, VelocityAtAGridPoint) {
    TorvaneFrameData frame;
    frame.gridSize[0] = frame.gridSize[1] = frame.gridSize[2] = 2;
    for (int c = GridChannels::VelocityX; c <= GridChannels::VelocityZ; ++c) {
        // Ten times the channel number plus the cell number makes each value tell which channel
        // and which cell it came from.
        ASSERT_TRUE(frame.slots[c].allocate(frame.gridSize));
        frame.channelMask |= 1 << c;
        float* v = frame.slots[c].values();
        for (int i = 0; i < 8; ++i) {
            v[i] = float(c * 10 + i); // cell i = x + 2y + 4z
        }
    }
    // The play speed of 2 and the time factor of 0.5 multiply to 1, so the stored velocities are
    // expected back unchanged.
    params.set("play_speed", 2.0);
    VolumeShaderKovaMax s(node, &params);
    s.velocityTimeFactor = 0.5f;
    Vector out;
    s.velocityAt(out, {1, 1, 0}); // without a frame: zero
    EXPECT_EQ(out.x, 0.0f);
    s.velocityFrame = &frame;
    s.velocityAt(out, {1, 1, 0}); // cell 3, no interpolation
    // Cell 1 + 2*1 + 4*0 = 3 holds 43, 53 and 63 in the three velocity channels.
    EXPECT_FLOAT_EQ(out.x, 43.0f);
    EXPECT_FLOAT_EQ(out.y, 53.0f);
    EXPECT_FLOAT_EQ(out.z, 63.0f);
    EXPECT_EQ(s.hostObject(0), node);
    EXPECT_EQ(s.hostObject(1), nullptr);
    EXPECT_FALSE(s.hasTexmap(3));
    // Only the presence of a map is tested, so any non-null address will do.
    int marker = 0;
    s.hostState.texmaps[3] = &marker;
    EXPECT_TRUE(s.hasTexmap(3));
    EXPECT_FALSE(s.hasTexmap(16));
}

// A given interval is handed back as it is, with a true result and a cleared flag. Without one the
// result is false and both ends collapse to the asked time.
TEST_F(HostShaderFixture, MoblurIntervalGivenOrThroughTheHook) {
    VolumeShaderKovaMax s(node, &params);
    TimeValue a = 0, b = 0;
    bool flag = true;
    const Interval given(100, 260);
    EXPECT_TRUE(s.getMoblurInterval(0, node, &given, &a, &b, &flag));
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, 260);
    EXPECT_FALSE(flag);
    // No render: the hook answers the time itself.
    EXPECT_FALSE(s.getMoblurInterval(320, node, nullptr, &a, &b, &flag));
    EXPECT_EQ(a, 320);
    EXPECT_EQ(b, 320);
}

TEST_F(HostShaderFixture, FireLightNodeCarriesTheSubdivisionsAndOnlyWhenAsked) {
    renderTesting::registerRenderClasses();
    auto* grid = new renderTesting::FakeGridObject;
    INode* gridNode = KovaHost::HostCore::instance().CreateObjectNode(grid);
    FakeRenderParams& p = grid->renderParams();
    // Different numbers, so that swapping the two properties would fail the checks below.
    p.set("csubdivs", 7).set("gisubdivs", 9);
    for (bool asked : {false, true}) {
        SCOPED_TRACE(asked);
        grid->pblock2->SetValue(renderTesting::fg_fireLights, 0, asked ? 1 : 0);
        VolumeShaderKovaMax shader(gridNode, &p);
        shader.hostState.gridComponent = &grid->component;
        shader.createFireLightNode(&p);
        if (!asked) {
            EXPECT_EQ(shader.fireLightObject, nullptr);
            EXPECT_EQ(shader.hostState.lightNodeCount, 0);
            continue;
        }
        auto* light = static_cast<TrnRender::FireLightObjectKovaMax*>(shader.fireLightObject);
        ASSERT_NE(light, nullptr);
        // The cast selects the interface part of the shader, whose address may differ from that of
        // the whole object.
        EXPECT_EQ(light->shader, static_cast<IVolumeShader3dsMax*>(&shader));
        ASSERT_EQ(shader.hostState.lightNodeCount, 1);
        INode* n = shader.hostState.lightNodes[0];
        EXPECT_EQ(n->GetObjectRef(), static_cast<Object*>(light));
        int v = 0;
        EXPECT_TRUE(n->GetUserPropInt(MSTR(u"Kova_Caustics_Subdivs"), v));
        EXPECT_EQ(v, 7);
        EXPECT_TRUE(n->GetUserPropInt(MSTR(u"Kova_Diffuse_Subdivs"), v));
        EXPECT_EQ(v, 9);
        // The light object: a white omni light for ever, no descriptor without the renderer's
        // entry.
        LightState ls;
        // Starts as a single instant, so the checks show that the light itself widens it to all
        // time.
        Interval valid(0, 0);
        EXPECT_EQ(light->EvalLightState(0, valid, &ls), 1);
        EXPECT_EQ(valid.Start(), FOREVER.Start());
        EXPECT_EQ(valid.End(), FOREVER.End());
        EXPECT_EQ(ls.type, OMNI_LGT);
        EXPECT_EQ(ls.color, ::Color(1, 1, 1));
        EXPECT_EQ(ls.intens, 1.0f);
        EXPECT_TRUE(ls.shadow && ls.on);
        MSTR name;
        light->GetClassName(name);
        EXPECT_EQ(name, MSTR(u"KovaVolumeGrid Light"));
        EXPECT_EQ(light->SuperClassID(), 0x30u);
        EXPECT_EQ(light->ClassID(), Class_ID(0x42e83fda, 0x94136ad4));
        // Without fire lights set up there is nothing to configure, and no own light.
        EXPECT_TRUE(shader.setupFireLights(&p, 0));
        KUtils::KovaContext ctx;
        int flag = 0;
        EXPECT_FALSE(shader.isOwnFireLight(&ctx, &flag));
        EXPECT_EQ(flag, 0);
        // The pass takes its node down itself and zeroes the count, so the shader's list does not
        // go on naming a deleted node when the shader is destroyed.
        KovaHost::HostCore::instance().DeleteNode(n);
        shader.hostState.lightNodeCount = 0;
    }
}

TEST_F(HostShaderFixture, ProgressGoesToTheGridsWindow) {
    VolumeShaderKovaMax shader(node, &params);
    TrnVolume::VolumeShader& v = shader;
    // Without the host utilities there is no window and nothing cancels.
    EXPECT_EQ(v.getProgress(), nullptr);
    EXPECT_EQ(v.progressUpdate(1, 2), 0);
    // Nothing passes this object to the shader: constructing it is enough for the shader to find
    // it.
    renderTesting::FakeHostUtilities utilities;
    utilities.haveWindow = false;
    EXPECT_EQ(v.getProgress(), nullptr);
    v.progressTitle("nothing shows this");
    EXPECT_EQ(v.progressUpdate(1, 2), 0);
    v.progressEnd();
    EXPECT_TRUE(utilities.window.calls.empty());

    utilities.haveWindow = true;
    EXPECT_EQ(v.getProgress(), &utilities.window);
    v.progressTitle("Calculating");
    EXPECT_EQ(v.progressUpdate(3, 10), 0);
    // An abort changes only the return value: the update that reports it still writes its value
    // and refreshes, as the list below expects.
    utilities.window.aborted = true;
    EXPECT_EQ(v.progressUpdate(4, 10), 1);
    v.progressEnd();
    // Leaves no entry in the expected list, which stops at the end event.
    v.progressTitle("after the end");
    const std::vector<std::string> want = {"begin",   "text Calculating", "total 10",
                                           "value 3", "refresh",          "total 10",
                                           "value 4", "refresh",          "end"};
    EXPECT_EQ(utilities.window.calls, want);
}

TEST_F(HostShaderFixture, HostTexmapsByChannel) {
    VolumeShaderKovaMax shader(node, &params);
    // Three different sizes, so that a mixed-up axis shows in the sample's gridSize.
    shader.gridSize[0] = 4, shader.gridSize[1] = 5, shader.gridSize[2] = 6;
    int map = 0;
    shader.hostState.texmaps[2] = &map;
    renderTesting::FakeHostUtilities utilities;
    TrnVolume::VolumeShader& v = shader;
    // Starts white and opaque, so the zeros expected next must have been written by the call.
    TrnVolume::AColor out{1, 1, 1, 1};
    // A channel without a map is black and transparent, and no map is asked.
    v.evalTexmap(out, 3, {1, 2, 3}, {4, 5, 6});
    EXPECT_EQ(out, (TrnVolume::AColor{0, 0, 0, 0}));
    EXPECT_TRUE(utilities.maps.empty());
    EXPECT_FALSE(v.hasTexmap(3));
    EXPECT_FALSE(v.hasTexmap(16));
    ASSERT_TRUE(v.hasTexmap(2));
    v.evalTexmap(out, 2, {1, 2, 3}, {4, 5, 6});
    EXPECT_EQ(out, utilities.colour);
    ASSERT_EQ(utilities.maps.size(), 1u);
    EXPECT_EQ(utilities.maps[0], &map);
    const TrnRender::HostTexmapSample& s = utilities.samples[0];
    EXPECT_EQ(s.gridSize[1], 5);
    EXPECT_EQ(s.uvw, (KUtils::Vector{1, 2, 3}));
    EXPECT_EQ(s.point, (KUtils::Vector{4, 5, 6}));
    EXPECT_EQ(s.nodeTransforms, shader.hostState.nodeTransforms);
}

} // namespace
