// The hair BSDF against values worked from its set-up rules and against its own lobes'
// integrals: the tangent cut, black lobes, the depth factor, the GI simplification, the energy
// cap, the sides' transparencies, the spawn mode, the shadow-ray set-up, finite answers for
// degenerate frames, and a furnace per lobe (the mean draw weight against (1 / pi) x the
// integral of eval over the sphere).
#include "shader/bsdf/hair_bsdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"
#include "shader/bsdf/closure_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;

// There is no check for a zero length, so a zero vector comes out as NaN; the degenerate cases
// below hand their raw tangents to hair() instead.
Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

bool finite(const Color& c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

// One render thread, a renderer with default settings, a hit at the origin with normal (0, 0, 1)
// seen by a camera ray.
class HairFixture : public ::testing::Test {
protected:
    // The context must be acquired before look(), which writes through ctx_. The tables are built
    // once per process and shared, so normalisation cells filled by one test are already warm for
    // the next.
    HairFixture() {
        scene_.commit();
        ctx_ = thread_.acquireContext(false);
        look(unit({0.3f, 0.6f, -0.7f}));
        tables_ = processHairTables();
    }
    ~HairFixture() override {
        thread_.releaseContext(ctx_);
        thread_.releaseOutstanding();
    }
    // view is the direction of travel, not the direction back to the camera: the ray starts one
    // view vector before the origin and runs into it. The default view has z = -0.7 before scaling
    // and so comes down on the normal (0, 0, 1).
    void look(const Vector& view) {
        KovaContext& c = *ctx_;
        c.init(&thread_, &renderer_);
        c.rayFlags = kRayCamera;
        c.hasHit = true;
        c.geomNormal = c.baseNormal = c.shadingNormal = Vector(0, 0, 1);
        c.setRay(Vector() - view, view, 0.0f, 1e18f);
        c.hasHit = true;
    }
    HairLobeRecord lobes(Color d, Color p, Color s, Color t) const {
        HairLobeRecord r;
        r.primaryColor = p;
        r.secondaryColor = s;
        r.transmissionColor = t;
        // Four different values, so a width taken from the wrong slot shows up. With depth factor
        // 1 they give widths 1 - g of 0.3, 0.5, 0.4 and 0.6.
        r.glossiness[0] = 0.7f;
        r.glossiness[1] = 0.5f;
        r.glossiness[2] = 0.6f;
        r.glossiness[3] = 0.4f;
        r.primaryTable = tables_.primary;
        r.transmissionTable = tables_.transmission;
        r.diffuseTable = tables_.diffuse;
        diffuse_ = d;
        return r;
    }
    HairRecord hair(Vector tangent = {1, 0, 0}) const { return {diffuse_, Color(), tangent}; }
    // Evaluates under white light and drops the two light outputs. The huge light density keeps a
    // multiple importance weight for the light sample at practically 1, so the result can be
    // compared with the bare lobe values.
    Color evalOf(HairBSDF& h, const Vector& l, int flags = 3) {
        Color light{1, 1, 1}, unscaled{1, 1, 1};
        return h.eval(*ctx_, l, light, unscaled, 1e18f, flags);
    }

    TraceScene scene_;
    KovaRenderer renderer_{scene_};
    KovaThreadData thread_{0, 0};
    KovaContext* ctx_ = nullptr;
    HairTablePointers tables_;
    // The diffuse colour belongs to HairRecord, not to HairLobeRecord, so lobes() keeps it here
    // for hair() to put into its record. It is mutable because lobes() is const.
    mutable Color diffuse_;
};

TEST_F(HairFixture, LightAlongTheFibreGivesOnlyTheDiffuseRemainder) {
    HairBSDF h;
    const Color c{0.2f, 0.2f, 0.2f};
    h.init(*ctx_, hair(unit({1, 0, 1})), lobes(c, c, c, c));
    h.getBRDF(0);
    const Vector t = unit({1, 0, 1});
    // L at 1e-3 rad from the tangent, above the shading normal.
    const Vector l = unit(t + unit({-1, 0, 1}) * 1e-3f);
    // cos(1e-3) is about 0.9999995, just beyond the 0.999999 cut of the table lobes, so this
    // direction tests the branch in which the lobes around the tangent drop out.
    const float lt = dot(l, h.tangent);
    ASSERT_GT(lt, 0.999999f);
    const Color e = evalOf(h, l);
    // The sine is recomputed from lt in float on purpose. Near 1 the difference 1 - lt * lt is
    // about 1e-6 with rounding steps near 6e-8, so the exact sine 1e-3 could miss by several per
    // cent.
    EXPECT_FLOAT_EQ(e.r, h.diffuseColor.r * (std::sqrt(1 - lt * lt) / float(kPi)));
    EXPECT_GT(e.r, 0.0f);
    const Color along = evalOf(h, t);
    EXPECT_EQ(along.r, 0.0f);
    EXPECT_EQ(along.g, 0.0f);
    // Away from the tangent the specular lobes add to the diffuse one.
    const Vector l2 = unit({0.2f, -0.5f, 0.6f});
    EXPECT_GT(evalOf(h, l2).r, h.diffuseColor.r * std::sqrt(1 - dot(l2, t) * dot(l2, t)) / kPi);
}

TEST_F(HairFixture, BlackLobesDrawNothing) {
    HairBSDF h;
    h.init(*ctx_, hair(), lobes({}, {}, {}, {}));
    // With no energy in any lobe the probabilities have to be plain zeros, not the NaN of 0 / 0. A
    // context is still handed out below, so it is the draw itself that must refuse by returning
    // weight 0.
    EXPECT_EQ(h.diffuseProb + h.primaryProb + h.secondaryProb + h.transmissionProb, 0.0f);
    h.getBRDF(0);
    int id = 0;
    KovaContext* nc = h.getNewContext(*ctx_, id, 2);
    ASSERT_NE(nc, nullptr);
    for (float u : {0.0f, 0.3f, 0.99f}) {
        EXPECT_EQ(h.setupContext(*ctx_, *nc, u, 2), 0.0f);
    }
    // A context obtained from getNewContext belongs to the caller until it is handed back through
    // the parent context.
    ctx_->releaseContext(nc);
}

TEST_F(HairFixture, SetUpRules) {
    const Color c{0.1f, 0.1f, 0.1f};
    {
        // The depth factor: 1 - 0.1 giDepth, 0.7 from depth 3 on.
        struct Case {
            int depth;
            float k;
        };
        for (const Case& d :
             {Case{0, 1.0f}, Case{1, 0.9f}, Case{2, 0.8f}, Case{3, 0.7f}, Case{7, 0.7f}}) {
            ctx_->giDepth = d.depth;
            HairBSDF h;
            h.init(*ctx_, hair(), lobes(c, c, c, c));
            // Deeper GI rays see wider lobes. At depth 1 the primary width is 1 - 0.9 x 0.7 =
            // 0.37, and at depth 7 the factor stays at 0.7, giving 1 - 0.49 = 0.51.
            EXPECT_FLOAT_EQ(h.primaryWidth, 1 - d.k * 0.7f) << d.depth;
            EXPECT_FLOAT_EQ(h.secondaryWidth, 1 - d.k * 0.5f);
            EXPECT_FLOAT_EQ(h.transmissionWidth, 1 - d.k * 0.6f);
            EXPECT_FLOAT_EQ(h.azimuthWidth, 1 - d.k * 0.4f);
        }
        // The blocks share one context, so each one puts back the depth or flags it changed.
        ctx_->giDepth = 0;
    }
    {
        // simplifyForGI on a GI ray: everything through the diffuse lobe.
        ctx_->giDepth = 1;
        // Each specular lobe is coloured in a channel of its own, so the share it passes to the
        // diffuse lobe can be read off one component: red from the primary, green from the
        // secondary, blue from the transmission.
        HairLobeRecord r = lobes({0.1f, 0.1f, 0.1f}, {0.2f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.4f});
        r.simplifyForGI = 1;
        HairBSDF h;
        h.init(*ctx_, hair(), r);
        // At depth 1 the factor is 0.9, so s3 = 0.46 and s4 = 0.64. Their mean 0.55 gives m = 0.5
        // x 0.3025 = 0.15125, and the expected blue is 0.1 + 0.4 x 0.15125 = 0.1605.
        const float s3 = 1 - 0.9f * 0.6f, s4 = 1 - 0.9f * 0.4f;
        const float m = 0.5f * ((s3 + s4) / 2) * ((s3 + s4) / 2);
        // Sum of largest channels 0.1 + 0.2 + 0.2 + 0.4m < 1: no cap.
        EXPECT_FLOAT_EQ(h.diffuseColor.r, 0.3f);
        EXPECT_FLOAT_EQ(h.diffuseColor.g, 0.3f);
        EXPECT_FLOAT_EQ(h.diffuseColor.b, 0.1f + 0.4f * m);
        EXPECT_EQ(h.primaryColor.r + h.secondaryColor.g + h.transmissionColor.b, 0.0f);
        EXPECT_FLOAT_EQ(h.diffuseProb, 1.0f);
        h.getBRDF(0);
        const Vector l = unit({0.3f, -0.6f, 0.7f});
        const Color e = evalOf(h, l);
        // The tangent is the x axis, so l.x is the cosine to the fibre and the root is the sine
        // that weights the diffuse lobe.
        EXPECT_FLOAT_EQ(e.r, 0.3f * std::sqrt(1 - l.x * l.x) / float(kPi));
        ctx_->giDepth = 0;
    }
    {
        // The energy cap: largest channels 0.5 + 0.5 + 0.5 + 0.5 = 2 scaled to 1, or 0.9 on a
        // GI-flagged ray.
        const Color half{0.5f, 0.25f, 0.1f};
        // giDepth is 0 in both cases, so the lower cap has to come from the ray flag and not from
        // the depth.
        for (auto [flags, cap] : {std::pair{kRayCamera, 1.0f}, std::pair{kRayGI, 0.9f}}) {
            ctx_->rayFlags = flags;
            HairBSDF h;
            h.init(*ctx_, hair(), lobes(half, half, half, half));
            EXPECT_FLOAT_EQ(h.diffuseColor.r * 4, cap);
            // One factor scales all channels. Green sums to 4 x 0.25 = 1 and would pass a cap of 1
            // by itself, yet it must still be halved to 0.125, which keeps the hue.
            EXPECT_FLOAT_EQ(h.primaryColor.g, 0.25f * cap / 2);
            EXPECT_FLOAT_EQ(h.colorSum.r, cap);
            EXPECT_FLOAT_EQ(h.diffuseProb, 0.25f);
        }
        ctx_->rayFlags = kRayCamera;
    }
}

TEST_F(HairFixture, SidesShareTheTransparency) {
    const Color c{0.2f, 0.2f, 0.2f};
    for (float t : {0.0f, 0.4f, 1.0f}) {
        HairBSDF h;
        HairRecord r = hair();
        r.transparency = {t, t, t};
        h.init(*ctx_, r, lobes(c, c, c, c));
        h.getBRDF(0);
        const float front = h.getTransparency(*ctx_).r;
        h.getBRDF(1);
        const float back = h.getTransparency(*ctx_).r;
        // The two sides must multiply back to the closure's transparency, so light that crosses
        // both is dimmed by t once, not twice.
        EXPECT_FLOAT_EQ(front * back, t);
        EXPECT_EQ(h.getBSDFTransparency(*ctx_).r, t);
        // For t = 0 a quotient t / front needs a front value above 0; here the whole block sits on
        // the back side and the front stays at 0.5.
        if (t == 0.0f) {
            EXPECT_EQ(back, 0.0f);
            EXPECT_EQ(front, 0.5f);
        }
        // Not split by sides: both are t.
        ctx_->contextFlags |= kContextNoSides;
        // getBRDF has to run again after the flag changes, because the value that getTransparency
        // returns is chosen per side there.
        h.getBRDF(1);
        EXPECT_EQ(h.getTransparency(*ctx_).r, t);
        ctx_->contextFlags &= ~kContextNoSides;
    }
}

TEST_F(HairFixture, SpawnsOnlyForModeTwo) {
    const Color c{0.2f, 0.1f, 0.2f};
    HairBSDF h;
    h.init(*ctx_, hair(), lobes(c, c, c, c));
    int id = 0;
    EXPECT_EQ(h.getNewContext(*ctx_, id, 0), nullptr);
    EXPECT_EQ(h.getNewContext(*ctx_, id, 1), nullptr);
    EXPECT_EQ(h.getNewContext(*ctx_, id, 3), nullptr);
    KovaContext* nc = h.getNewContext(*ctx_, id, 2);
    ASSERT_NE(nc, nullptr);
    // The weight is the sum of the lobe colours per channel: green gives 4 x 0.1 = 0.4. The
    // largest channels add up to 0.8, so the energy cap does not interfere.
    EXPECT_FLOAT_EQ(nc->spawnWeight.g, 0.4f);
    EXPECT_EQ(nc->rayFlags & 0x8210, 0x8210u);
    ctx_->releaseContext(nc);
    EXPECT_EQ(h.getBRDFFlags(*ctx_), 75);
    HairLobeRecord r = lobes(c, c, c, c);
    r.cachedGI = 0;
    // The same object is set up a second time, so this also checks that init replaces the earlier
    // cachedGI.
    h.init(*ctx_, hair(), r);
    EXPECT_EQ(h.getBRDFFlags(*ctx_), 74);
}

TEST_F(HairFixture, ShadowRaySetUpLeavesNoEarlierColour) {
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    const Color c{0.2f, 0.2f, 0.2f};
    HairLobeRecord r = lobes(c, c, c, c);
    const HairRecord hr = hair();
    GLSLBSDFList* list = pools.newList(*ctx_);
    ClosureArgs args(*ctx_, list, {1, 1, 1});
    ASSERT_TRUE(pools.addHair(args, hr, r, {1, 1, 1}));
    auto* first = static_cast<HairBSDF*>(list->entries[0].bsdf);
    EXPECT_EQ(list->entries[0].type, 9);
    EXPECT_GT(first->colorSum.r, 0.0f);
    // Giving the list back returns the object to its pool, still holding the colours of the camera
    // ray's set-up.
    pools.giveBack(list, 0);
    // The same pooled object set up for a shadow ray.
    ctx_->rayFlags = kRayShadow;
    list = pools.newList(*ctx_);
    ClosureArgs shadow(*ctx_, list, {1, 1, 1});
    ASSERT_TRUE(pools.addHair(shadow, hr, r, {1, 1, 1}));
    auto* again = static_cast<HairBSDF*>(list->entries[0].bsdf);
    // Without this the test could pass on a fresh object that had no earlier colour to leak.
    EXPECT_EQ(again, first);
    again->getBRDF(0);
    Color m{1, 1, 1}, m2{1, 1, 1};
    const Color lm = again->getLightMult(m), dc = again->getDiffuseColor(m2);
    EXPECT_EQ(lm.r + lm.g + lm.b + dc.r + dc.g + dc.b, 0.0f);
    pools.giveBack(list, 0);
    ctx_->rayFlags = kRayCamera;
}

TEST_F(HairFixture, FiniteForDegenerateFramesAndWidths) {
    const Color c{0.25f, 0.25f, 0.25f};
    const Vector view = ctx_->rayDir;
    // Perpendicular to the view, the opposite extreme of the tangents that lie along it, where the
    // cross product of view and tangent has no length to build a frame from.
    const Vector across = unit({-view.y, view.x, 0});
    struct Case {
        Vector tangent;
        float gloss;
    };
    // At depth 0 a gloss of 1 asks for width 0, where a Gaussian would divide by zero, and a gloss
    // of 0 asks for width 1. The last two tangents have no direction at all.
    const Case cases[] = {{view, 0.0f},
                          {-view, 1.0f},
                          {across, 0.0f},
                          {across, 1.0f},
                          {view, 1.0f},
                          {{0, 0, 0}, 0.5f},
                          {{std::nanf(""), 0, 1}, 0.5f}};
    for (const Case& k : cases) {
        HairLobeRecord r = lobes(c, c, c, c);
        for (float& g : r.glossiness) {
            g = k.gloss;
        }
        HairBSDF h;
        h.init(*ctx_, hair(k.tangent), r);
        h.getBRDF(0);
        // A tangent without a direction must give exact zeros from both eval and the draws; being
        // finite is not enough for it.
        const bool usable = std::isfinite(k.tangent.x) && dot(k.tangent, k.tangent) > 0;
        for (const Vector& l : {unit({0.3f, 0.2f, 0.9f}), Vector(0, 0, 1), unit(-view)}) {
            Color light{1, 1, 1}, unscaled{1, 1, 1};
            // A small light density is used here, unlike in evalOf, so that the lobes' own density
            // has a real share in the importance weight and must be finite too.
            const Color e = h.eval(*ctx_, l, light, unscaled, 2.0f, 3);
            EXPECT_TRUE(finite(light));
            EXPECT_TRUE(finite(e));
            if (!usable) {
                EXPECT_EQ(e.r + e.g + e.b, 0.0f);
            }
        }
        int id = 0;
        KovaContext* nc = h.getNewContext(*ctx_, id, 2);
        ASSERT_NE(nc, nullptr);
        // The four equal colours give each lobe probability 0.25, so 0.1, 0.3, 0.6 and 0.8 fall
        // one into each quarter, while 0, 0.999 and 1 try the ends of the range.
        for (float u : {0.0f, 0.1f, 0.3f, 0.6f, 0.8f, 0.999f, 1.0f}) {
            for (int s = 0; s < 4; ++s) {
                nc->sampleSequenceIndex = s;
                const float a = h.setupContext(*ctx_, *nc, u, 2);
                EXPECT_TRUE(std::isfinite(a));
                EXPECT_TRUE(finite(nc->spawnWeight));
                EXPECT_TRUE(std::isfinite(nc->sampleDensity));
                // The direction is checked for unit length just on accepted draws, since a refused
                // one need not leave a usable ray.
                if (a > 0) {
                    EXPECT_NEAR(dot(nc->rayDir, nc->rayDir), 1.0f, 1e-4f);
                }
                if (!usable) {
                    EXPECT_EQ(a, 0.0f);
                }
            }
        }
        ctx_->releaseContext(nc);
    }
}

// With one lobe coloured at a time: the mean weight of draws against (1 / pi) x the integral of
// that lobe's eval over the whole sphere (the side cut lifted for the integral).
TEST_F(HairFixture, FurnacePerLobe) {
    const Color half{0.5f, 0.5f, 0.5f}, none;
    look(unit({0.0f, 0.8f, -0.6f}));
    for (int lobe = 0; lobe < 4; ++lobe) {
        HairLobeRecord r = lobes(lobe == 0 ? half : none, lobe == 1 ? half : none,
                                 lobe == 2 ? half : none, lobe == 3 ? half : none);
        HairBSDF h;
        h.init(*ctx_, hair(unit({0.2f, 0.1f, 1.0f})), r);
        h.getBRDF(0);
        int id = 0;
        KovaContext* nc = h.getNewContext(*ctx_, id, 2);
        ASSERT_NE(nc, nullptr);
        const int draws = 65536;
        double sampled = 0;
        for (int i = 0; i < draws; ++i) {
            nc->sampleSequenceIndex = i;
            // u runs through the midpoints of equal strata, while the sequence index supplies the
            // draw's other dimensions. The returned factor times the spawn weight is what one draw
            // carries on.
            const float a = h.setupContext(*ctx_, *nc, float((i + 0.5) / draws), 2);
            sampled += double(nc->spawnWeight.r) * a;
        }
        ctx_->releaseContext(nc);
        sampled /= draws;
        // eval would otherwise cut directions by side, while a lobe around a fibre covers the
        // whole sphere, and so do its draws.
        ctx_->contextFlags |= kContextNoSides;
        const int nt = 512, np = 1024;
        double integrated = 0;
        for (int i = 0; i < nt; ++i) {
            // Equal steps in z and phi cut the sphere into cells of equal area, so the sum needs
            // no sine weight, just the constant cell area (2 / nt) x (2 pi / np) applied at the
            // end.
            const double z = -1 + 2.0 * (i + 0.5) / nt, s = std::sqrt(1 - z * z);
            for (int j = 0; j < np; ++j) {
                const double phi = 2 * kPi * (j + 0.5) / np;
                const Vector l(float(s * std::cos(phi)), float(s * std::sin(phi)), float(z));
                integrated += evalOf(h, l).r;
            }
        }
        ctx_->contextFlags &= ~kContextNoSides;
        integrated *= (2.0 / nt) * (2 * kPi / np) / kPi;
        EXPECT_NEAR(sampled, integrated, 0.03 * integrated) << "lobe " << lobe;
        if (lobe == 0) {
            // The sine integrates to pi^2 over the sphere, so 0.5 x sine / pi integrates to 0.5
            // pi, and after the division by pi the colour 0.5 itself remains.
            EXPECT_NEAR(sampled, 0.5, 0.015);
            EXPECT_NEAR(integrated, 0.5, 0.005);
        } else {
            // The cached normalisation of the cell is close to the lobe's own.
            EXPECT_NEAR(integrated, 0.5, 0.1) << "lobe " << lobe;
        }
    }
}

} // namespace

