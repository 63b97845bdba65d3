/*
 * Turns a list of point lights with radii into illumination and photons. setLights copies the
 * list, sorts it into spatial packs and then derives pick probabilities, in that order because the
 * sort moves the lights. For a shading point, illuminate resets a sampler, then either draws among
 * the candidates that buildCandidates leaves or adds up the lights in directSum; both leave
 * partial sums in the sampler, from which the render channels are filled. emitPhoton works from
 * the probabilities and the lights alone, without the packs.
 */
#include "fluid/render/fire_lights.h"

#include "core/ray_channel_data.h"

#include "fluid/render/render_driver_access.h"
#include "fluid/volume/volume_flags.h"
#include "fluid/volume/volume_types.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace TrnRender {

using KUtils::Color;
using KUtils::KovaContext;
using KUtils::Vector;
using TrnVolume::length;
using TrnVolume::operator*;
using TrnVolume::operator+;

namespace {

// Sorts by one coordinate of the position, smallest first.
class AxisSort : public TrnVolume::LightSort {
public:
    bool compare(const FireLightProps& a, const FireLightProps& b) const override {
        return b.position[axis] < a.position[axis];
    }
    int axis = 0;
};

bool appendPack(const FireLightProps* lights, int first, int count, FireLightPackArray& packs) {
    FireLightPack p;
    p.first = first;
    p.last = first + count - 1;
    Vector lo = lights[first].position, hi = lo;
    for (int i = first; i <= p.last; ++i) {
        const FireLightProps& l = lights[i];
        p.maxIntensity = std::max(p.maxIntensity, fireLightIntensity(l.color));
        p.maxRadius = std::max(p.maxRadius, l.radius);
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], l.position[k]);
            hi[k] = std::max(hi[k], l.position[k]);
        }
    }
    // The bits of c choose the high side per axis: 4 for x, 2 for y, 1 for z, so c = 5 is (hi.x,
    // lo.y, hi.z). buildCandidates relies on corner 0 being the minimum and corner 7 the maximum.
    for (int c = 0; c < 8; ++c) {
        p.corners[c] = {(c & 4) ? hi.x : lo.x, (c & 2) ? hi.y : lo.y, (c & 1) ? hi.z : lo.z};
    }
    return packs.append(p);
}

// Recurses into the first half and loops on the second, so the packs come out in index order and
// cover the range without gaps. A range splits only if its half exceeds 50: 101 lights stay one
// pack, while 250 become packs of 62, 63, 62 and 63.
bool buildPacks(AxisSort& sort, FireLightProps* scratch, int first, int count, int depth,
                FireLightPackArray& packs) {
    int half = count / 2;
    for (;;) {
        // Set anew on each round, because the recursion below leaves its own axis in the shared
        // sorter.
        sort.axis = depth % 3;
        TrnVolume::sortFireLights(sort, first, count, scratch);
        if (kFireLightPackLeaf >= half) {
            break;
        }
        ++depth;
        if (!buildPacks(sort, scratch, first, half, depth, packs)) {
            return false;
        }
        first += half;
        count -= half;
        half = count / 2;
    }
    return appendPack(sort.data, first, count, packs);
}

uint32_t nextRandom(uint32_t& state) {
    // xorshift32; a zero state would stay zero.
    uint32_t x = state ? state : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    state = x;
    return x;
}

float unitRandom(uint32_t& state) {
    // The top 24 bits fit a float exactly, so the result stays below 1; converting all 32 bits
    // could round up to 1.
    return float(nextRandom(state) >> 8) * (1.0f / 16777216.0f);
}

