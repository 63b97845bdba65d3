/*
 * Checks the coordinate override by letting a probe texture record what it can see while it is
 * evaluated. The fixture sets up a thread, a context and shade data whose surface has its own UVW,
 * so any answer from the wrong source shows up in the recorded points. After an evaluation the
 * tests look at the context again, since its shade data and stamp must be back at the fixture's
 * values, also after a throw or a nested call. The remaining tests use the override and
 * readBumpBasis directly for derivatives, bases and logging.
 */
#include "shader/osl/engine/texture_override.h"

#include "platform/kova/render/thread_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace KovaOSL {
namespace {

using namespace KUtils;

// The surface being shaded: UVW (0.9, 0.1, 0) on every channel, unit bases (or a NaN first
// basis), object id 77.
class Surface final : public MappedSurface {
public:
    explicit Surface(PluginBase* owner) : owner(owner) {}
    PluginBase* getPlugin() const override { return owner; }
    bool getUVWBlock(const KovaContext&, int, UVWBlock& out, int) override {
        out.basis[0] =
            nanBasis ? Vector(std::numeric_limits<float>::quiet_NaN(), 0, 0) : Vector(1, 0, 0);
        out.basis[1] = Vector(0, 1, 0);
        out.basis[2] = Vector(0, 0, 1);
        out.point = Vector(0.9f, 0.1f, 0.0f);
        return true;
    }
    Vector getUVW(const KovaContext&, int) override { return Vector(0.9f, 0.1f, 0.0f); }
    int mappedQuery0(const KovaContext&) override { return 5; }
    PluginBase* owner;
    bool nanBasis = false;
};

// Shade data with a switch for its surface: with withSurface false it answers null for the mapped
// surface, which leaves an override's previousSurface null.
class TestShadeData final : public ShadeDataBase {
public:
    explicit TestShadeData(bool withSurface) : surface(this), withSurface(withSurface) {}
    PluginInterface* getInterface(int64_t id) override {
        if (id == kMappedSurfaceId)
            return withSurface ? &surface : nullptr;
        return ShadeDataBase::getInterface(id);
    }
    Vector getUVW(const KovaContext&, int) override { return Vector(0.9f, 0.1f, 0.0f); }
    Surface surface;
    bool withSurface;

protected:
    // 77 differs from both the probe's initial 0 and the -1 it records when the query fails.
    int defaultObjectId(const KovaContext&) override { return 77; }
};

// Reads what a texture sees: the point of every channel through the mapped surface and the
// shade data, the object id by the default shade data's id, and the context's stamp.
class ProbeTexture : public TextureInterface {
public:
    PluginBase* getPlugin() const override { return nullptr; }
    AColor getTexColor(const KovaContext* ctx) override {
        stamps.push_back(ctx->raySerial);
        ShadeData* sd = ctx->shadeData;
        // Used below without a null check, so the probe has to run under an override or over shade
        // data that has a surface.
        auto* mapped = dynamic_cast<MappedSurface*>(sd->getInterface(kMappedSurfaceId));
        // Four channels asked in three ways give the 12 points the first test counts.
        for (int channel = 0; channel < 4; ++channel) {
            UVWBlock b;
            mapped->getUVWBlock(*ctx, channel, b, 0);
            points.push_back(mapped->getUVW(*ctx, channel));
            points.push_back(b.point);
            points.push_back(sd->getUVW(*ctx, channel));
        }
        auto* d = dynamic_cast<DefaultKovaShadeData*>(sd->getInterface(kDefaultShadeDataId));
        objectId = d ? d->getObjectId(*ctx) : -1;
        query0 = mapped->mappedQuery0(*ctx);
        // Runs while the outer override is still installed, so the two nest. The cast is needed
        // because a texture gets a const context, but an override has to write to it.
        if (inner)
            evaluateTextureAt(innerColour, const_cast<KovaContext&>(*ctx), inner, 0.5f, 0.5f, 0);
        if (innerSeesOuter)
            *innerSeesOuter = sd;
        // Thrown after the recording and with the override still in place, so only unwinding can
        // restore the context.
        if (fail)
            throw std::runtime_error("texture failed");
        const Vector p = mapped->getUVW(*ctx, 0);
        AColor c;
        c.r = p.x, c.g = p.y, c.b = p.z, c.a = 1;
        return c;
    }
    std::vector<uint32_t> stamps;
    std::vector<Vector> points;
    int objectId = 0;
    int query0 = 0;
    TextureInterface* inner = nullptr;
    AColor innerColour;
    ShadeData** innerSeesOuter = nullptr;
    bool fail = false;
};

// thread is declared before ctx, which takes its address. The stamp 1234 is even and so cannot be
// mistaken for one of the odd serials an override sets.
struct Fixture {
    KovaThreadData thread{0, 0};
    KovaContext ctx{&thread, nullptr};
    TestShadeData shadeData{true};
    Fixture() {
        ctx.shadeData = &shadeData;
        ctx.raySerial = 1234;
    }
};

TEST(TextureOverride, CoordinatesThroughEveryChannelAndTheRealShadeDataBehind) {
    Fixture f;
    ProbeTexture tex;
    AColor out;
    // 0.25 and 0.75 are exact as floats and differ from the surface's 0.9 and 0.1, so the points
    // can be compared with == and a leak of the real UVW would be seen.
    evaluateTextureAt(out, f.ctx, &tex, 0.25f, 0.75f, 0.0f);
    EXPECT_EQ(out.r, 0.25f);
    EXPECT_EQ(out.g, 0.75f);
    ASSERT_EQ(tex.points.size(), 12u);
    for (const Vector& p : tex.points) {
        EXPECT_EQ(p.x, 0.25f);
        EXPECT_EQ(p.y, 0.75f);
        EXPECT_EQ(p.z, 0.0f);
    }
    EXPECT_EQ(tex.objectId, 77); // 0xFFFF0002 still the surface's
    EXPECT_EQ(tex.query0, 5);    // passed on to the surface
    EXPECT_EQ(f.ctx.shadeData, &f.shadeData);
    EXPECT_EQ(f.ctx.raySerial, 1234u);
}

TEST(TextureOverride, StampsAreTheThreadsOddSerials) {
    Fixture f;
    ProbeTexture tex;
    AColor out;
    // Takes one serial itself to learn where the thread's sequence stands. Each evaluation then
    // uses exactly one more: if this were 3, the stamps would be 5 and 7.
    const uint32_t next = f.thread.nextCallerRaySerial(); // 2n + 1
    evaluateTextureAt(out, f.ctx, &tex, 0, 0, 0);
    evaluateTextureAt(out, f.ctx, &tex, 0, 0, 0);
    ASSERT_EQ(tex.stamps.size(), 2u);
    EXPECT_EQ(tex.stamps[0], next + 2);
    EXPECT_EQ(tex.stamps[1], next + 4);
    EXPECT_EQ(tex.stamps[0] % 2, 1u);
    EXPECT_EQ(f.ctx.raySerial, 1234u);
}

TEST(TextureOverride, RestoresOnAThrowAndNests) {
    Fixture f;
    ProbeTexture tex;
    tex.fail = true;
    AColor out;
    EXPECT_THROW(evaluateTextureAt(out, f.ctx, &tex, 0.1f, 0.2f, 0), std::runtime_error);
    EXPECT_EQ(f.ctx.shadeData, &f.shadeData);
    EXPECT_EQ(f.ctx.raySerial, 1234u);

    ProbeTexture outer, inner;
    ShadeData* seenByInner = nullptr;
    // The outer probe is evaluated at (0.1, 0.2, 0) and from within evaluates the inner one at
    // (0.5, 0.5, 0).
    outer.inner = &inner;
    inner.innerSeesOuter = &seenByInner;
    evaluateTextureAt(out, f.ctx, &outer, 0.1f, 0.2f, 0);
    EXPECT_EQ(inner.points[0].x, 0.5f);
    EXPECT_EQ(outer.points[0].x, 0.1f);
    EXPECT_NE(seenByInner, &f.shadeData); // the inner override's previous is the outer one
    // The id query passes through both overrides before it reaches the fixture's shade data.
    EXPECT_EQ(inner.objectId, 77);
    EXPECT_EQ(f.ctx.shadeData, &f.shadeData);
    EXPECT_EQ(f.ctx.raySerial, 1234u);
}

TEST(TextureOverride, NullTextureLeavesTheContextAlone) {
    Fixture f;
    AColor out;
    // A value that must be overwritten, so that leaving out untouched for a null texture would
    // fail.
    out.r = 5;
    evaluateTextureAt(out, f.ctx, nullptr, 0.5f, 0.5f, 0);
    EXPECT_EQ(out.r, 0.0f);
    EXPECT_EQ(out.a, 1.0f);
    EXPECT_EQ(f.ctx.raySerial, 1234u);
    EXPECT_EQ(f.ctx.shadeData, &f.shadeData);
}

TEST(TextureOverride, DerivativesBasesAndTheBumpNormal) {
    Fixture f;
    // With the surface's unit bases the derivatives come out equal to these vectors, which makes
    // the expected numbers readable directly.
    f.ctx.dPdx = Vector(1, 2, 3);
    f.ctx.dPdy = Vector(0, -1, 0);
    {
        // The block ends this override before the context gets other shade data below; ending
        // later, it would put the old pointer back over the new one.
        TextureCoordinatesOverrideRAII o(f.ctx, 0.3f, 0.4f, 0.5f);
        Vector d[2];
        o.getUVWDerivs(f.ctx, 1, d, 0);
        EXPECT_EQ(d[0].x, 1.0f);
        EXPECT_EQ(d[0].y, 2.0f);
        EXPECT_EQ(d[0].z, 3.0f);
        EXPECT_EQ(d[1].y, -1.0f);
        EXPECT_EQ(o.getBumpNormal(f.ctx, 0).z, 1.0f);
        f.ctx.backSide = true;
        EXPECT_EQ(o.getBumpNormal(f.ctx, 0).z, -1.0f);
        f.ctx.backSide = false;
    }
    TestShadeData bare(false); // no mapped surface behind
    f.ctx.shadeData = &bare;
    {
        // With nothing behind it the override still answers its own coordinates, but the
        // derivatives are zero whatever dPdx and dPdy hold, and the queries give -1.
        TextureCoordinatesOverrideRAII o(f.ctx, 0.3f, 0.4f, 0.5f);
        EXPECT_EQ(o.previousSurface, nullptr);
        Vector d[2];
        o.getUVWDerivs(f.ctx, 0, d, 0);
        EXPECT_EQ(d[0].x, 0.0f);
        EXPECT_EQ(d[0].z, 0.0f);
        EXPECT_EQ(d[1].y, 0.0f);
        EXPECT_EQ(o.mappedQuery0(f.ctx), -1);
        EXPECT_EQ(o.mappedQuery1(f.ctx), -1);
        EXPECT_EQ(o.getUVW(f.ctx, 3).y, 0.4f);
    }
}

TEST(TextureOverride, ANonFiniteBumpBasisGivesZerosAndOneLogLine) {
    Fixture f;
    f.shadeData.surface.nanBasis = true;
    // Static because the log is a plain function pointer: the lambda may not capture, yet can
    // reach a static. It outlives the test, hence the clear for repeated runs.
    static std::vector<std::string> lines;
    lines.clear();
    setCoreLog(
        [](int level, int code, const char* text, void*) {
            EXPECT_EQ(level, 4);
            EXPECT_EQ(code, 10000);
            lines.push_back(text);
        },
        nullptr);
    Vector out[3];
    readBumpBasis(f.ctx, f.shadeData.surface, 0, out, 0);
    // The same bad basis a second time: each call logs its own line, with no suppression of
    // repeats.
    readBumpBasis(f.ctx, f.shadeData.surface, 0, out, 0);
    // Reset before the first ASSERT, which could leave the test early and keep this handler
    // installed for later ones.
    setCoreLog(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Invalid bump basis (XYZ nan, 0, 0).\n");
    for (const Vector& v : out) {
        EXPECT_EQ(v.x, 0.0f);
        EXPECT_EQ(v.y, 0.0f);
        EXPECT_EQ(v.z, 0.0f);
    }
}

} // namespace
} // namespace KovaOSL