namespace {

// Random views, tangents, lights and draws at the example's widths and wide ones: every answer
// finite.
TEST_F(HairFixture, RandomSweepStaysFinite) {
    // The seed is fixed, so a failing i printed by the asserts can be run again under the same
    // standard library.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), u01(0.0f, 1.0f);
    // Points of the cube outside the unit ball are rejected, which leaves directions uniform. Very
    // short vectors are rejected as well, because unit() would divide by almost nothing.
    auto randomUnit = [&] {
        Vector v;
        do {
            v = Vector(u(rng), u(rng), u(rng));
        } while (dot(v, v) > 1.0f || dot(v, v) < 1e-4f);
        return unit(v);
    };
    const Color c{0.2f, 0.15f, 0.1f};
    for (int i = 0; i < 3000; ++i) {
        look(randomUnit());
        // The view is random, so the normal is turned to face it; the fixed (0, 0, 1) would put
        // about half of the views behind the surface.
        ctx_->shadingNormal = -ctx_->rayDir;
        // Ray kind, depth, simplification and side cycle with periods 3, 4, 5 and 2. All their
        // combinations come round every 60 steps, so 3000 steps meet each one 50 times.
        ctx_->rayFlags = (i % 3 == 0) ? (kRayGI | kRaySpawned | 0x200) : kRayCamera;
        ctx_->giDepth = i % 4;
        HairLobeRecord r = lobes(c, c, c, c);
        for (float& g : r.glossiness) {
            // The range is -0.1 to 1.1, so values a little outside [0, 1] are tried too.
            g = u01(rng) * 1.2f - 0.1f;
        }
        r.simplifyForGI = i % 5 == 0;
        HairBSDF h;
        h.init(*ctx_, hair(randomUnit()), r);
        h.getBRDF(i % 2);
        for (int k = 0; k < 4; ++k) {
            Color light{1, 1, 1}, unscaled{1, 1, 1};
            const Color e = h.eval(*ctx_, randomUnit(), light, unscaled, u01(rng) * 4, 3);
            ASSERT_TRUE(finite(e)) << i;
        }
        int id = 0;
        KovaContext* nc = h.getNewContext(*ctx_, id, 2);
        ASSERT_NE(nc, nullptr);
        for (int k = 0; k < 4; ++k) {
            nc->sampleSequenceIndex = k;
            const float a = h.setupContext(*ctx_, *nc, u01(rng), 2);
            ASSERT_TRUE(std::isfinite(a) && finite(nc->spawnWeight) &&
                        std::isfinite(nc->sampleDensity) &&
                        std::isfinite(dot(nc->rayDir, nc->rayDir)))
                << i << " " << k << " " << nc->spawnWeight.r << " " << nc->sampleDensity;
        }
        ctx_->releaseContext(nc);
    }
}

} // namespace

