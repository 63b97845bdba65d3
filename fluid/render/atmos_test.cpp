/*
 * Checks the volume-grid effect from its descriptor and rollout through its saved chunks to the
 * colours and transparencies it returns. The parameter, chunk and camera tests work on effects
 * built on the spot. The shading tests need a prepared frame, so they put grids into AtmosScene
 * and store their checks in duringFrame. Calling render() makes the driver send the
 * pre-render-frame notification, whose handler updates the effect and runs those checks while
 * shader list, pairs and tree are filled. Checks inside duringFrame may change the effect's or a
 * grid's state, but the frame goes on rendering after them, so some put back what they changed.
 */
#include "fluid/render/atmos.h"

#include "fluid/render/host_volume_shader.h"
#include "fluid/render/render_hooks.h"
#include "fluid/render/testing/fake_grid_object.h"
#include "fluid/render/testing/renderer_classes.h"
#include "platform/host/chunkio.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/light_desc.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/thread_data.h"
#include "platform/krender/krender_driver.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace TrnRender;

TEST(AtmosParams, BlockAndDescriptorAsDeclared) {
    ClassDesc2* cd = atmosClassDesc();
    EXPECT_EQ(cd->IsPublic(), 0);
    EXPECT_EQ(std::u16string(cd->ClassName()), u"KovaVolumeGrid Atmosphere");
    EXPECT_EQ(std::u16string(cd->InternalName()), u"KovaVolumeGridAtmosphere");
    EXPECT_EQ(std::u16string(cd->Category()), u"Kova");
    EXPECT_EQ(cd->SuperClassID(), 0x1010u);
    EXPECT_EQ(cd->ClassID(), Class_ID(0x4a722caf, 0x9f0fa035));

    ParamBlockDesc2* d = atmosParamBlockDesc();
    // 4660 is 0x1234, the value of kAtmosBlockId, written out so that a change of the constant is
    // noticed here.
    EXPECT_EQ(d->ID, 4660);
    EXPECT_EQ(d->int_name, u"Atmos PB");
    // Defaults and limits of all types share the float fields; the integer rows are cast back to
    // int, which is exact because 1000000 is well within the whole numbers a float can hold. The
    // limits of the BOOL rows are placeholders and are not compared, since those rows expect
    // hasRange to be false.
    struct Row {
        ParamID id;
        const char16_t* name;
        int type;
        float def, lo, hi;
        std::vector<int> controls;
    } rows[] = {
        {0, u"atmosexportasvolgrid", TYPE_BOOL, 0, 0, 0, {1402}},
        {1, u"prob_rend", TYPE_BOOL, 1, 0, 0, {1406}},
        {2, u"gamma_mult", TYPE_FLOAT, 1.0f, 0.01f, 10.0f, {1403, 1405}},
        {3, u"prob_samples", TYPE_INT, 20, 1, 1000000, {1407, 1408}},
        {4, u"prob_samples_gi", TYPE_INT, 3, 1, 1000000, {1248, 1249}},
    };
    ASSERT_EQ(d->Count(), 5);
    for (const Row& r : rows) {
        const ParamDef& p = d->GetParamDef(r.id);
        EXPECT_EQ(p.int_name, r.name);
        EXPECT_EQ(p.type, r.type) << r.id;
        EXPECT_EQ(p.ui.ctrlIds, r.controls) << r.id;
        if (r.type == TYPE_FLOAT) {
            EXPECT_FLOAT_EQ(p.def.f, r.def);
            EXPECT_FLOAT_EQ(p.range_low.f, r.lo);
            EXPECT_FLOAT_EQ(p.range_high.f, r.hi);
        } else {
            EXPECT_EQ(p.def.i, int(r.def)) << r.id;
            EXPECT_EQ(p.hasRange, r.type == TYPE_INT) << r.id;
            if (p.hasRange) {
                EXPECT_EQ(p.range_low.i, int(r.lo));
                EXPECT_EQ(p.range_high.i, int(r.hi));
            }
        }
    }
    // A new effect must already have its block as reference 0, without a Load or SetReference
    // before it. That probabilistic rendering is on follows from the default 1 of "prob_rend".
    Atmos a;
    EXPECT_EQ(a.name, MSTR(u"KovaVolumeGrid"));
    EXPECT_EQ(a.NumRefs(), 1);
    ASSERT_NE(a.block(), nullptr);
    EXPECT_EQ(a.GetReference(0), a.block());
    EXPECT_TRUE(a.probabilisticRendering());
}

