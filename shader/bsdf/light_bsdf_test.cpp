// The light BSDF's sides, visibility and transparency, and addEmission's filing: the index table
// over ray flags and kinds with and without channel data, the accumulation rule, and the
// light-path automaton over a small table of states.
#include "shader/bsdf/light_bsdf.h"

#include "shader/bsdf/closure_list.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_data.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace KUtils;

struct Fixture {
    TraceScene scene;
    KovaRenderer renderer{scene};
    KovaThreadData td{0, 0};
    KovaContext* ctx = nullptr;
    Fixture() {
        scene.commit();
        ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->shadingNormal = ctx->baseNormal = ctx->geomNormal = Vector(0, 0, 1);
        ctx->rayDir = Vector(0, 0, -1);
        ctx->rayFlags = kRayCamera;
        ctx->lightAllocator = &td.lighting;
        ctx->enabledChannelMask = ~uint64_t(0);
        for (int i = 0; i < 8; ++i) {
            renderer.settings.emissionIndex[i] = 10 + i;
        }
    }
    ~Fixture() { td.releaseContext(ctx); }
    Color at(int i) const {
        if (!(ctx->writtenChannelMask & (uint64_t(1) << i))) {
            return Color{-99, -99, -99};
        }
        const float* v = ctx->lightingResults + 4 * i;
        return {v[0], v[1], v[2]};
    }
    void resetResults() {
        ctx->writtenChannelMask = 0;
        ctx->emissionChannelMask = 0;
    }
};

TEST(LightBSDF, SidesVisibilityAndTransparency) {
    Fixture f;
    LightBSDF l;
    const Color two{2, 2, 2};
    // One-sided, front.
    l.init(*f.ctx, two, {}, 0, 0, 1);
    EXPECT_EQ(l.getBRDF(0), &l);
    EXPECT_EQ(l.getBRDF(1), nullptr);
    EXPECT_EQ(l.getSelfIllumination(*f.ctx), two);
    EXPECT_EQ(l.getBRDFFlags(*f.ctx), 1);
    // One-sided, seen from the back: side 0 still answers, no self-illumination, black unless
    // it emits on the back.
    f.ctx->backSide = true;
    for (int emitBack : {0, 1}) {
        l.init(*f.ctx, two, {}, 0, emitBack, 1);
        EXPECT_EQ(l.getBRDF(0), &l);
        EXPECT_EQ(l.getSelfIllumination(*f.ctx), Color());
        l.traceForward(*f.ctx, true);
        EXPECT_EQ(f.ctx->resultColor, emitBack ? two : Color()) << emitBack;
        EXPECT_EQ(f.ctx->resultOpacity, (Color{1, 1, 1}));
    }
    // Double-sided set up on the back: side 1 only; a flipped exit counts the other way.
    l.init(*f.ctx, two, {}, 1, 0, 1);
    EXPECT_EQ(l.getBRDF(0), nullptr);
    EXPECT_EQ(l.getBRDF(1), &l);
    EXPECT_EQ(l.getSelfIllumination(*f.ctx), two);
    f.ctx->normalFlipped = 1;
    l.init(*f.ctx, two, {}, 1, 0, 1);
    EXPECT_EQ(l.getBRDF(0), &l);
    EXPECT_EQ(l.getBRDF(1), nullptr);
    f.ctx->normalFlipped = 0;
    f.ctx->backSide = false;
    // Rays flagged 0x10 see it only when visible to them.
    f.ctx->rayFlags = kRayGI;
    l.init(*f.ctx, two, {}, 1, 0, 0);
    EXPECT_EQ(l.color, Color());
    l.init(*f.ctx, two, {}, 1, 0, 1);
    EXPECT_EQ(l.color, two);
    f.ctx->rayFlags = kRayReflect;
    l.init(*f.ctx, two, {}, 1, 0, 0);
    EXPECT_EQ(l.color, two);
    // The settings' emission switch.
    f.renderer.settings.emission.suppressEmission = 1;
    l.init(*f.ctx, two, {}, 1, 0, 1);
    EXPECT_EQ(l.color, Color());
    f.renderer.settings.emission.suppressEmission = 0;
    // Transparency unclamped; rays flagged bit 24 see the light opaque.
    l.init(*f.ctx, two, {0.5f, 1.5f, 0}, 1, 0, 1);
    EXPECT_EQ(l.getTransparency(*f.ctx), (Color{0.5f, 1.5f, 0}));
    Color light{1, 1, 1}, unscaled{1, 1, 1};
    EXPECT_EQ(l.eval(*f.ctx, {0, 0, 1}, light, unscaled, 1, 3), Color());
    EXPECT_EQ(light, (Color{0.5f, 1.5f, 0}));
    f.ctx->rayFlags = kRay0x1000000;
    EXPECT_EQ(l.getTransparency(*f.ctx), Color());
    EXPECT_EQ(l.getNewContext(*f.ctx, *std::make_unique<int>(0), 0), nullptr);
}