namespace {

// One light by hand (eval, multiplyLight, lightFinished) and traceForward without lighting: the
// hair channels from the sums worked here from eval's own lobe values.
TEST_F(HairFixture, GathersItsChannels) {
    // The recording types hold three and six floats; the 12 and 24 given with the entries below
    // are their sizes in bytes.
    RecordingChannelType three{3, 0.0f, 0.0f}, six{6, 0.0f, 0.0f};
    std::vector<RenderChannelSpec> entries;
    for (int ch :
         {101, 102, 103, 105, 106, 107, 108, 110, 111, 112, 118, 119, 120, 121, 128, 129, 130}) {
        entries.push_back({ch, &three, 12, "ch"});
    }
    entries.push_back({131, &six, 24, "normal"});
    RenderChannelLayoutOwner owner{entries};
    auto block = owner.newValueBlock();
    RayChannelData store{};
    store.layout = owner.layout();
    store.values = block.get();
    store.reset(0);
    look(Vector(0, 0, -1));
    // The store and the flag are set after look(), which initialises the context again, and before
    // h.init, which decides there whether to gather.
    ctx_->channelData = &store;
    ctx_->contextFlags |= kContextGatherHair;
    const Color dc{0.2f, 0.1f, 0.05f}, pc{0.1f, 0.1f, 0.1f}, sc{0.05f, 0.1f, 0.05f},
        tc{0.1f, 0.05f, 0.2f};
    HairLobeRecord r = lobes(dc, pc, sc, tc);
    r.lightMult = 2.0f;
    HairBSDF h;
    h.init(*ctx_, hair({1, 0, 0}), r);
    ASSERT_EQ(h.gatherChannels, 1);
    h.getBRDF(0);
    const Vector l(0, 0, 1), t(1, 0, 0);
    // l is perpendicular to the fibre, so the sine is 1 and the diffuse lobe is simply 1 / pi.
    const float d = 1.0f / float(kPi);
    // The cached norm is the sphere integral over 2 pi, so a normalised lobe integrates to 2 pi.
    // Half of it integrates to pi, which matches the diffuse lobe. The ray direction is passed
    // unreversed, as the lobe functions take it.
    const float p =
        0.5f * hairLobeRNormalized(l, ctx_->rayDir, t, h.primaryWidth, *tables_.primary);
    const float q =
        0.5f * hairLobeRNormalized(l, ctx_->rayDir, t, h.secondaryWidth, *tables_.primary);
    ASSERT_GT(p, 0.0f);
    // Light and unscaled light differ, so a channel fed from the wrong one of the two would show.
    Color light{1, 1, 1}, unscaled{0.5f, 0.5f, 0.5f};
    const Color e = h.eval(*ctx_, l, light, unscaled, 1e18f, 3);
    // Along the view's reflection the transmission is all but 0.
    EXPECT_NEAR(e.r, 2 * (dc.r * d + pc.r * p + sc.r * q), 1e-4f * e.r);
    // The order matters: eval fills the current sums, multiplyLight rescales them as a shadow
    // would, and lightFinished with final true writes them to the channels.
    h.multiplyLight(*ctx_, l, {0.5f, 0.5f, 0.5f});
    h.lightFinished(*ctx_, true);
    auto at = [&](int ch) { return static_cast<const float*>(store.getChannelPtr(ch)); };
    // After multiplyLight(0.5): diffuse lm x d = d, shadow (0.5 x 2 - 2) x d / 2 = -d / 2.
    EXPECT_NEAR(at(111)[0], d, 1e-6f);
    EXPECT_NEAR(at(112)[0], -d / 2, 1e-6f);
    EXPECT_NEAR(at(129)[1], dc.g * d, 1e-6f);
    EXPECT_NEAR(at(130)[2], d, 1e-6f);
    EXPECT_NEAR(at(105)[0], -dc.r * d / 2, 1e-6f);
    EXPECT_NEAR(at(107)[0], dc.r * d, 1e-6f);
    EXPECT_NEAR(at(106)[1], pc.g * p + sc.g * q, 1e-4f * (pc.g * p + sc.g * q));
    // The light is pi away from the forward azimuth. With width 0.6 that leaves exp(-13.7), about
    // 1e-6 of the peak, hence an absolute tolerance.
    EXPECT_NEAR(at(103)[2], 0.0f, 1e-6f);
    // B / (A + B) = (-1/2) / (1/2).
    EXPECT_NEAR(at(128)[0], -1.0f, 1e-5f);
    // traceForward without lighting: the colours and the fibre normal.
    h.traceForward(*ctx_, false);
    EXPECT_EQ(ctx_->resultColor, Color());
    EXPECT_NEAR(at(120)[2], tc.b, 1e-6f);
    // Primary and secondary reflection share one colour channel, which holds their sum.
    EXPECT_NEAR(at(118)[1], pc.g + sc.g, 1e-6f);
    EXPECT_NEAR(at(101)[0], dc.r, 1e-6f);
    EXPECT_EQ(at(110)[0], 0.0f);
    // n = normalize((D x T) x T) = (0, 0, 1) for D = (0, 0, -1), T = (1, 0, 0); weight 1.
    EXPECT_NEAR(at(131)[5], 1.0f, 1e-6f);
    // The store and its value block are locals of this test, while the context lives until the
    // fixture is destroyed, so the pointer is cleared first.
    ctx_->channelData = nullptr;
    ctx_->contextFlags = 0;
}

} // namespace