// The render dialog's rollout: dialog 1286 bound to the effect's block, titled after the
// effect; "prob_rend" enables the sample counts; the rollout follows another effect; deleting it
// closes the map.
TEST(AtmosParams, RolloutOfTheRenderDialog) {
    KovaHost::HostCore::instance().resetScene();
    Atmos a, b;
    a.name = MSTR(u"Flames");
    IRendParams ip;
    SFXParamDlg* d = a.CreateParamDialog(&ip);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ClassID(), Class_ID(0x4a722caf, 0x9f0fa035));
    EXPECT_EQ(d->GetThing(), &a);
    IParamMap2* map = static_cast<TorvaneAtmosParamDlg*>(d)->map;
    ASSERT_NE(map, nullptr);
    ASSERT_NE(map->GetHWnd(), nullptr);
    EXPECT_EQ(map->spec().dialogId, 1286);
    EXPECT_EQ(map->title(), u"Flames Atmosphere settings");
    EXPECT_EQ(map->rolloutCategory, 4000);
    EXPECT_EQ(map->GetParamBlock(), a.block());
    EXPECT_EQ(a.block()->GetMap(), map);

    // Captures map by reference, so it looks the control up in whichever map the variable points
    // to at the time of the call.
    auto control = [&](int id) {
        return KovaOS::getDlgItem(reinterpret_cast<KovaOS::HWND>(map->GetHWnd()), id);
    };
    for (int id : {1402, 1406, 1403, 1405, 1407, 1408, 1248, 1249}) {
        EXPECT_NE(control(id), nullptr) << id;
    }
    struct Step {
        bool probabilistic;
    };
    // On by default; each click on 1406 turns it over and the two counts follow.
    for (Step s : {Step{true}, Step{false}, Step{true}}) {
        // The state is checked before the click, so each step sees the result of the click before
        // it: on by default, off after the first click, on after the second. The third click
        // leaves effect a switched off.
        SCOPED_TRACE(s.probabilistic);
        EXPECT_EQ(a.probabilisticRendering(), s.probabilistic);
        for (int id : {1407, 1408, 1248, 1249}) {
            EXPECT_EQ(KovaOS::isWindowEnabled(control(id)), s.probabilistic) << id;
        }
        KovaOS::user::click(control(1406));
    }

    // The map pointer is read again after SetThing because the dialog may hold a different map
    // object by then. The old block must let go of its map as well: a block still pointing at it
    // would be left with a stale pointer once the dialog is gone.
    d->SetThing(&b);
    EXPECT_EQ(d->GetThing(), &b);
    map = static_cast<TorvaneAtmosParamDlg*>(d)->map;
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->GetParamBlock(), b.block());
    EXPECT_EQ(a.block()->GetMap(), nullptr);
    EXPECT_EQ(b.block()->GetMap(), map);
    // DeleteThis deletes the dialog, so neither d nor map may be used afterwards; only the block
    // of b, which the test owns, is asked whether it still has a map.
    d->DeleteThis();
    EXPECT_EQ(b.block()->GetMap(), nullptr);
}

// Little-endian bytes of a chunk stream, written by hand.
class Bytes {
public:
    // The writers copy a value's bytes as they lie in memory, so the stream is little-endian on a
    // little-endian machine. Each returns the object itself, which lets a chunk's fields be
    // chained in file order.
    Bytes& u16(uint16_t v) { return raw(&v, 2); }
    Bytes& u32(uint32_t v) { return raw(&v, 4); }
    Bytes& i32(int32_t v) { return raw(&v, 4); }
    Bytes& f32(float v) { return raw(&v, 4); }
    Bytes& raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
        return *this;
    }
    // A chunk around what body writes; a container when it holds chunks.
    Bytes& chunk(uint16_t id, bool container, const std::function<void(Bytes&)>& body) {
        // The body is written to a buffer of its own first, because the header in front of it
        // holds the length. Nested calls work the same way from the inside out.
        Bytes inner;
        body(inner);
        // The length counts the header's own 6 bytes (2 for the id, 4 for the length), and the top
        // bit marks a container. A saved parameter has four 4-byte fields, so its length is 16 + 6
        // = 22; a container of five of them has 5 x 22 + 6 = 116, stored as 0x80000074.
        u16(id).u32(uint32_t(inner.out.size() + 6) | (container ? 0x80000000u : 0u));
        out.insert(out.end(), inner.out.begin(), inner.out.end());
        return *this;
    }
    std::vector<uint8_t> out;
};

