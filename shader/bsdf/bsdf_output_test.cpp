// The shared output operations against values worked by hand: the camera-space normal in a
// skewed basis and its guard, the normal channel's condition and floats, and a traced result
// with its channels.
#include "shader/bsdf/bsdf_output.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KUtils;

// A store over channels 131 (six floats) and 114 .. 116 (three each).
struct Store {
    RecordingChannelType six{6, 0.0f, 0.0f}, three{3, 0.0f, 0.0f};
    RenderChannelLayoutOwner owner{{{131, &six, 24, "normal"},
                                    {114, &three, 12, "reflect"},
                                    {115, &three, 12, "filter"},
                                    {116, &three, 12, "raw"}}};
    std::unique_ptr<unsigned char[]> block = owner.newValueBlock();
    RayChannelData data{};
    Store() {
        data.layout = owner.layout();
        data.values = block.get();
        data.reset(0);
    }
    const float* at(int channel) { return static_cast<const float*>(data.getChannelPtr(channel)); }
};

TEST(BSDFOutput, CameraSpaceNormalByCramersRule) {
    KovaContext ctx;
    // A skewed basis: A = (1, 1, 0) / sqrt 2, B = (0, 1, 0), D = (0, 0, 1); -n = (1, 0, 0) is
    // sqrt 2 A - B, so the answer is (sqrt 2, -1, 0) / sqrt 3.
    ctx.dPdx = {2, 1, 0};
    ctx.dDdx = {0, 1, 0};
    ctx.dPdy = {0, 0.5f, 0};
    ctx.dDdy = {0, 0.5f, 0};
    ctx.rayDir = {0, 0, 1};
    Vector c = cameraSpaceNormal(ctx, {-1, 0, 0});
    EXPECT_NEAR(c.x, std::sqrt(2.0f / 3.0f), 1e-6f);
    EXPECT_NEAR(c.y, -1.0f / std::sqrt(3.0f), 1e-6f);
    EXPECT_NEAR(c.z, 0.0f, 1e-6f);
    // An orthonormal basis gives -n's own coordinates.
    ctx.dPdx = {1, 0, 0};
    ctx.dDdx = {};
    ctx.dPdy = {0, 1, 0};
    ctx.dDdy = {};
    c = cameraSpaceNormal(ctx, {0.6f, 0, -0.8f});
    EXPECT_NEAR(c.x, -0.6f, 1e-6f);
    EXPECT_NEAR(c.y, 0.0f, 1e-6f);
    EXPECT_NEAR(c.z, 0.8f, 1e-6f);
    // No footprint: the zero vectors stay as they are, nothing is divided by zero.
    ctx.dPdx = ctx.dPdy = {};
    c = cameraSpaceNormal(ctx, {0, 0, 1});
    EXPECT_EQ(c.x, 0.0f);
    EXPECT_EQ(c.y, 0.0f);
    EXPECT_EQ(c.z, 0.0f);
}

TEST(BSDFOutput, NormalChannelOnlyWithChannelDataAndFlagTwo) {
    TraceScene scene;
    KovaRenderer renderer(scene);
    KovaContext ctx(nullptr, &renderer);
    ctx.dPdx = {1, 0, 0};
    ctx.dPdy = {0, 1, 0};
    ctx.rayDir = {0, 0, 1};
    Store store;
    const Vector n{0, 0, -1};
    struct Case {
        bool data;
        uint32_t flags;
        bool written;
    };
    for (const Case& c : {Case{true, 0, false}, Case{false, kChannelFlagNormal, false},
                          Case{true, 0x4, false}, Case{true, kChannelFlagNormal | 0x4, true}}) {
        store.data.reset(0);
        renderer.channelFlags = c.flags;
        ctx.channelData = c.data ? &store.data : nullptr;
        writeNormalChannel(ctx, n, 0.5f);
        const float* v = store.at(131);
        ASSERT_NE(v, nullptr);
        // c = -n's coordinates, (0, 0, 1); the six floats are 0.5 c then 0.5 n.
        const float expected[6] = {0, 0, 0.5f, 0, 0, -0.5f};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(v[i], c.written ? expected[i] : 0.0f) << i << " flags " << c.flags;
        }
    }
}

class Traced final : public BRDFSampler {
public:
    Color getTransparency(const KovaContext&) override { return {0.25f, 0.5f, 1.5f}; }
    Color getCoverage(const KovaContext&, const Color& alpha) override {
        seenAlpha = alpha;
        return {0.1f, 0.2f, 0.3f};
    }
    const uint32_t* getChannelInfo(const KovaContext&) override { return table; }
    const uint32_t* table = nullptr;
    Color seenAlpha;
};

TEST(BSDFOutput, TracedResultAndItsChannels) {
    KovaContext ctx;
    Store store;
    ctx.channelData = &store.data;
    Traced bsdf;
    const Color a{0.5f, 1, 2}, b{2, 3, 0.5f};
    writeTracedResult(ctx, bsdf, a, b);
    EXPECT_EQ(ctx.resultColor, (Color{1, 3, 1}));
    EXPECT_EQ(ctx.resultTransparency, (Color{0.25f, 0.5f, 1.5f}));
    EXPECT_EQ(bsdf.seenAlpha, (Color{0.75f, 0.5f, 0}));
    EXPECT_EQ(ctx.resultOpacity, (Color{0.1f, 0.2f, 0.3f}));
    EXPECT_FLOAT_EQ(ctx.resultAlphaTransparency, 0.75f);
    EXPECT_EQ(store.at(114)[0], 0.0f) << "no table, no channels";
    const uint32_t reflect[3] = {114, kNoChannel, 116};
    bsdf.table = reflect;
    writeTracedResult(ctx, bsdf, a, b);
    EXPECT_EQ(store.at(114)[1], 3.0f); // resultColor
    EXPECT_EQ(store.at(115)[0], 0.0f); // none named
    EXPECT_EQ(store.at(116)[2], 2.0f); // a
    bsdf.table = RenderChannelsInfo::reflectChannels;
    writeTracedResult(ctx, bsdf, a, b);
    EXPECT_EQ(store.at(115)[0], 2.0f); // b
    // Without channel data the result is written and no channel.
    store.data.reset(0);
    ctx.channelData = nullptr;
    writeTracedResult(ctx, bsdf, a, b);
    EXPECT_EQ(ctx.resultColor, (Color{1, 3, 1}));
    EXPECT_EQ(store.at(114)[1], 0.0f);
}

} // namespace
