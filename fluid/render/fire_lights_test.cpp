/*
 * Tests the fire lights from the data structures upward: packs and pick probabilities built from a
 * light array, the shutter timing of photons, then illumination and photon emission. The fixture
 * supplies a light set with a volume shader, no decay and one shadow sampler, and most
 * illumination tests pair it with a BRDF that returns the light unchanged, so the expected values
 * can be worked out by hand. The last tests put the lights under a real renderer with a flat
 * plane. Lights have to be loaded before illuminate or emitPhoton is called, and samplers have to
 * exist before illuminate.
 */
#include "fluid/render/fire_lights.h"

#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/module_channels.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace TrnRender;
using KUtils::Color;
using KUtils::Vector;

// Shorthand for one light; fields not named here keep their defaults.
FireLightProps light(Vector at, Color c, float radius) {
    FireLightProps p;
    p.position = at;
    p.color = c;
    p.radius = radius;
    return p;
}

// The step of 37 shares no factor with the counts used here, so x takes each value from 0 to n - 1
// once. With n = 0 the loop does not run and there is no modulo by zero.
FireLightArray row(int n) {
    FireLightArray a;
    for (int i = 0; i < n; ++i) {
        // Positions out of order along x so that the sort matters.
        a.append(light({float((i * 37) % n), 0.0f, 0.0f}, {1, 1, 1}, 0.5f));
    }
    return a;
}

// The ranges are inclusive. 101 lights still fit in one pack, while 102 are cut after the middle
// index (0 + 101) / 2 = 50. With 204 the first cut falls after 101, and each half of 102 is cut
// again.
TEST(FireLightPacks, LeafOfFiftySplitsHalves) {
    struct Case {
        int lights;
        std::vector<std::pair<int, int>> packs;
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 0}}},
        {101, {{0, 100}}},
        {102, {{0, 50}, {51, 101}}},
        {204, {{0, 50}, {51, 101}, {102, 152}, {153, 203}}},
    };
    for (const Case& c : cases) {
        FireLightArray lights = row(c.lights);
        FireLightPackArray packs;
        ASSERT_TRUE(buildLightPacks(lights, packs));
        // Building packs reorders the lights but must not add or lose one.
        ASSERT_EQ(lights.count, c.lights);
        ASSERT_EQ(packs.count, int(c.packs.size())) << c.lights;
        for (int i = 0; i < packs.count; ++i) {
            EXPECT_EQ(packs[i].first, c.packs[size_t(i)].first) << c.lights << " pack " << i;
            EXPECT_EQ(packs[i].last, c.packs[size_t(i)].second) << c.lights << " pack " << i;
        }
    }
}

// The extremes come from different lights: the highest intensity and largest radius from the
// second, the top of the y range from the third. The bounds cover the light centres and are not
// widened by the radii.
TEST(FireLightPacks, PackBoundsIntensityAndRadius) {
    FireLightArray lights;
    lights.append(light({1, 5, -2}, {0.3f, 0.3f, 0.3f}, 0.25f));
    lights.append(light({-1, 2, 4}, {3, 0, 0}, 1.5f));
    lights.append(light({0, 7, 0}, {0, 0.6f, 0}, 0.5f));
    FireLightPackArray packs;
    ASSERT_TRUE(buildLightPacks(lights, packs));
    ASSERT_EQ(packs.count, 1);
    const FireLightPack& p = packs[0];
    EXPECT_FLOAT_EQ(p.maxIntensity, 1.0f); // (3 + 0 + 0) / 3
    EXPECT_FLOAT_EQ(p.maxRadius, 1.5f);
    // Corner i is read as three bits, with x the highest and z the lowest, and a set bit takes the
    // maximum. Corner 3 is 011, so x is -1, y is 7 and z is 4.
    const Vector expected[8] = {{-1, 2, -2}, {-1, 2, 4}, {-1, 7, -2}, {-1, 7, 4},
                                {1, 2, -2},  {1, 2, 4},  {1, 7, -2},  {1, 7, 4}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(p.corners[i], expected[i]) << "corner " << i;
    }
    // Sorted along x for the first level.
    EXPECT_FLOAT_EQ(lights[0].position.x, -1.0f);
    // The array itself is sorted in place, so an index taken before the build may name another
    // light afterwards.
    EXPECT_FLOAT_EQ(lights[2].position.x, 1.0f);
}