TEST(LightBSDF, EmissionIndexTable) {
    Fixture f;
    const Color e{1, 2, 3}, b{0.1f, 0.2f, 0.3f}, c{4, 5, 6};
    struct Case {
        const char* what;
        uint64_t flags;
        int kind;
        std::vector<std::pair<int, Color>> filed; // emission index -> colour
        uint64_t emissionMask;                    // bits of lighting-results indices
    };
    const auto bit = [](int i) { return uint64_t(1) << (10 + i); };
    const std::vector<Case> cases = {
        {"camera ray, light", kRayCamera, 2, {{2, b}, {3, c}, {7, e}}, 0},
        {"camera ray, other emitter", kRayCamera, 3, {{2, b}, {3, c}, {6, e}}, 0},
        {"camera ray, kind 1", kRayCamera, 1, {{2, b}, {3, c}}, 0},
        {"reflected ray",
         kRayReflect,
         2,
         {{5, e}, {1, e}, {4, e}, {7, e}},
         bit(5) | bit(1) | bit(4)},
        {"GI ray", kRayGI, 3, {{5, e}, {1, e}, {4, e}, {6, e}}, bit(5) | bit(1) | bit(4)},
        {"bit 35", 0x800000000ull, 2, {{5, e}, {1, e}, {4, e}, {7, e}}, bit(5) | bit(1) | bit(4)},
        {"bit 18", 0x40000, 2, {{0, e}, {5, e}, {1, e}, {4, e}, {7, e}}, bit(5) | bit(1) | bit(4)},
    };
    for (const Case& k : cases) {
        f.resetResults();
        f.ctx->rayFlags = k.flags;
        addEmission(*f.ctx, k.kind, e, b, c);
        uint64_t want = 0;
        for (auto [index, colour] : k.filed) {
            want |= bit(index);
            EXPECT_EQ(f.at(10 + index), colour) << k.what << " index " << index;
        }
        EXPECT_EQ(f.ctx->writtenChannelMask, want) << k.what;
        EXPECT_EQ(f.ctx->emissionChannelMask, k.emissionMask) << k.what;
    }
    // A sum of exactly 0 files nothing; a negative colour that does not sum to 0 is filed.
    f.resetResults();
    f.ctx->rayFlags = kRayReflect;
    addEmission(*f.ctx, 2, {1, -1, 0}, b, c);
    EXPECT_EQ(f.ctx->writtenChannelMask, 0u);
    addEmission(*f.ctx, 2, {-1, 2, 0}, b, c);
    EXPECT_EQ(f.at(15), (Color{-1, 2, 0}));
    // Accumulation: added into a written entry, times lightSelectMult; disabled, negative and
    // out-of-range indices are skipped.
    f.ctx->lightSelectMult = {2, 2, 2};
    addEmission(*f.ctx, 2, {1, 1, 1}, b, c);
    EXPECT_EQ(f.at(15), (Color{1, 4, 2}));
    f.resetResults();
    f.renderer.settings.emissionIndex[5] = -1;
    f.renderer.settings.emissionIndex[1] = 64;
    f.ctx->enabledChannelMask = ~(uint64_t(1) << 14);
    f.ctx->lightSelectMult = {1, 1, 1};
    addEmission(*f.ctx, 2, e, b, c);
    EXPECT_EQ(f.ctx->writtenChannelMask, bit(7)) << "only the light's own index";
    EXPECT_EQ(f.ctx->emissionChannelMask, uint64_t(1) | bit(4)) << "64 mod 64 and 14";
}

TEST(LightBSDF, EmissionWithChannelData) {
    Fixture f;
    RecordingChannelType three{3, 0.0f, 0.0f};
    RenderChannelLayoutOwner owner{{{107, &three, 12, "b"},
                                    {106, &three, 12, "c"},
                                    {133, &three, 12, "e1"},
                                    {108, &three, 12, "e2"},
                                    {102, &three, 12, "e3"},
                                    {104, &three, 12, "emitted"},
                                    {300, &three, 12, "light select"}}};
    auto block = owner.newValueBlock();
    RayChannelData store{};
    store.layout = owner.layout();
    store.values = block.get();
    store.reset(0);
    f.ctx->channelData = &store;
    const auto slot = [&](int s) {
        float v[3] = {-9, -9, -9};
        store.copyChannelValue(s, v);
        return Color{v[0], v[1], v[2]};
    };
    const Color e{1, 2, 3}, b{0.1f, 0.2f, 0.3f}, c{4, 5, 6};
    f.renderer.settings.emissionIndex[7] = 6; // the light-select entry 6: layout slot 6
    addEmission(*f.ctx, 2, e, b, c);
    EXPECT_EQ(slot(0), b);
    EXPECT_EQ(slot(1), c);
    EXPECT_EQ(slot(2), Color());
    EXPECT_EQ(slot(6), e);
    EXPECT_EQ(f.ctx->writtenChannelMask, 0u) << "channels in place of the lighting results";
    f.ctx->rayFlags = kRayReflect;
    addEmission(*f.ctx, 2, {7, 8, 9}, b, c);
    EXPECT_EQ(slot(2), (Color{7, 8, 9}));
    EXPECT_EQ(slot(3), (Color{7, 8, 9}));
    EXPECT_EQ(slot(4), (Color{7, 8, 9}));
    EXPECT_EQ(f.ctx->emissionChannelMask, 0u);
    // traceForward: the emitted colour to channel 104.
    LightBSDF l;
    l.init(*f.ctx, {2, 2, 2}, {}, 1, 0, 1);
    l.traceForward(*f.ctx, true);
    EXPECT_EQ(slot(5), (Color{2, 2, 2}));
    f.ctx->channelData = nullptr;
}