// One saved parameter: type, one entry, its value, no keys.
void intParam(Bytes& b, uint16_t id, int type, int32_t v) {
    b.chunk(id, false, [&](Bytes& c) { c.i32(type).u32(1).i32(v).u32(0); });
}
void floatParam(Bytes& b, uint16_t id, float v) {
    b.chunk(id, false, [&](Bytes& c) { c.i32(TYPE_FLOAT).u32(1).f32(v).u32(0); });
}

TEST(AtmosChunks, SaveLoadCloneKeepTheBlock) {
    Atmos a;
    // Three parameters get values other than their defaults, so a load that did nothing would be
    // caught. The other two stay as they are and must still appear in the file, since the expected
    // bytes list all five.
    a.block()->SetValue(atmos_prob_rend, 0, 0);
    a.block()->SetValue(atmos_gamma_mult, 0, 2.5f);
    a.block()->SetValue(atmos_prob_samples, 0, 7);
    ISave save;
    ASSERT_EQ(a.Save(&save), IO_OK);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(save.finish(bytes, error)) << error;

    // The expected file is put together by hand, independent of ISave, so a change of the format
    // fails here even if Save and Load still agree with each other. The order of the parameters
    // counts too, as the bytes are compared as a whole.
    Bytes want;
    want.chunk(2, true, [](Bytes& b) {
        intParam(b, 0, TYPE_BOOL, 0);
        intParam(b, 1, TYPE_BOOL, 0);
        floatParam(b, 2, 2.5f);
        intParam(b, 3, TYPE_INT, 7);
        intParam(b, 4, TYPE_INT, 3);
    });
    EXPECT_EQ(bytes, want.out);

    Atmos loaded;
    ILoad load(bytes, 0);
    ASSERT_EQ(loaded.Load(&load), IO_OK) << load.error();
    EXPECT_EQ(loaded.intParam(atmos_prob_rend), 0);
    EXPECT_FLOAT_EQ(loaded.floatParam(atmos_gamma_mult), 2.5f);
    EXPECT_EQ(loaded.intParam(atmos_prob_samples), 7);
    EXPECT_EQ(loaded.intParam(atmos_prob_samples_gi), 3);

    RemapDir remap;
    auto* copy = static_cast<Atmos*>(loaded.Clone(remap));
    ASSERT_NE(copy, nullptr);
    // The clone must have a block of its own. Writing 9 to the copy and still reading 7 from the
    // source shows that the two share no values.
    EXPECT_NE(copy->block(), loaded.block());
    EXPECT_EQ(copy->intParam(atmos_prob_samples), 7);
    EXPECT_FLOAT_EQ(copy->floatParam(atmos_gamma_mult), 2.5f);
    EXPECT_EQ(copy->intParam(atmos_prob_rend), 0);
    copy->block()->SetValue(atmos_prob_samples, 0, 9);
    EXPECT_EQ(loaded.intParam(atmos_prob_samples), 7);
    delete copy;
}