// The weights add up to 8, which gives 3/8, 1/8, 0 and 4/8. The last light is no brighter than the
// second, but its radius of 2 counts four times.
TEST(FireLightProbabilities, WeightedByIntensityAndRadiusSquared) {
    FireLightArray lights;
    lights.append(light({0, 0, 0}, {3, 3, 3}, 1.0f)); // weight 3
    lights.append(light({1, 0, 0}, {1, 1, 1}, 1.0f)); // weight 1
    lights.append(light({2, 0, 0}, {0, 0, 0}, 4.0f)); // weight 0
    lights.append(light({3, 0, 0}, {1, 1, 1}, 2.0f)); // weight 4
    FireLightProbArray probs;
    ASSERT_TRUE(buildLightProbabilities(lights, probs));
    ASSERT_EQ(probs.count, 4);
    const float p[4] = {0.375f, 0.125f, 0.0f, 0.5f};
    const float cum[4] = {0.375f, 0.5f, 0.5f, 1.0f};
    for (int i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(probs[i].probability, p[i]) << i;
        EXPECT_FLOAT_EQ(probs[i].cumulative, cum[i]) << i;
    }
    // The draw never lands on the light of no weight.
    struct Pick {
        float u;
        int index;
    };
    // A draw picks the first entry whose running total reaches u. At u = 0.5 both light 1 and the
    // weightless light 2 have that total, and the earlier one wins; just above it the pick jumps
    // to light 3.
    for (Pick k : {Pick{0.0f, 0}, Pick{0.375f, 0}, Pick{0.376f, 1}, Pick{0.5f, 1}, Pick{0.5001f, 3},
                   Pick{0.999f, 3}}) {
        EXPECT_EQ(pickCumulative(probs.data, probs.count, k.u), k.index) << k.u;
    }
}

// The first light weighs about 3.3e-7 x 1e-6 = 3.3e-13, too little to divide by, so no light gets
// a probability. The last running total is still 1, so a draw finds an entry within the array.
TEST(FireLightProbabilities, BelowTheTotalFloorAllZeroLastOne) {
    FireLightArray lights;
    lights.append(light({0, 0, 0}, {1e-6f, 0, 0}, 1e-3f));
    lights.append(light({1, 0, 0}, {0, 0, 0}, 1.0f));
    FireLightProbArray probs;
    ASSERT_TRUE(buildLightProbabilities(lights, probs));
    EXPECT_EQ(probs[0].probability, 0.0f);
    EXPECT_EQ(probs[1].probability, 0.0f);
    EXPECT_EQ(probs[0].cumulative, 0.0f);
    EXPECT_EQ(probs[1].cumulative, 1.0f);
}

TEST(FireLightPhotons, ShutterProfileTime) {
    // A box shutter leaves x alone; f = 0.5 ramps over [0, 0.5] and [0.5, 1].
    for (float x : {0.0f, 0.3f, 0.99f}) {
        EXPECT_FLOAT_EQ(photonTime(x, 1.0f), x);
    }
    // On the first ramp the time is sqrt(2 x f (1 - f)). For x = 0.25 and f = 0.5 that is
    // sqrt(0.125), about 0.354, and x = 0.75 mirrors it to about 0.646.
    EXPECT_NEAR(photonTime(0.25f, 0.5f), std::sqrt(0.125f), 1e-6f);
    EXPECT_NEAR(photonTime(0.75f, 0.5f), 1.0f - std::sqrt(0.125f), 1e-6f);
    // f = 0.8: t = 0.125; the middle is linear and meets both ramps.
    const float t = 0.125f;
    EXPECT_NEAR(photonTime(t, 0.8f), std::sqrt(2 * t * 0.2f * 0.8f), 1e-6f);
    EXPECT_NEAR(photonTime(t + 1e-4f, 0.8f), photonTime(t, 0.8f), 1e-3f);
    EXPECT_NEAR(photonTime(1 - t - 1e-4f, 0.8f), photonTime(1 - t, 0.8f), 1e-3f);
    // Time may not run backwards as x grows, joints included.
    float last = -1.0f;
    for (int i = 0; i <= 100; ++i) {
        const float y = photonTime(i / 100.0f, 0.8f);
        EXPECT_GE(y, last);
        last = y;
    }
}