struct SelectLight final : PluginBase {
    struct Data final : DefaultKovaShadeData {
        PluginBase* getPlugin() const override { return nullptr; }
        int getObjectId(const KovaContext&) override { return 0; }
        int getRenderId(const KovaContext&) override { return 0; }
        int getLightSelectIndex(const KovaContext&) override {
            ++asked;
            return select;
        }
        int select = 0;
        int asked = 0;
    } data;
    PluginInterface* getInterface(int64_t id) override {
        return id == kDefaultShadeDataId ? &data : nullptr;
    }
};

TEST(LightBSDF, LightPathAutomaton) {
    Fixture f;
    f.ctx->rayFlags = kRayReflect;
    for (int i : {1, 4, 5, 6, 7}) {
        f.renderer.settings.emissionIndex[i] = -1;
    }
    const uint64_t lightLabel = 0x1000000000000000ull | (1ull << 11);
    const uint64_t otherLabel = 0x1000000000000000ull | (1ull << 12);
    const uint64_t select3 = 0x2000000000000000ull | (1ull << 3);
    LightPathState accept{1, {}}, reject{0, {}};
    // From start: the other emitter's label to reject; a light label to accept; the light-select
    // label of index 3 onward to accept; the third label to a null state.
    LightPathState afterLight{1, {{select3, &accept}, {0x3000000000000001ull, nullptr}}};
    LightPathState start{0, {{otherLabel, &reject}, {lightLabel, &afterLight}}};
    std::vector<LightPathElement>& table = f.renderer.settings.lightPaths;
    table = {
        {1, false, false, 40, 0, &start}, // light label alone: afterLight, accepting
        {1, true, false, 41, 0, &start},  // then the light-select label 3: accept
        {1, false, true, 42, 0, &start},  // then the third label: null next state
        {0, false, false, 43, 0, &start}, // no channel in common: skipped
        {1, true, false, 70, 0, &start},  // accepting past 63: not filed
    };
    const LightPathState* states[5] = {&start, &start, &start, &start, &start};
    f.ctx->lightPathStates = states;
    f.ctx->enabledChannelMask = ~uint64_t(0) & ~(uint64_t(1) << 63);
    SelectLight hit;
    hit.data.select = 3;
    f.ctx->hitLight = &hit;
    const Color e{1, 1, 1};
    addEmission(*f.ctx, 2, e, {}, {});
    EXPECT_EQ(f.at(40), e);
    EXPECT_EQ(f.at(41), e);
    EXPECT_EQ(f.ctx->writtenChannelMask, (uint64_t(1) << 40) | (uint64_t(1) << 41));
    EXPECT_EQ(hit.data.asked, 1) << "asked once per call";
    // Another select index: element 1 finds no transition for its label.
    f.resetResults();
    hit.data.select = 5;
    addEmission(*f.ctx, 2, e, {}, {});
    EXPECT_EQ(f.ctx->writtenChannelMask, uint64_t(1) << 40);
    // Without a hit light the select index is 0: no transition either.
    f.resetResults();
    f.ctx->hitLight = nullptr;
    addEmission(*f.ctx, 2, e, {}, {});
    EXPECT_EQ(f.ctx->writtenChannelMask, uint64_t(1) << 40);
    // Kind 3 takes the other emitter's label (rejecting state) and select index 0.
    f.resetResults();
    addEmission(*f.ctx, 3, e, {}, {});
    EXPECT_EQ(f.ctx->writtenChannelMask, 0u);
    // Kind 1 follows no light paths; nor does a context without states.
    addEmission(*f.ctx, 1, e, {}, {});
    f.ctx->lightPathStates = nullptr;
    addEmission(*f.ctx, 2, e, {}, {});
    EXPECT_EQ(f.ctx->writtenChannelMask, 0u);
}

TEST(LightBSDF, AdderAndListTypes) {
    Fixture f;
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    GLSLBSDFList* list = pools.newList(*f.ctx);
    ASSERT_NE(list, nullptr);
    ClosureArgs args(*f.ctx, list, {3, 3, 3});
    args.doubleSided = 0;
    f.ctx->backSide = true;
    ASSERT_TRUE(pools.addLight(args, 1, 1, {1, 1, 1}));
    ASSERT_EQ(list->entryCount, 1);
    EXPECT_EQ(list->entries[0].type, 7);
    auto* l = static_cast<LightBSDF*>(list->entries[0].bsdf);
    EXPECT_EQ(l->lightFlags, LightBSDF::kSetUpOnBack | LightBSDF::kEmitBack);
    EXPECT_EQ(l->color, (Color{3, 3, 3}));
    pools.giveBack(list, 0);
    EXPECT_EQ(pools.light.records()[0].handedOut, 0);
}

} // namespace