TEST(AtmosChunks, OutOfRangeValuesClampUnknownChunksSkipTruncatedFails) {
    // The stream is 140 bytes long: 10 for chunk 1, 14 for chunk 7 and 116 for the container. The
    // foreign chunks stand in front of the container, so the block can only be read if their
    // lengths are used to step over them.
    Bytes file;
    file.chunk(1, false, [](Bytes& b) { b.u32(0xdeadbeef); });
    file.chunk(7, false, [](Bytes& b) { b.u32(1).u32(2); }); // a later version's
    file.chunk(2, true, [](Bytes& b) {
        floatParam(b, 2, 50.0f);           // above 10
        intParam(b, 3, TYPE_INT, 0);       // below 1
        intParam(b, 4, TYPE_INT, 5000000); // above 1000000
        intParam(b, 9, TYPE_INT, 4);       // not declared
        floatParam(b, 1, 1.0f);            // saved as another type
    });
    Atmos a;
    ILoad load(file.out, 0);
    ASSERT_EQ(a.Load(&load), IO_OK) << load.error();
    EXPECT_FLOAT_EQ(a.floatParam(atmos_gamma_mult), 10.0f);
    EXPECT_EQ(a.intParam(atmos_prob_samples), 1);
    EXPECT_EQ(a.intParam(atmos_prob_samples_gi), 1000000);
    EXPECT_EQ(a.intParam(atmos_prob_rend), 1);

    // Each cut ends inside a chunk: 3 bytes stop within the first header, 9 are one byte short of
    // the end of chunk 1, and 138 break off in the last parameter. All must be reported as
    // IO_ERROR, unlike the unknown chunks above.
    for (size_t cut : {size_t(3), size_t(9), file.out.size() - 2}) {
        std::vector<uint8_t> shorter(file.out.begin(), file.out.begin() + long(cut));
        Atmos b;
        ILoad l(shorter, 0);
        EXPECT_EQ(b.Load(&l), IO_ERROR) << cut;
    }
}

// The Kova renderer's host shade context over a context of our own: camera space is world
// space here.
class KovaShadeContext : public ShadeContext, public KovaShadeContextAccess {
public:
    // Both members are constructed before this body runs, so the context can point at the thread
    // data beside it. The pointer is good for as long as this object lives.
    KovaShadeContext() { ctx.threadData = &thread; }
    Class_ID ClassID() override { return kKovaShadeContextClassId; }
    KUtils::KovaContext* kovaContext() override { return &ctx; }
    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
};

// A plain host shade context.
class HostShadeContext : public ShadeContext {};

// The test grid object's scene rendered through the driver; duringFrame runs once the frame is
// prepared (after the pre-evaluation), with the effect brought up to date as a renderer would.
class AtmosScene {
public:
    // The scene is emptied before the grid services attach, so nothing left by an earlier test is
    // rendered. The image is only 8 x 6 with one sample, as the tests judge the values they shade
    // themselves and not the pixels.
    AtmosScene() {
        KovaHost::HostCore::instance().resetScene();
        renderTesting::useRendererClass(KUtils::kProductionRendererClassId);
        renderTesting::FakeGridServices::instance().attach();
        RegisterNotification(onFrame, this, KUtils::kNotifyPreRenderFrame);
        settings.width = 8;
        settings.height = 6;
        settings.spp = 1;
        settings.view.eye[1] = -8;
        settings.view.eye[2] = 1;
        settings.view.target[2] = 1;
    }
    ~AtmosScene() {
        // Must name the same function and pointer as the registration. If the handler stayed
        // registered, a later render would call it with a destroyed scene.
        UnRegisterNotification(onFrame, this, KUtils::kNotifyPreRenderFrame);
        KovaHost::HostCore::instance().resetScene();
        renderTesting::FakeGridServices::instance().detach();
    }
    renderTesting::FakeGridObject* addGrid(const char16_t* name, Point3 at) {
        auto* g = new renderTesting::FakeGridObject;
        g->pblock2->SetValue(renderTesting::fg_rendMode, 0, 0);
        // Marched to the end, so two grids' transparencies multiply.
        g->params.set("stoptransp", 1e-6);
        INode* n = KovaHost::HostCore::instance().CreateObjectNode(g);
        n->SetName(name);
        n->SetNodeTM(0, TransMatrix(at));
        return g;
    }
    void render() {
        auto r = KUtils::renderHostScene(settings);
        // An ASSERT leaves only the function it stands in, so a failure in here does not stop the
        // calling test. Checking ran matters because the tests' expectations live in the callback:
        // if it were not called, they would pass without having tested anything.
        ASSERT_EQ(r.frames.size(), 1u);
        EXPECT_TRUE(ran);
    }