// A BRDF that answers the light colour it is given and counts its calls.
class CountingBRDF : public KUtils::BRDFSampler {
public:
    // Direction, cosine and size are ignored, so an expected result holds just the light's colour,
    // falloff and multipliers. The call count shows how many samples or lights were evaluated.
    Color eval(const KUtils::KovaContext&, const Vector&, Color& lightColor, Color&, float,
               int flags) override {
        ++calls;
        lastFlags = flags;
        return lightColor;
    }
    int calls = 0;
    int lastFlags = 0;
};

// The thread data is declared ahead of the context, so it is destroyed after it. The context gets
// no renderer, which leaves the lights unshadowed.
struct ShadingPoint {
    KUtils::KovaThreadData thread{0, 0};
    KUtils::KovaContext ctx;
    explicit ShadingPoint(Vector p, Vector n = {0, 0, 1}) {
        ctx.init(&thread, nullptr);
        ctx.hitPoint = p;
        ctx.shadingNormal = n;
    }
};

struct FireLightsFixture : ::testing::Test {
    TrnVolume::VolumeShader shader;
    FireLightsKova fire;
    void SetUp() override {
        fire.volume = &shader;
        // With decay off, a light's contribution does not depend on its distance; tests of falloff
        // set their own decay.
        fire.decay = 0;
        fire.cutoff = 1e-6f;
        // One sampler is enough for the single thread used by the shading points, and tests read
        // its accumulators through samplers[0].
        fire.makeShadowSamplers(1);
    }
    // A failed ASSERT_TRUE leaves this helper but not the calling test, which would then go on
    // with the lights it had.
    void use(FireLightArray lights) { ASSERT_TRUE(fire.setLights(lights, 1.0f)); }
};

// These are the values of a bare FireLightsKova. The host descriptor replaces some of them, such
// as the cutoff and both subdivision counts, in its constructor.
TEST_F(FireLightsFixture, Defaults) {
    FireLightsKova plain;
    EXPECT_EQ(plain.samplerTag, -1);
    EXPECT_EQ(plain.mode, 1);
    EXPECT_FLOAT_EQ(plain.cutoff, 0.01f);
    EXPECT_EQ(plain.subdivs, 16);
    EXPECT_EQ(plain.causticSubdivs, 1500);
    EXPECT_EQ(plain.decay, 2);
    EXPECT_FLOAT_EQ(plain.photonMult, 1.0f);
    EXPECT_FLOAT_EQ(plain.selfMult, 1.0f);
    EXPECT_FLOAT_EQ(plain.lightsMult, 1.0f);
    EXPECT_EQ(plain.photonCount(), 1500 * 1500);
    EXPECT_EQ(plain.getInterfaceID(), 0x77780005);
    EXPECT_STREQ(plain.getExtensionName(), "EXT_LIGHT");
    EXPECT_EQ(plain.lightExtent1(), 1e18f);
    EXPECT_EQ(plain.lightExtent2(), 1e18f);
    EXPECT_EQ(plain.lightQueryHalf(), 0.5f);
    ShadingPoint sp({0, 0, 0});
    // The light offers no per-light sampler object, so shading has to go through illuminate.
    EXPECT_EQ(plain.newLightSampler(sp.ctx), nullptr);
}

TEST_F(FireLightsFixture, SamplerRunsSubdivsSquaredAndIsScaledOnce) {
    FireLightArray lights;
    lights.append(light({0, 0, 10}, {0.5f, 1.0f, 1.5f}, 0.2f));
    use(lights);
    fire.subdivs = 3;
    ShadingPoint sp({0, 0, 0});
    CountingBRDF brdf;
    Color out;
    fire.illuminate(out, sp.ctx, brdf, -1);
    // Three subdivisions mean 3 x 3 = 9 samples, each evaluating the BRDF once.
    EXPECT_EQ(brdf.calls, 9);
    EXPECT_EQ(brdf.lastFlags, 3); // both parts together without part channels
    // One light of weight 1: every sample is its colour, unshadowed without a renderer.
    EXPECT_NEAR(out.r, 0.5f, 1e-5f);
    EXPECT_NEAR(out.g, 1.0f, 1e-5f);
    EXPECT_NEAR(out.b, 1.5f, 1e-5f);
    // The accumulators hold the mean, not the sum: scaled by 1/9 once.
    const FireLightsKova::PointShadowSampler& s = fire.samplers[0];
    EXPECT_NEAR(s.part1.g, 1.0f, 1e-5f);
    // This value includes the cosine. A sample at most 0.2 off centre at distance 10 has a cosine
    // of about 0.9998 or more, so the mean lies just below 1.
    EXPECT_GT(s.unweighted.g, 0.99f);
    EXPECT_LE(s.unweighted.g, 1.0f + 1e-5f);
}