// The random numbers of one shading point start from the point itself (FNV-1a over its pixel,
// sample, depth and position), so a picture does not depend on which thread shaded what before.
uint32_t pointSeed(const KovaContext& ctx) {
    uint32_t h = 2166136261u;
    auto mix = [&h](uint32_t v) { h = (h ^ v) * 16777619u; };
    mix(uint32_t(ctx.pixel[0]));
    mix(uint32_t(ctx.pixel[1]));
    mix(uint32_t(ctx.sampleIndex));
    mix(uint32_t(ctx.rayDepth));
    for (float f : {ctx.hitPoint.x, ctx.hitPoint.y, ctx.hitPoint.z}) {
        uint32_t bits;
        std::memcpy(&bits, &f, sizeof bits);
        mix(bits);
    }
    return h;
}

// A unit vector uniform over the sphere: cos(theta) = 1 - 2m, phi = 2 pi l.
Vector sphereDirection(float m, float l) {
    const float cosT = 1.0f - 2.0f * m;
    const float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
    const float phi = 2.0f * std::numbers::pi_v<float> * l;
    return {sinT * std::cos(phi), sinT * std::sin(phi), cosT};
}

float colorMean(const Color& c) {
    return (c.r + c.g + c.b) / 3.0f;
}

Color clampedTransmission(const Color& t) {
    return {std::max(0.0f, t.r), std::max(0.0f, t.g), std::max(0.0f, t.b)};
}

Color weighBRDF(KUtils::BRDFSampler& brdf, const KovaContext& ctx, const Vector& w, Color c,
                int parts) {
    Color unscaled = c;
    return brdf.eval(ctx, w, c, unscaled, 1e18f, parts);
}

} // namespace

bool buildLightPacks(FireLightArray& lights, FireLightPackArray& packs) {
    packs.clear();
    if (lights.count <= 0) {
        return true;
    }
    AxisSort sort;
    // The sorter is itself the light array, so the lights are moved into it and moved back
    // afterwards, also on failure; the caller keeps its lights, though perhaps in a new order.
    static_cast<FireLightArray&>(sort) = std::move(lights);
    FireLightArray scratch;
    bool ok = scratch.setSize(sort.count, nullptr, true);
    ok = ok && buildPacks(sort, scratch.data, 0, sort.count, 0, packs);
    lights = std::move(static_cast<FireLightArray&>(sort));
    if (!ok) {
        packs.clear();
    }
    return ok;
}

bool buildLightProbabilities(const FireLightArray& lights, FireLightProbArray& probs) {
    probs.clear();
    if (lights.count <= 0) {
        return true;
    }
    if (!probs.setSize(lights.count, nullptr, true)) {
        return false;
    }
    // Two lights of intensity 1 with radii 1 and 2 weigh 1 and 4, giving probabilities 0.2 and 0.8
    // and cumulative values 0.2 and 1.
    double total = 0.0;
    for (const FireLightProps& l : lights) {
        total += double(fireLightIntensity(l.color)) * double(l.radius) * double(l.radius);
    }
    double running = 0.0;
    for (int i = 0; i < lights.count; ++i) {
        const FireLightProps& l = lights[i];
        const double w = double(fireLightIntensity(l.color)) * double(l.radius) * double(l.radius);
        const double p = total >= 1e-10 ? w / total : 0.0;
        running += p;
        probs[i].probability = float(p);
        probs[i].cumulative = float(running);
    }
    // Rounding could leave the last sum a little below 1 and a draw above it. This also closes the
    // table when all probabilities are 0.
    probs[lights.count - 1].cumulative = 1.0f;
    return true;
}