    KUtils::HostRenderSettings settings;
    std::function<void(Atmos&)> duringFrame;
    bool ran = false;

private:
    static void onFrame(void* self, NotifyInfo*) {
        auto* s = static_cast<AtmosScene*>(self);
        // When no effect is found the cast gives null and the handler returns with ran still
        // false, which makes render() fail.
        auto* a = dynamic_cast<Atmos*>(
            renderTesting::FakeGridServices::instance().findVolumeGridAtmosphere());
        if (!a || !s->duringFrame) {
            return;
        }
        Interval valid;
        // The frame's preparation emptied the shader list; Update fills it, so it has to come
        // before the test's callback.
        a->Update(0, valid);
        s->ran = true;
        s->duringFrame(*a);
    }
};

struct Shaded {
    Color c, t;
};

float channel(const Color& c, int k) {
    return k == 0 ? c.r : k == 1 ? c.g : c.b;
}

Shaded shadeWith(Atmos& a, ShadeContext& sc, const std::vector<TrnVolume::VolumeShader*>& list,
                 Point3 p0, Point3 p1, Color behind) {
    // Shades with exactly the given shaders, in the given order, by swapping them into the
    // effect's list and restoring the former list afterwards. No other thread may shade with the
    // effect meanwhile, because Shade reads that list without a lock. Transparency starts at 1, so
    // what comes back is that of the listed grids alone.
    TRNUtils::TrnArray<TrnVolume::VolumeShader*> keep;
    keep.appendValues(a.shaders.data, a.shaders.count);
    a.shaders.setSize(0);
    a.shaders.appendValues(list.data(), int(list.size()));
    Shaded s{behind, Color(1, 1, 1)};
    a.Shade(sc, p0, p1, s.c, s.t);
    a.shaders.setSize(0);
    a.shaders.appendValues(keep.data, keep.count);
    return s;
}

TEST(AtmosShade, SegmentsThroughTwoGridsCompositeInOrder) {
    AtmosScene scene;
    scene.addGrid(u"front", Point3(0, 0, 0));
    // The far grid is smoke alone: the near one's fire is not dimmed by it.
    scene.addGrid(u"back", Point3(0, 4, 0))->params.set("earg", 0);
    scene.duringFrame = [](Atmos& a) {
        ASSERT_EQ(a.shaders.count, 2);
        ASSERT_EQ(a.pairs.count, 2);
        a.block()->SetValue(atmos_prob_rend, 0, 0); // no random samples: comparable results
        TrnVolume::VolumeShader* front = a.pairs.data[0].shader->getVolumeShader();
        TrnVolume::VolumeShader* back = a.pairs.data[1].shader->getVolumeShader();
        // The box holds the minimum x, y, z in 0 to 2 and the maximum in 3 to 5. The height below
        // lies 30 % up from the bottom: a box from 0 to 10 gives 0.7 x 0 + 0.3 x 10 = 3. The
        // segment runs 8 units past the near box to get through the far grid, which is shifted by
        // 4.
        float box[6];
        a.pairs.data[0].shader->getBoundingBox(box);
        // Through the hot core, low in the smoke.
        const float x = 0.5f * (box[0] + box[3]), z = 0.7f * box[2] + 0.3f * box[5];
        const Point3 p0(x, box[1] - 3.0f, z), p1(x, box[4] + 8.0f, z);
        KovaShadeContext sc;
        const Color behind(0.2f, 0.3f, 0.4f);

        // One call through both grids is compared with the same result built by hand: the far grid
        // over the background, then its colour as the background of the near grid. Transparencies
        // have to multiply, so 0.5 and 0.4 would give 0.2. The reversed chain serves as the
        // counter-example, showing that the order makes a visible difference.
        const Shaded both = shadeWith(a, sc, {front, back}, p0, p1, behind);
        const Shaded backOnly = shadeWith(a, sc, {back}, p0, p1, behind);
        const Shaded chained = shadeWith(a, sc, {front}, p0, p1, backOnly.c);
        const Shaded frontOnly = shadeWith(a, sc, {front}, p0, p1, behind);
        const Shaded reversed = shadeWith(a, sc, {back}, p0, p1, frontOnly.c);
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            const float c = channel(chained.c, k);
            EXPECT_LT(channel(both.t, k), 0.95f); // the smoke is seen
            EXPECT_NEAR(channel(both.c, k), c, 0.02f * c + 1e-4f);
            EXPECT_NEAR(channel(both.t, k), channel(backOnly.t, k) * channel(chained.t, k), 1e-3f);
        }
        // The far grid's light is dimmed by the near one, not the other way round.
        EXPECT_GT(std::abs(both.c.r - reversed.c.r), 0.05f * both.c.r);

        // A zero-length segment leaves everything as it came.
        {
            Color c = behind, t(1, 1, 1);
            a.Shade(sc, p0, p0, c, t);
            EXPECT_EQ(c, behind);
            EXPECT_EQ(t, Color(1, 1, 1));
        }
        // Another renderer's context is shaded with the host's lights: the same smoke.
        {
            // This is the plain context declared above, without lights. Only the transparency is
            // compared, since it depends on the smoke and not on which lights are used, while the
            // colour does depend on them.
            HostShadeContext host;
            Color c = behind, t(1, 1, 1);
            a.Shade(host, p0, p1, c, t);
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(channel(t, k), channel(both.t, k), 1e-3f) << k;
            }
        }
        // A segment past the grids.
        Color c = behind, t(1, 1, 1);
        a.Shade(sc, Point3(x + 50, p0.y, z), Point3(x + 50, p1.y, z), c, t);
        EXPECT_EQ(t, Color(1, 1, 1));
    };
    scene.render();
}