// The light's four channel lists receive the result, the unweighted light and the two BRDF
// parts; a channel the render has no slot for is skipped.
TEST_F(FireLightsFixture, ChannelListsReceiveTheirParts) {
    FireLightArray lights;
    lights.append(light({0, 0, 10}, {0.5f, 1.0f, 1.5f}, 0.2f));
    use(lights);
    fire.subdivs = 2;
    KUtils::RenderChannelTable list;
    // The four channel numbers are consecutive so that the checking loop can reach each as 140 +
    // i.
    list.add("fire", 140);
    list.add("fireRaw", 141);
    list.add("fireDiffuse", 142);
    list.add("fireSpecular", 143);
    KUtils::ModuleChannels channels(&list);
    ASSERT_EQ(channels.slots().size(), 4u);
    std::unique_ptr<unsigned char[]> block;
    KUtils::RayChannelData store = channels.newStore(block);
    // The store is cleared first, so the values read later come from this one illuminate call.
    store.reset(0);
    fire.addLightSelectChannel(140);
    // Channel 199 is not in the render's table. It sits beside a valid entry to show that skipping
    // it does not stop the others.
    fire.addLightSelectChannel(199); // no slot
    fire.unweightedChannels.push_back(141);
    fire.diffuseChannels.push_back(142);
    fire.specularChannels.push_back(143);
    ShadingPoint sp({0, 0, 0});
    sp.ctx.channelData = &store;
    CountingBRDF brdf;
    Color out;
    fire.illuminate(out, sp.ctx, brdf, -1);
    // With part channels the BRDF is asked for each part.
    EXPECT_EQ(brdf.calls, 8);
    const FireLightsKova::PointShadowSampler& s = fire.samplers[0];
    // The order matches channels 140 to 143: result, unweighted light, first part, second part.
    const Color want[4] = {out, s.unweighted, s.part1, s.part2};
    for (int i = 0; i < 4; ++i) {
        // The slot is searched by channel number, so the test does not depend on the order in
        // which the table assigned them.
        const int slot = int(std::find_if(channels.slots().begin(), channels.slots().end(),
                                          [&](const auto& c) { return c.channel == 140 + i; }) -
                             channels.slots().begin());
        const float* v = channels.value(store, slot);
        EXPECT_FLOAT_EQ(v[0], want[i].r) << 140 + i;
        EXPECT_FLOAT_EQ(v[1], want[i].g) << 140 + i;
        EXPECT_FLOAT_EQ(v[2], want[i].b) << 140 + i;
    }
    // Without this check the comparisons above would also pass if everything were black.
    EXPECT_GT(out.g, 0.5f);
}

TEST_F(FireLightsFixture, SubdivsZeroIsTheDirectSumOverEveryLight) {
    // With decay 2 the falloff is (radius / distance)^2, capped at 1. The first light gives (1 /
    // 4)^2 = 1/16; the second is 5 away with radius 10 and so stays at full strength.
    fire.decay = 2;
    FireLightArray lights;
    lights.append(light({0, 0, 4}, {1, 1, 1}, 1.0f));  // a = 1/16
    lights.append(light({3, 0, 4}, {2, 0, 0}, 10.0f)); // ratio > 1: a = 1
    lights.append(light({0, 0, -2}, {5, 5, 5}, 1.0f)); // behind the surface
    use(lights);
    // Mode 0 selects the direct sum, so the subdivision count left at its default has no effect on
    // the number of calls.
    fire.mode = 0;
    ShadingPoint sp({0, 0, 0});
    CountingBRDF brdf;
    Color out;
    fire.illuminate(out, sp.ctx, brdf, -1);
    // One call for each light in front of the surface; the light at z = -2 is dropped before the
    // BRDF is asked.
    EXPECT_EQ(brdf.calls, 2);
    EXPECT_NEAR(out.r, 1.0f / 16 + 2.0f, 1e-5f);
    EXPECT_NEAR(out.g, 1.0f / 16, 1e-5f);
    // The unweighted light carries the cosine: 1 for the first, 4/5 for the second.
    const FireLightsKova::PointShadowSampler& s = fire.samplers[0];
    // The second light lies in direction (3, 0, 4) / 5, so its red of 2 is weighted by 0.8 here,
    // while the result above took it whole.
    EXPECT_NEAR(s.unweighted.r, 1.0f / 16 + 2.0f * 0.8f, 1e-5f);
}