namespace {

// The renderer's hair opacity o replaces a grey transparency by 1 - o when an opacity query is
// due (a query count on a ray without 0x40038 bits, or any 0x40030 bit); a coloured one stays.
TEST_F(HairFixture, OpacityQueryTakesTheRenderersHairOpacity) {
    renderer_.settings.hairOpacity = 0.25f;
    struct Case {
        uint64_t flags;
        int queries;
        Color t;
        float expected; // red transparency after set-up
    };
    const Case cases[] = {
        {kRayCamera, 0, {0.4f, 0.4f, 0.4f}, 0.4f},            // no query
        {kRayCamera, 1, {0.4f, 0.4f, 0.4f}, 0.75f},           // counted query
        {kRayCamera, 1, {0.0f, 0.0f, 0.0f}, 0.75f},           // black is grey
        {kRayCamera, 1, {0.2f, 0.5f, 0.5f}, 0.2f},            // coloured: kept
        {kRayGI | kRaySpawned, 0, {0.4f, 0.4f, 0.4f}, 0.75f}, // forced by 0x10
        {kRay0x20 | kRayCamera, 0, {0.1f, 0.1f, 0.1f}, 0.75f},
    };
    const Color c{0.2f, 0.2f, 0.2f};
    for (const Case& k : cases) {
        // Flags and query count are set before init, because the replacement is made during set-up
        // and the test reads its result straight from the member.
        ctx_->rayFlags = k.flags;
        ctx_->opacityQueryCount = k.queries;
        HairRecord r = hair();
        r.transparency = k.t;
        HairBSDF h;
        h.init(*ctx_, r, lobes(c, c, c, c));
        EXPECT_FLOAT_EQ(h.transparency.r, k.expected) << k.flags << " " << k.queries;
    }
    ctx_->rayFlags = kRayCamera;
    ctx_->opacityQueryCount = 0;
    // The settings go back to full opacity, as the ray flags and the query count go back to their
    // starting state.
    renderer_.settings.hairOpacity = 1.0f;
}

} // namespace