// The host renderer's segments: a host light lights the smoke unless it is off or its list
// keeps the grid out of its illumination.
TEST(AtmosShade, HostLightsLightTheGridAsTheirListsSay) {
    AtmosScene scene;
    scene.addGrid(u"smoke", Point3(0, 0, 0))->params.set("earg", 0);
    auto* lamp = new KovaHost::HostLight(OMNI_LGT);
    lamp->block()->SetValue(KovaHost::kLightMultiplier, 0, 20.0f);
    INode* lampNode = KovaHost::HostCore::instance().CreateObjectNode(lamp);
    lampNode->SetNodeTM(0, TransMatrix(Point3(0, -3, 4)));
    INode* gridNode = KovaHost::HostCore::instance().GetINodeByName(u"smoke");
    scene.duringFrame = [&](Atmos& a) {
        ASSERT_EQ(a.shaders.count, 1);
        a.block()->SetValue(atmos_prob_rend, 0, 0);
        float box[6];
        a.pairs.data[0].shader->getBoundingBox(box);
        const float x = 0.5f * (box[0] + box[3]), z = 0.5f * (box[2] + box[5]);
        const Point3 p0(x, box[1] - 3.0f, z), p1(x, box[4] + 3.0f, z);
        // The description gets the address of the lamp's own exclusion list, so the cases below
        // edit that list and need no new description.
        KovaHost::StdLightDesc desc(lampNode, &lamp->exclusions);
        RendContext rc;
        desc.Update(0, rc, nullptr, FALSE, FALSE);
        desc.UpdateViewDepParams(Matrix3());
        LightDesc* lights[1] = {&desc};
        auto shade = [&](bool withLight) {
            // The background is black, so the sum of the channels is just the light coming from
            // the smoke. Both variants take the same path and differ only in the number of lights
            // passed, which makes the run without lights a baseline for the unlit cases.
            KovaHost::HostShadeContext host;
            host.setLights(lights, withLight ? 1 : 0);
            Color c(0, 0, 0), t(1, 1, 1);
            a.Shade(host, p0, p1, c, t);
            EXPECT_LT(t.r, 0.95f);
            return c.r + c.g + c.b;
        };
        const float dark = shade(false);
        // A light that is on reaches the grid if its list does not affect illumination, or if
        // listed equals include. Thus "others included" has listed false and include true, which
        // differ, so the grid stays dark; with neither set they are equal and it is lit.
        struct Case {
            const char* what;
            bool listed, include, affectsIllumination, on;
            bool lit;
        } cases[] = {
            {"no list", false, false, true, true, true},
            {"excluded", true, false, true, true, false},
            {"excluded from shadows only", true, false, false, true, true},
            {"included", true, true, true, true, true},
            {"others included", false, true, true, true, false},
            {"switched off", false, false, true, false, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Emptying the list first keeps the grid node of one case out of the next.
            lamp->exclusions.SetSize(0);
            if (c.listed) {
                lamp->exclusions.AddNode(gridNode);
            }
            lamp->exclusions.SetFlag(NT_INCLUDE, c.include);
            lamp->exclusions.SetFlag(NT_AFFECT_ILLUM, c.affectsIllumination);
            desc.ls.on = c.on ? TRUE : FALSE;
            const float got = shade(true);
            if (c.lit) {
                EXPECT_GT(got, dark + 0.01f);
            } else {
                EXPECT_NEAR(got, dark, 1e-6f);
            }
        }
        // The lamp belongs to the scene being rendered, so its list is returned to excluding
        // nothing. An empty list still set to include would shut out every object.
        lamp->exclusions.SetSize(0);
        lamp->exclusions.SetFlag(NT_INCLUDE, false);
    };
    scene.render();
}

TEST(AtmosShade, WithoutVolumetricGridsNothingChanges) {
    AtmosScene scene;
    auto* g = new renderTesting::FakeGridObject;
    g->pblock2->SetValue(renderTesting::fg_rendMode, 0, 1); // a box primitive, not volumetric
    KovaHost::HostCore::instance().CreateObjectNode(g)->SetName(u"box");
    scene.duringFrame = [](Atmos& a) {
        EXPECT_EQ(a.shaders.count, 0);
        KovaShadeContext sc;
        Color c(0.2f, 0.3f, 0.4f), t(1, 1, 1);
        a.Shade(sc, Point3(0, -5, 1), Point3(0, 5, 1), c, t);
        EXPECT_EQ(c, Color(0.2f, 0.3f, 0.4f));
        EXPECT_EQ(t, Color(1, 1, 1));
    };
    scene.render();
}

// Up to 10 grids are tested box by box; from 11 on the volume tree finds them. A thread whose
// index lies beyond the tree's slots shades box by box too, with the same result.
TEST(AtmosShade, TreeFromElevenGridsAndThreadsBeyondItsSlots) {
    for (int grids : {10, 11}) {
        SCOPED_TRACE(grids);
        // Built anew for each count; its constructor resets the scene, so the second round has 11
        // grids and not 21.
        AtmosScene scene;
        for (int i = 0; i < grids; ++i) {
            auto* g = scene.addGrid(u"g", Point3(3.0f * float(i), 0, 0));
            g->pblock2->SetValue(renderTesting::fg_cells, 0, 8);
        }
        scene.duringFrame = [grids](Atmos& a) {
            ASSERT_EQ(a.shaders.count, grids);
            a.block()->SetValue(atmos_prob_rend, 0, 0);
            float box[6];
            a.pairs.data[0].shader->getBoundingBox(box);
            const float x = 0.5f * (box[0] + box[3]), z = 0.5f * (box[2] + box[5]);
            const Point3 p0(x, box[1] - 3.0f, z), p1(x, box[4] + 3.0f, z);
            KovaShadeContext sc;
            Color c(0.2f, 0.3f, 0.4f), t(1, 1, 1);
            a.Shade(sc, p0, p1, c, t);
            EXPECT_LT(t.r, 0.99f);
            // The limit is exclusive: 10 grids leave the tree unbuilt, 11 build it.
            EXPECT_EQ(a.tree.isBuilt(), grids > 10);
            // A second thread, given an index beyond every slot.
            a.tree.threadSlots = 1;
            Color c2(0.2f, 0.3f, 0.4f), t2(1, 1, 1);
            std::thread other([&] {
                // The calling thread already holds index 0 from its Shade above, so the new thread
                // gets 1. With a single slot, 0 is the only valid index and 1 lies just beyond it.
                EXPECT_EQ(a.threadIndex(), 1);
                a.Shade(sc, p0, p1, c2, t2);
            });
            // The join comes before c2 and t2 are read, and it also keeps the two threads from
            // using the shared context at the same time.
            other.join();
            EXPECT_NEAR(c2.r, c.r, 1e-5f);
            EXPECT_NEAR(t2.g, t.g, 1e-5f);
            // Falling back to the box tests is a normal path and must not mark the tree as failed.
            EXPECT_FALSE(a.tree.failed.load());
        };
        scene.render();
    }
}

// A grid whose cell count drops to 0 leaves the shader list at the next update.
TEST(AtmosShade, AGridWithoutCellsLeavesTheShaderList) {
    AtmosScene scene;
    scene.addGrid(u"a", Point3(0, 0, 0));
    scene.addGrid(u"b", Point3(4, 0, 0));
    scene.duringFrame = [](Atmos& a) {
        ASSERT_EQ(a.shaders.count, 2);
        TrnVolume::VolumeShader* second = a.shaders.data[1];
        TrnVolume::VolumeShader* first = a.shaders.data[0];
        const int32_t kept = first->gridSize[0];
        // One zero dimension is enough to make the cell count 0. The second Update must also
        // rebuild the list from scratch: if it only appended, the count would be 3 and not 1. The
        // size is put back afterwards because the frame still has to be rendered with this shader.
        first->gridSize[0] = 0;
        Interval valid;
        a.Update(0, valid);
        ASSERT_EQ(a.shaders.count, 1);
        EXPECT_EQ(a.shaders.data[0], second);
        first->gridSize[0] = kept;
    };
    scene.render();
}

} // namespace