TEST_F(FireLightsFixture, CandidatesCulledByPacksAndDecay) {
    // 60 lights in a small cluster far above the point.
    FireLightArray lights;
    // The cluster spans 0.3 in x and 1.4 in y, and its 60 lights fit in a single pack, so one
    // culling decision covers them all.
    for (int i = 0; i < 60; ++i) {
        lights.append(light({float(i % 4) * 0.1f, float(i / 4) * 0.1f, 1000.0f}, {1, 1, 1}, 0.1f));
    }
    use(lights);
    fire.cutoff = 0.01f;
    ShadingPoint sp({0, 0, 0});
    // A sampler made just for this test is enough, because buildCandidates reads its point and
    // normal and fills its candidate list and total.
    FireLightsKova::PointShadowSampler s;
    s.point = sp.ctx.hitPoint;
    s.normal = sp.ctx.shadingNormal;
    struct Case {
        int decay;
        size_t candidates;
    };
    // At distance 1000 a radius of 0.1 leaves 0.0001 with linear decay and 1e-8 with quadratic,
    // both under the cutoff of 0.01. Without decay all 60 lights remain.
    for (Case c : {Case{0, 60}, Case{1, 0}, Case{2, 0}}) {
        fire.decay = c.decay;
        fire.buildCandidates(s, sp.ctx);
        EXPECT_EQ(s.candidates.size(), c.candidates) << "decay " << c.decay;
    }
    // Facing away from the cluster: every corner behind, every pack culled.
    fire.decay = 0;
    s.normal = {0, 0, -1};
    fire.buildCandidates(s, sp.ctx);
    EXPECT_TRUE(s.candidates.empty());
    // Inside the pack's box the pack is never culled; its lights still face-tested each.
    s.point = {0.15f, 0.5f, 1000.0f};
    s.normal = {1, 0, 0};
    fire.decay = 2;
    fire.buildCandidates(s, sp.ctx);
    EXPECT_FALSE(s.candidates.empty());
    for (const auto& k : s.candidates) {
        EXPECT_GT(k.light->position.x, 0.15f);
    }
    // Running totals are the prefix sums of the intensities.
    double sum = 0.0;
    for (const auto& k : s.candidates) {
        sum += k.intensity;
        EXPECT_NEAR(k.cumulative, sum, 1e-5);
    }
    // The total must equal the last running total, or a draw scaled by it could miss the end of
    // the list.
    EXPECT_NEAR(s.total, sum, 1e-5);
}

TEST_F(FireLightsFixture, BlackWithoutWeightAndDisabledStates) {
    FireLightArray lights;
    // The light is in front of the surface and near, so its black colour is the one reason for it
    // to be left out.
    lights.append(light({0, 0, 3}, {0, 0, 0}, 1.0f));
    use(lights);
    ShadingPoint sp({0, 0, 0});
    CountingBRDF brdf;
    Color out{9, 9, 9};
    fire.illuminate(out, sp.ctx, brdf, -1);
    // The output began at 9, so this shows that illuminate clears it even when no light
    // contributes.
    EXPECT_EQ(out, Color{});
    EXPECT_EQ(brdf.calls, 0);

    FireLightsKova other;
    EXPECT_FALSE(other.isEnabledFor(sp.ctx)); // no volume shader
    EXPECT_TRUE(fire.isEnabledFor(sp.ctx));
    fire.disabled = true;
    EXPECT_FALSE(fire.isEnabledFor(sp.ctx));
    fire.disabled = false;
    // The grid's own volume with its self-illumination map is not lit by its fire lights.
    sp.ctx.volume = &shader;
    // Being inside the grid's own volume is not enough to switch the light off; the light turns
    // off below once selfShadow is 2 and the shader carries the flag.
    EXPECT_TRUE(fire.isEnabledFor(sp.ctx));
    fire.selfShadow = 2;
    shader.flags |= TrnVolume::kVolFlagAdditionalLights;
    EXPECT_FALSE(fire.isEnabledFor(sp.ctx));
    sp.ctx.volume = nullptr;
    // With the same settings, a point outside the volume is still lit.
    EXPECT_TRUE(fire.isEnabledFor(sp.ctx));
}