// With cumulative values 0.2, 0.5 and 1, u = 0.3 tests index 1, then index 0, and ends at 1. The
// search needs non-decreasing values and answers the last index if none reaches u.
int pickCumulative(const FireLightProb* probs, int n, float u) {
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (probs[mid].cumulative >= u) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

// Inverts the cumulative distribution of a trapezoid that rises over 1 - f, stays flat and falls
// over 1 - f. For f = 0.8 each ramp holds t = 0.125 of the photons; x = 0.125 gives 0.2 and x =
// 0.875 gives 0.8 from either neighbouring branch, so the pieces join.
float photonTime(float x, float f) {
    if (!(f < 0.999999f) || f <= 0.0f) {
        return x;
    }
    const float t = 0.5f * (1.0f - f) / f;
    if (x <= t) {
        return std::sqrt(2.0f * x * (1.0f - f) * f);
    }
    if (x >= 1.0f - t) {
        return 1.0f - std::sqrt(2.0f * (1.0f - x) * (1.0f - f) * f);
    }
    return (1.0f - 2.0f * (1.0f - f)) * (x - t) / (1.0f - 2.0f * t) + (1.0f - f);
}

bool FireLightsKova::setLights(const FireLightArray& from, float radiusMult) {
    // The argument must not be this object's own list, which is emptied before the argument is
    // read.
    lights.clear();
    packs.clear();
    probs.clear();
    if (from.count > 0 && !lights.reserveExact(from.count)) {
        return false;
    }
    for (const FireLightProps& l : from) {
        FireLightProps c = l;
        c.radius *= radiusMult;
        lights.append(c);
    }
    // Packs come first: building them reorders lights, and probs[i] must describe lights[i]. A
    // failure in either empties all three lists, so no half-built set remains.
    if (!buildLightPacks(lights, packs) || !buildLightProbabilities(lights, probs)) {
        lights.clear();
        packs.clear();
        probs.clear();
        return false;
    }
    return true;
}

bool FireLightsKova::configure(const FireLightArray& from, const FireLightSettings& s) {
    // The radii grow by radiusMult, which under decay 2 would raise the light by its square;
    // dividing both multipliers by that square cancels this. With radiusMult 2 the squared radius
    // is 4 times larger and the multiplier a quarter.
    const float k = 1.0f / (s.radiusMult * s.radiusMult);
    const float l = s.lightsMult * k, self = s.selfMult * k;
    if (l == 0.0f && self == 0.0f) {
        // Returns before the lists are touched, so those of an earlier call stay; isEnabledFor
        // keeps illuminate and emitPhoton from using them.
        disabled = true;
        return true;
    }
    disabled = false;
    selfMult = self;
    lightsMult = l;
    decay = s.decay;
    subdivs = s.subdivs;
    causticSubdivs = s.causticSubdivs;
    mode = s.subdivs != 0 ? 1 : 0;
    selfShadow = s.selfShadow;
    cutoff = s.cutoff;
    return setLights(from, s.radiusMult);
}

bool FireLightsKova::shadesVolume(const KovaContext& ctx) const {
    // The volume illuminator's light contexts name the shader they light and skip the facing
    // test.
    return ctx.volume != nullptr || (ctx.contextFlags & 0x20) != 0;
}

bool FireLightsKova::shadesOwnVolume(const KovaContext& ctx) const {
    // The null check keeps a context without a volume from matching a light without one.
    return volume && ctx.volume == static_cast<const void*>(volume);
}

bool FireLightsKova::isEnabledFor(const KovaContext& ctx) {
    if (disabled || !volume) {
        return false;
    }
    // With selfShadow 2 and this volume flag, the lights skip only their own grid; surfaces and
    // other volumes still receive them.
    const bool computesSelfIllum =
        (volume->flags & TrnVolume::kVolFlagAdditionalLights) != 0 && selfShadow == 2;
    return !(shadesOwnVolume(ctx) && computesSelfIllum);
}

float FireLightsKova::attenuation(float radius, float distance) const {
    if (decay == 0 || distance <= 0.0f) {
        return 1.0f;
    }
    // A decay other than 0 or 1 takes the squared ratio: radius 2 at distance 4 gives 0.5 for
    // decay 1 and 0.25 otherwise. The cap below holds the result at 1 within the radius.
    const float ratio = decay == 1 ? radius / distance : (radius * radius) / (distance * distance);
    return std::min(1.0f, ratio);
}

// Fills s.candidates with the lights to sample at s.point, dropping whole packs before looking at
// single lights. It expects s.point and s.normal to be set. Candidates point into lights, so that
// array must not be rebuilt while they are in use.
void FireLightsKova::buildCandidates(PointShadowSampler& s, const KovaContext& ctx) const {
    const KUtils::KovaRenderer* core = ctx.getKovaCore();
    const float j = core ? core->lightThresholdScale() : 1.0f;
    const float mult = shadesOwnVolume(ctx) ? selfMult : lightsMult;
    const bool volumeShaded = shadesVolume(ctx);
    s.candidates.clear();
    s.total = 0.0;
    const Vector p = s.point, n = s.normal;
    for (const FireLightPack& pack : packs) {
        const Vector& lo = pack.corners[0];
        const Vector& hi = pack.corners[7];
        const bool inside =
            p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y && p.z >= lo.z && p.z <= hi.z;
        if (!inside) {
            if (!volumeShaded) {
                int behind = 0;
                for (const Vector& c : pack.corners) {
                    // If all eight corners lie behind the surface plane, so does the whole box,
                    // and none of the pack's lights can face the point.
                    behind += KUtils::dot(c - p, n) < 1e-6f ? 1 : 0;
                }
                if (behind == 8) {
                    continue;
                }
            }
            // h is the attenuation the pack's brightest intensity needs to reach cutoff.
            // Attenuation never exceeds 1, so a larger h drops the pack; the value 2 forces that
            // when the product is not positive. With cutoff 0.01, scale 1, intensity 4 and mult 1,
            // h is 0.0025, which radius 1 under decay 2 reaches up to distance 20.
            const float denom = j * pack.maxIntensity * mult;
            const float h = denom > 0.0f ? cutoff / denom : 2.0f;
            if (h > 1.0f) {
                continue;
            }
            if (decay == 1 || decay == 2) {
                bool anyNear = false;
                for (const Vector& c : pack.corners) {
                    const Vector v = c - p;
                    const float d2 = KUtils::dot(v, v);
                    const float reach = decay == 2 ? pack.maxRadius * pack.maxRadius / d2
                                                   : pack.maxRadius / std::sqrt(d2);
                    if (!(h > reach)) {
                        anyNear = true;
                        break;
                    }
                }
                if (!anyNear) {
                    continue;
                }
            }
        }
        for (int i = pack.first; i <= pack.last; ++i) {
            const FireLightProps& l = lights[i];
            const Vector v = l.position - p;
            if (!volumeShaded && KUtils::dot(v, n) < 1e-6f) {
                continue;
            }
            const float d = length(v);
            if (!(d > 0.0f)) {
                continue;
            }
            const float weight = attenuation(l.radius, d) * mult;
            const float intensity = fireLightIntensity(l.color) * weight;
            s.total += double(intensity);
            s.candidates.push_back({&l, v * (1.0f / d), d, weight, float(s.total), intensity});
        }
    }
}

// Goes through the lights without packs or random draws, aiming each shadow ray at the light's
// centre. The sums in s are added to, not reset, so the caller must clear them first, as
// illuminate does.
KUtils::Color FireLightsKova::directSum(PointShadowSampler& s, KovaContext& ctx,
                                        KovaContext* shadow) const {
    const KUtils::KovaRenderer* core = ctx.getKovaCore();
    const float j = core ? core->lightThresholdScale() : 1.0f;
    const float mult = shadesOwnVolume(ctx) ? selfMult : lightsMult;
    const bool volumeShaded = shadesVolume(ctx);
    const bool separate = !diffuseChannels.empty() || !specularChannels.empty();
    for (const FireLightProps& l : lights) {
        const Vector v = l.position - s.point;
        const float d = length(v);
        if (d < 1e-6f) {
            continue;
        }
        const Color c = l.color * (attenuation(l.radius, d) * mult);
        // Tests the attenuated light before the shadow ray is traced, so a light below cutoff
        // costs no ray. The negated form also drops a NaN.
        if (!(cutoff <= colorMean(c) * j) || (!volumeShaded && KUtils::dot(v, s.normal) < 1e-6f)) {
            continue;
        }
        const Vector w = v * (1.0f / d);
        const Color e = c * clampedTransmission((shadow ? *shadow : ctx).traceShadow(w, d));
        s.unweighted = s.unweighted + e * std::max(0.0f, KUtils::dot(w, s.normal));
        if (s.brdf) {
            if (separate) {
                s.part1 = s.part1 + weighBRDF(*s.brdf, ctx, w, e, 1);
                s.part2 = s.part2 + weighBRDF(*s.brdf, ctx, w, e, 2);
            } else {
                s.part1 = s.part1 + weighBRDF(*s.brdf, ctx, w, e, 3);
            }
        }
    }
    return s.part1 + s.part2;
}

KUtils::Color FireLightsKova::PointShadowSampler::sample(Color& out, KovaContext& ctx,
                                                         KovaContext* child, float u, bool& valid) {
    out = Color{};
    valid = true;
    if (candidates.empty() || total < 1e-10) {
        return out;
    }
    const int n = int(candidates.size());
    // Candidates are drawn in proportion to intensity. A cumulative value rounded to float may
    // fall short of target, in which case the search still ends on the last candidate.
    const double target = double(u) * total;
    int lo = 0, hi = n - 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (double(candidates[size_t(mid)].cumulative) >= target) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    const Candidate& c = candidates[size_t(lo)];
    if (!(c.intensity > 0.0f)) {
        return out;
    }
    // Divides the light's contribution by its chance of being picked, intensity / total. With
    // intensities 1 and 3, total is 4 and the second light, picked 3 times in 4, is scaled by 4/3;
    // before shadows, the mean of e's three components then equals total whichever light is drawn.
    Color e = c.light->color * float(total * double(c.weight) / double(c.intensity));
    const float m = value1 >= 0.0f ? value1 : unitRandom(random);
    const Vector s = sphereDirection(m, unitRandom(random));
    // Aims at a random point on a sphere of half the light's radius, which softens the shadow; the
    // attenuation in weight stays that of the centre.
    const Vector toLight = c.direction * c.distance + s * (c.light->radius * 0.5f);
    const float len = length(toLight);
    const Vector w = len > 0.0f ? toLight * (1.0f / len) : Vector{0, 0, 1};
    KovaContext& shadow = child ? *child : ctx;
    e = e * clampedTransmission(shadow.traceShadow(w, len));
    // Added before the brdf check, so a sampler without one still gathers the unweighted light.
    unweighted = unweighted + e * std::max(0.0f, KUtils::dot(normal, w));
    if (!brdf) {
        return out;
    }
    const bool separate =
        light && (!light->diffuseChannels.empty() || !light->specularChannels.empty());
    if (separate) {
        const Color a = weighBRDF(*brdf, ctx, w, e, 1);
        const Color b = weighBRDF(*brdf, ctx, w, e, 2);
        part1 = part1 + a;
        part2 = part2 + b;
        out = a + b;
    } else {
        out = weighBRDF(*brdf, ctx, w, e, 3);
        part1 = part1 + out;
    }
    return out;
}

void FireLightsKova::PointShadowSampler::scale(float factor) {
    unweighted = unweighted * factor;
    part1 = part1 * factor;
    part2 = part2 * factor;
}

void FireLightsKova::illuminate(Color& out, KovaContext& ctx, KUtils::BRDFSampler& brdf, int skip) {
    out = Color{};
    if (skip >= 0 || !isEnabledFor(ctx)) {
        return;
    }
    // A context from a slot the samplers were not made for gets one of its own.
    PointShadowSampler local;
    const size_t slot = ctx.threadDataIndex;
    PointShadowSampler& s = slot < samplers.size() ? samplers[slot] : local;
    // Samplers are reused from point to point, so the inputs and sums are reset first;
    // buildCandidates below already reads the point and the normal.
    s.light = this;
    s.point = ctx.hitPoint;
    s.normal = ctx.shadingNormal;
    s.brdf = &brdf;
    s.unweighted = s.part1 = s.part2 = Color{};
    s.random = pointSeed(ctx);
    if (mode == 1) {
        buildCandidates(s, ctx);
    }
    KovaContext* shadow = ctx.newSpawnContext(KUtils::kSpawnShadow, Color{1, 1, 1}, ctx.rayFlags,
                                              ctx.shadingNormal, -1);
    if (shadow) {
        shadow->hitPoint = ctx.hitPoint;
        shadow->shadingNormal = ctx.shadingNormal;
        if (ctx.contextFlags & 0x100) {
            shadow->contextFlags |= 0x80000;
        }
        // Lets the grid's shading recognise a shadow ray towards its own fire lights.
        shadow->samplingField = this;
    }
    if (mode == 1) {
        const int n = (ctx.spawnKind == 3) ? 0 : subdivs * subdivs;
        KUtils::runAdaptive(out, s, ctx, shadow, n, samplerTag);
    } else {
        out = directSum(s, ctx, shadow);
    }
    if (shadow) {
        ctx.releaseContext(shadow);
    }
    if (auto* store = static_cast<KUtils::RayChannelData*>(ctx.channelData)) {
        const std::pair<const std::vector<int>*, Color> writes[4] = {
            {&totalChannels, out},
            {&unweightedChannels, s.unweighted},
            {&diffuseChannels, s.part1},
            {&specularChannels, s.part2}};
        // Adds instead of storing, so other contributions to the same channel survive; ids without
        // storage are skipped.
        for (const auto& [ids, value] : writes) {
            for (int id : *ids) {
                if (auto* v = static_cast<float*>(store->getChannelPtr(id))) {
                    v[0] += value.r;
                    v[1] += value.g;
                    v[2] += value.b;
                }
            }
        }
    }
}

void FireLightsKova::emitPhoton(KovaContext& ctx, float energyScale) {
    if (!isEnabledFor(ctx) || lights.count <= 0 || probs.count != lights.count) {
        return;
    }
    KUtils::KovaRenderer* core = ctx.getKovaCore();
    if (!core) {
        return;
    }
    PointShadowSampler local;
    const size_t slot = ctx.threadDataIndex;
    uint32_t& rng = slot < samplers.size() ? samplers[slot].random : local.random;
    const int i = lights.count == 1 ? 0 : pickCumulative(probs.data, probs.count, unitRandom(rng));
    const float p = probs[i].probability;
    // A light of no weight is never picked by a sound draw and carries no power.
    if (!(p > 0.0f)) {
        return;
    }
    const FireLightProps& l = lights[i];
    float time = 0.0f;
    if (driverSettings().motionBlur) {
        time = photonTime(unitRandom(rng), core->shutterEfficiency());
    }
    const float m0 = unitRandom(rng), l0 = unitRandom(rng);
    const Vector at = l.position + sphereDirection(m0, l0) * l.radius;
    const float m1 = unitRandom(rng), l1 = unitRandom(rng);
    const Vector dir = sphereDirection(m1, l1);
    // Dividing by p makes up for uneven picking: since p is intensity * radius^2 / total, photons
    // carry the same mean power whichever light they leave. With energyScale and photonMult 1,
    // intensity 1 and radii 1 and 2, p is 0.2 and 0.8 and both come to 10.
    const Color power = l.color * (energyScale * photonMult * 2.0f * l.radius * l.radius / p);
    const int flags =
        (ctx.contextFlags & KUtils::kPhotonDiffuseOnly) ? KUtils::kPhotonDiffuseOnly : 0;
    core->photons.startPhoton(ctx, at, dir, time, power, flags);
}

} // namespace TrnRender