namespace {

void expectNear3(const TrnVolume::Vector& got, const TrnVolume::Vector& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-6f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-6f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-6f) << what;
}

// The host's camera space looks down its -z: a camera at (0, 0, 10) with the world's axes
// looks at the origin.
TEST(AtmosIlluminator, CameraRecordAndFootprintOfTheRenderView) {
    Atmos atmos;
    HostShadeContext host;
    IlluminatorScanline il(atmos, host, Point3(0, 0, 0), Point3(0, 0, -1), false);
    RenderGlobalContext rgc;
    rgc.camToWorld = Matrix3(Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 1), Point3(0, 0, 10));
    rgc.devWidth = 50;
    rgc.fov = 0.5f;        // perspective: 0.01 a pixel
    rgc.orthoZoom = 0.05f; // parallel: 200 x 0.05 / 50 = 0.2 a pixel
    // The mark is a value no case computes, so a footprint entry that still holds it was not
    // written.
    const TrnVolume::Vector X{1, 0, 0}, Y{0, 1, 0}, O{0, 0, 0}, mark{7, 7, 7};
    struct Case {
        const char* what;
        int projection;
        bool withView;
        TrnVolume::Vector origin, dir;
        bool written;
        TrnVolume::Vector fp[4];
    } cases[] = {
        {"perspective, 10 in front",
         0,
         true,
         {0, 0, 0},
         {0, 0, -1},
         true,
         {X * 0.1f, Y * 0.1f, X * 0.01f, Y * 0.01f}},
        {"perspective, across the view",
         0,
         true,
         {0, 0, 0},
         {1, 0, 0},
         true,
         {X * 0.1f, Y * 0.1f, O, O}},
        {"parallel: the pixel's size all along",
         1,
         true,
         {3, 0, 0},
         {0, 0, -1},
         true,
         {X * 0.2f, Y * 0.2f, O, O}},
        {"no view", 0, false, {0, 0, 0}, {0, 0, -1}, false, {mark, mark, mark, mark}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The projection has to be set before setCamera, which takes its record from the view at
        // that moment. The case without a view comes last, so it also shows that a null view
        // clears the record left by the cases before it.
        rgc.projType = c.projection;
        il.setCamera(c.withView ? &rgc : nullptr);
        il.rayOrigin = c.origin;
        il.rayDirection = c.dir;
        TrnVolume::Vector fp[4] = {mark, mark, mark, mark};
        // Entries 0 and 1 are the pixel's sides at the ray's origin, 2 and 3 their growth per unit
        // along the ray. In perspective the origin is 10 away, giving 10 x 0.01 = 0.1, and each
        // unit forward adds 0.01. A ray across the view keeps its depth, so its growth is zero, as
        // it is for a parallel camera.
        il.pixelFootprint(fp);
        for (int i = 0; i < 4; ++i) {
            expectNear3(fp[i], c.fp[i], "footprint");
        }
        if (c.written) {
            expectNear3(il.camera.position, {0, 0, 10}, "position");
            // The matrix has (0, 0, 1) as its third axis; the record stores it negated, so that it
            // points the way the camera looks.
            expectNear3(il.camera.axis[2], {0, 0, -1}, "the view direction");
            EXPECT_EQ(il.camera.orthographic, c.projection == 1);
        }
    }
}

} // namespace