// Colour, cosine and falloff are all 1 here, so the result is the multiplier itself: 3 on an
// ordinary surface, 0.25 once the context's volume is the light's own shader.
TEST_F(FireLightsFixture, OwnVolumeLitBySelfMultiplierOthersByLights) {
    FireLightArray lights;
    lights.append(light({0, 0, 2}, {1, 1, 1}, 1.0f));
    use(lights);
    fire.mode = 0;
    fire.selfMult = 0.25f;
    fire.lightsMult = 3.0f;
    ShadingPoint sp({0, 0, 0});
    CountingBRDF brdf;
    Color out;
    fire.illuminate(out, sp.ctx, brdf, -1);
    EXPECT_NEAR(out.r, 3.0f, 1e-5f);
    sp.ctx.volume = &shader;
    fire.illuminate(out, sp.ctx, brdf, -1);
    EXPECT_NEAR(out.r, 0.25f, 1e-5f);
}

// A single nonzero multiplier keeps the light on. With both at zero, configure still succeeds but
// leaves the light array empty.
TEST_F(FireLightsFixture, ConfigureDisablesOnlyWhenBothMultipliersAreZero) {
    FireLightArray list;
    list.append(light({0, 0, 1}, {1, 1, 1}, 0.5f));
    list.append(light({1, 0, 1}, {1, 1, 1}, 0.25f));
    struct Case {
        float lights, self;
        bool disabled;
        int built;
    };
    for (Case c : {Case{0, 0, true, 0}, Case{0, 2, false, 2}, Case{8, 0, false, 2}}) {
        FireLightsKova f;
        FireLightSettings s;
        s.radiusMult = 2.0f;
        s.lightsMult = c.lights;
        s.selfMult = c.self;
        // Zero subdivisions make configure choose mode 0, the direct sum.
        s.subdivs = 0;
        ASSERT_TRUE(f.configure(list, s));
        EXPECT_EQ(f.disabled, c.disabled) << c.lights << " " << c.self;
        EXPECT_EQ(f.lights.count, c.built);
        if (c.built) {
            // Doubling the radii makes each radius squared 4 times larger, and dividing the
            // multipliers by 4 balances that: 8 becomes 2.
            EXPECT_FLOAT_EQ(f.lightsMult, c.lights / 4.0f);
            EXPECT_FLOAT_EQ(f.selfMult, c.self / 4.0f);
            EXPECT_EQ(f.mode, 0);
            EXPECT_EQ(f.packs.count, 1);
            EXPECT_EQ(f.probs.count, 2);
            // The radii become 1 and 0.5. Their sum is compared because building the packs may
            // change the order of the lights.
            EXPECT_FLOAT_EQ(f.lights[0].radius + f.lights[1].radius, 1.5f);
        }
    }
}

// A Lambert plane z = 0 under the core's light loop; rays straight down on an 8 x 8 grid of
// points (the render job's header cannot share a unit with the volume headers).
struct LitPlane {
    // The mesh keeps being shaded with this material by address, so it is declared first and
    // outlives the renderer.
    KUtils::LambertMaterial ground{Color{0.5f, 0.5f, 0.5f}};
    KUtils::TraceScene scene;
    KUtils::KovaRenderer renderer{scene};
    KUtils::CoreLightIntegrator lights;
    KUtils::KovaThreadData thread{0, 0};

    LitPlane() {
        std::vector<Vector> v = {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
        std::vector<KUtils::TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
        renderer.setMeshMaterial(scene.addTriangleMesh(v, t), &ground);
        // Without global illumination, the brightness measured comes from direct light alone.
        renderer.settings.gi = false;
        renderer.lightIntegrator = &lights;
    }
    // Returns the mean red over 64 points and spp samples each. The scene is committed here, so
    // geometry has to be added before the call, and light settings can change between calls.
    float mean(int spp) {
        scene.commit();
        double sum = 0.0;
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                for (int s = 0; s < spp; ++s) {
                    KUtils::KovaContext ctx;
                    ctx.init(&thread, &renderer);
                    ctx.pixel[0] = x;
                    ctx.pixel[1] = y;
                    ctx.sampleIndex = s;
                    ctx.rayFlags = KUtils::kRayCamera;
                    // The rays start at z = 10 over x and y from -2 to 1.5, well inside the plane,
                    // so each one reaches the ground.
                    ctx.setRay({-2.0f + 0.5f * float(x), -2.0f + 0.5f * float(y), 10.0f},
                               {0, 0, -1}, 0.0f, 1e18f);
                    ctx.trace();
                    sum += ctx.resultColor.r;
                }
            }
        }
        return float(sum / (64.0 * spp));
    }
};

TEST_F(FireLightsFixture, PlaneBesideTheFireIsLit) {
    LitPlane plane;
    FireLightArray lights;
    // The 120 lights are too many for one pack, so traversal over several packs is covered too.
    // They sit at x from -3 to -2.55, beside the measured area, and no ray passes through them.
    for (int i = 0; i < 120; ++i) {
        lights.append(light({-3.0f + 0.05f * float(i % 10), float(i / 10) * 0.05f, 1.0f},
                            {0.2f, 0.1f, 0.05f}, 0.3f));
    }
    use(lights);
    fire.decay = 2;
    fire.subdivs = 2;
    fire.makeShadowSamplers(4);
    plane.lights.addModuleLight(&fire);
    // The first run has the light registered but disabled. An exact zero proves that nothing else
    // in the scene adds light.
    fire.disabled = true;
    const float dark = plane.mean(1);
    fire.disabled = false;
    const float lit = plane.mean(2);
    EXPECT_EQ(dark, 0.0f);
    EXPECT_GT(lit, 0.01f);
    // The direct sum agrees with the sampled light within the noise of a few samples.
    fire.mode = 0;
    const float direct = plane.mean(1);
    // Both modes estimate the same lighting, but the sampled one is random, hence a tolerance of a
    // quarter of the direct value.
    EXPECT_NEAR(lit, direct, 0.25f * direct);
}

TEST_F(FireLightsFixture, PhotonsCarryPowerOverProbabilityAndNoneWithoutWeight) {
    LitPlane plane;
    ShadingPoint sp({0, 0, 0});
    sp.ctx.renderer = &plane.renderer;

    FireLightArray dark;
    dark.append(light({0, 0, 1}, {0, 0, 0}, 1.0f));
    dark.append(light({1, 0, 1}, {0, 0, 0}, 1.0f));
    use(dark);
    // Repeated attempts show that no draw produces a photon when each light has zero probability.
    // None is counted as dropped either, as nothing was offered to the store.
    for (int i = 0; i < 20; ++i) {
        fire.emitPhoton(sp.ctx, 1.0f);
    }
    EXPECT_TRUE(plane.renderer.photons.records().empty());
    EXPECT_EQ(plane.renderer.photons.dropped(), 0u);

    FireLightArray one;
    one.append(light({0, 0, 5}, {1, 2, 3}, 0.5f));
    use(one);
    // The power factors multiply to 0.5, so the light's red of 1 and blue of 3 become 0.5 and 1.5.
    // With a single light its pick probability is 1 and changes nothing.
    fire.photonMult = 2.0f;
    // The context flag is expected on the stored photon, which is checked below.
    sp.ctx.contextFlags |= KUtils::kPhotonDiffuseOnly;
    fire.emitPhoton(sp.ctx, 0.5f);
    const auto photons = plane.renderer.photons.records();
    ASSERT_EQ(photons.size(), 1u);
    // 0.5 x 2 x 2 x 0.25 x colour / 1.
    EXPECT_NEAR(photons[0].power.r, 0.5f, 1e-6f);
    EXPECT_NEAR(photons[0].power.b, 1.5f, 1e-6f);
    const Vector d = photons[0].position - Vector{0, 0, 5};
    // The photon starts on the light's sphere, at the radius of 0.5 from the centre, and not at
    // the centre itself.
    EXPECT_NEAR(std::sqrt(KUtils::dot(d, d)), 0.5f, 1e-5f);
    EXPECT_NEAR(KUtils::dot(photons[0].direction, photons[0].direction), 1.0f, 1e-5f);
    EXPECT_EQ(photons[0].flags, KUtils::kPhotonDiffuseOnly);
    EXPECT_EQ(photons[0].time, 0.0f);
}

} // namespace
