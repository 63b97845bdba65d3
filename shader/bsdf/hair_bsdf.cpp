/*
 * Shades a hair strand as the sum of four coloured lobes: diffuse, primary, secondary and
 * transmission. init prepares the colours, widths, lobe probabilities and a frame around the
 * fibre, and the other methods read that state. For direct light the order is getBRDF, then eval
 * and multiplyLight per light, then finishLight, which folds the current sums into totals. For
 * sampled rays setupContext picks one lobe and fills in the new ray with its direction, density
 * and weight. traceForward asks the light integrator for the lighting, then writes the result, the
 * transparency and the output channels.
 */
#include "shader/bsdf/hair_bsdf.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "shader/bsdf/bsdf_output.h"
#include "shader/bsdf/shading_normal.h"

#include <boost/math/special_functions/erf.hpp>

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979323846f;
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kDensityFloor = 3.183098861837907e-7f;
constexpr uint64_t kRayFlagShadow = 0x8;
constexpr uint64_t kRayFlagGI = 0x10;
constexpr uint64_t kRayFlagNoSpecular = 0x200;
// This mask is kOpacityQueryForce plus the shadow bit 0x8. The force mask also contains kRayFlagGI
// (0x10), so in init a GI ray passes the query test whatever opacityQueryCount holds.
constexpr uint64_t kOpacityQueryBlock = 0x40038;
constexpr uint64_t kOpacityQueryForce = 0x40030;
constexpr uint32_t kChannelFlagNoLit = 0x4;
// The hair channels.
constexpr int kChAlbedo = 101, kChSpecular = 102, kChTransmission = 103, kChShadowLit = 105;
constexpr int kChSpecularLight = 106, kChDiffuseLit = 107, kChLit = 108, kChRawLight = 110;
constexpr int kChLightDiffuse = 111, kChLightShadow = 112, kChSpecularColour = 118;
constexpr int kChLightCopy = 119, kChTransmissionColour = 120, kChLightCopy2 = 121;
constexpr int kChShadowFraction = 128, kChLitCopy = 129, kChRawLightCopy = 130;

float clamp01(float v) {
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; // NaN gives 0
}
Color clamp01(const Color& c) {
    return {clamp01(c.r), clamp01(c.g), clamp01(c.b)};
}
Color mul(const Color& a, const Color& b) {
    return {a.r * b.r, a.g * b.g, a.b * b.b};
}
Color scaled(const Color& a, float k) {
    return {a.r * k, a.g * k, a.b * k};
}
Color plus(const Color& a, const Color& b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Color minus(const Color& a, const Color& b) {
    return {a.r - b.r, a.g - b.g, a.b - b.b};
}
// Floored at 0, so a transparency above 1 gives no negative opacity.
Color oneMinus(const Color& t) {
    return {std::max(1.0f - t.r, 0.0f), std::max(1.0f - t.g, 0.0f), std::max(1.0f - t.b, 0.0f)};
}
float largest(const Color& c) {
    return std::max({c.r, c.g, c.b});
}
Vector crossOf(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The MIS weight q / (p2 + q) of the light's squared density q; 0 without either density.
float misFactor(float q, float p2) {
    // Both arguments are already squared, so this is the power heuristic: q = 4 and p2 = 1 give
    // 0.8. The negated test also turns a NaN sum into 0.
    const float den = p2 + q;
    if (!(den > 0.0f)) {
        return 0.0f;
    }
    // An infinite q would make q / den infinity over infinity, which is NaN.
    if (std::isinf(q)) {
        return 1.0f;
    }
    return q / den;
}

// erf by odd symmetry.
float oddErf(float x) {
    return x < 0.0f ? -float(boost::math::erf(double(-x))) : float(boost::math::erf(double(x)));
}
float oddErfInv(float x) {
    return x < 0.0f ? -float(boost::math::erf_inv(double(-x)))
                    : float(boost::math::erf_inv(double(x)));
}

void setChannel(RayChannelData* store, int channel, const Color& c) {
    const float v[3] = {c.r, c.g, c.b};
    store->setChannel(channel, v);
}

// The context's channel store with a layout, or none.
RayChannelData* channelsOf(const KovaContext& ctx) {
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    return store && store->layout ? store : nullptr;
}

// Without a renderer the answer is false, so the lit channels are then written.
bool noLitChannels(const KovaContext& ctx) {
    return ctx.renderer && (ctx.renderer->channelFlags & kChannelFlagNoLit);
}

} // namespace

// Clears only the sums that are in use, so gatherChannels and channelList must be set before the
// call. A reused object would otherwise carry the sums of its previous hit into this one.
void HairBSDF::resetSums() {
    if (gatherChannels) {
        curDiffuse = curShadow = curSpecular = curTransmission = curRawTransmission = Color();
        totalDiffuse = totalShadow = totalSpecular = totalTransmission = totalRawTransmission =
            Color();
    }
    if (channelList) {
        resultSum = resultTotal = Color();
    }
}

void HairBSDF::init(KovaContext& ctx, const HairRecord& hair, const HairLobeRecord& lobes) {
    context = &ctx;
    if (ctx.rayFlags & kRayFlagShadow) {
        transparency = hair.transparency;
        gatherChannels = 0;
        channelList = nullptr;
        cachedGI = lobes.cachedGI;
        // Nothing else is set on these rays; the lobe sum a pooled object kept must not leak
        // into getLightMult.
        colorSum = Color();
        return;
    }
    // 1-2
    const float k = ctx.giDepth < 3 ? 1.0f - 0.1f * float(ctx.giDepth) : 0.7f;
    diffuseColor = hair.diffuseColor;
    transparency = hair.transparency;
    primaryColor = lobes.primaryColor;
    // With secondaryFromTransmission set, the secondary colour is the transmission colour squared
    // per channel: 0.5 becomes 0.25.
    secondaryColor = lobes.secondaryFromTransmission
                         ? mul(lobes.transmissionColor, lobes.transmissionColor)
                         : lobes.secondaryColor;
    transmissionColor = lobes.transmissionColor;
    // The factor k shrinks glossiness with GI depth, so deeper bounces see wider lobes. For
    // glossiness 0.9 the width is 0.1 at depth 0, 0.28 at depth 2 and 0.37 from depth 3 on.
    primaryWidth = 1.0f - k * lobes.glossiness[0];
    secondaryWidth = 1.0f - k * lobes.glossiness[1];
    transmissionWidth = 1.0f - k * lobes.glossiness[2];
    azimuthWidth = 1.0f - k * lobes.glossiness[3];
    simplifyForGI = lobes.simplifyForGI;
    cachedGI = lobes.cachedGI;
    transmissionAsSpecular = lobes.transmissionAsSpecular;
    lightMult = lobes.lightMult;
    primaryTable = lobes.primaryTable;
    transmissionTable = lobes.transmissionTable;
    diffuseTable = lobes.diffuseTable;
    channelList = lobes.channelList;
    // 3
    diffuseColor = clamp01(diffuseColor);
    primaryColor = clamp01(primaryColor);
    secondaryColor = clamp01(secondaryColor);
    transmissionColor = clamp01(transmissionColor);
    transparency = clamp01(transparency);
    // 4
    if (simplifyForGI && ctx.giDepth > 0) {
        // Folds every lobe into the diffuse one on GI bounces. Transmission is weighted by half
        // the squared mean of its two widths: widths 0.4 and 0.6 give m = 0.5 and f = 0.125, so a
        // transmission of 0.8 adds 0.1.
        const float m = (transmissionWidth + azimuthWidth) * 0.5f;
        // Widths from glossiness far outside [0, 1] must not make inf x 0 here.
        const float f = std::min(0.5f * m * m, 1e30f);
        diffuseColor = plus(diffuseColor,
                            plus(plus(primaryColor, secondaryColor), scaled(transmissionColor, f)));
        // These colours now live in diffuseColor; leaving them set would count them twice.
        primaryColor = secondaryColor = transmissionColor = Color();
    }
    // 5
    auto lobeSum = [&] {
        // Adds the largest channel of each lobe, which is never below the largest channel of the
        // summed colour, so capping this sum bounds every channel. It captures by reference, so
        // the later call sees the colours as changed by then.
        return largest(diffuseColor) + largest(primaryColor) + largest(secondaryColor) +
               largest(transmissionColor);
    };
    const float cap = (ctx.rayFlags & kRayFlagGI) ? 0.9f : 1.0f;
    float s = lobeSum();
    if (s > cap) {
        // One factor for all lobes keeps their hue and balance. On a GI ray a sum of 1.5 gives f =
        // 0.9 / 1.5 = 0.6.
        const float f = cap / s;
        diffuseColor = scaled(diffuseColor, f);
        primaryColor = scaled(primaryColor, f);
        secondaryColor = scaled(secondaryColor, f);
        transmissionColor = scaled(transmissionColor, f);
    }
    // 6: the renderer's hair opacity o is a coverage: it passes 1 - o.
    const bool query = (ctx.opacityQueryCount > 0 && !(ctx.rayFlags & kOpacityQueryBlock)) ||
                       (ctx.rayFlags & kOpacityQueryForce);
    const Color& t = transparency;
    // The two largest values add up to 1 only when t is grey: (0.2, 0.5, 0.5) gives 0.5 + 0.8 =
    // 1.3 and keeps its own transparency. A grey t is replaced, so a renderer opacity of 0.3 gives
    // 0.7. The renderer pointer is tested before its settings are read.
    if (query && std::fabs(largest(t) + largest(oneMinus(t)) - 1.0f) < 1e-6f && ctx.renderer) {
        const float v = 1.0f - clamp01(ctx.renderer->settings.getHairOpacity(ctx));
        transparency = {v, v, v};
    }
    // 7
    const Color m = mul(clamp01(lobes.overallColor), oneMinus(transparency));
    // m holds the overall colour times the opacity left after the possible replacement above, so
    // this step has to follow it. What the strand lets through is not also scattered.
    diffuseColor = mul(diffuseColor, m);
    primaryColor = mul(primaryColor, m);
    secondaryColor = mul(secondaryColor, m);
    transmissionColor = mul(transmissionColor, m);
    // A tangent without a direction (zero or not finite) leaves every lobe black.
    Vector tan = hair.tangent;
    const float tanLen = std::sqrt(dot(tan, tan));
    // Written as a negated comparison so that a NaN length is caught along with zero; the second
    // test catches an overflow to infinity.
    if (!(tanLen > 0.0f) || !std::isfinite(tanLen)) {
        tan = Vector();
        diffuseColor = primaryColor = secondaryColor = transmissionColor = Color();
    }
    // 8
    s = lobeSum();
    // Each probability is a lobe's share of the final colours: largest channels 0.3, 0.1, 0.05 and
    // 0.05 give 0.6, 0.2, 0.1 and 0.1. Black hair gets four zeros, which avoids a division by zero
    // and makes setupContext return 0.
    if (s <= 1e-6f) {
        diffuseProb = primaryProb = secondaryProb = transmissionProb = 0.0f;
    } else {
        diffuseProb = largest(diffuseColor) / s;
        primaryProb = largest(primaryColor) / s;
        secondaryProb = largest(secondaryColor) / s;
        transmissionProb = largest(transmissionColor) / s;
    }
    // 9
    useLightMIS = ctx.renderer && ctx.renderer->lightIntegrator->useLightMIS(ctx) ? 1 : 0;
    // Must come after the last change to the lobe colours, because getLightMult, getNewContext and
    // traceForward use this sum as the strand's whole colour.
    colorSum = plus(plus(diffuseColor, primaryColor), plus(secondaryColor, transmissionColor));
    // 10
    frameY = safeNormalise(crossOf(ctx.rayDir, tan));
    tangent = safeNormalise(tan);
    // This is the part of the reversed ray direction that is perpendicular to the fibre. Azimuth 0
    // therefore faces the viewer and azimuth pi points straight on through the strand, which is
    // where the transmission lobe is centred.
    frameX = safeNormalise(crossOf(frameY, tangent));
    if (!(dot(frameX, frameX) > 0.5f) && dot(tangent, tangent) > 0.5f) {
        // A view along the fibre has no azimuth of its own: any frame around the tangent, so the
        // draws stay unit directions.
        const Vector& tn = tangent;
        // The x axis is skipped when the tangent nearly lies along it, since their cross product
        // would be close to zero.
        const Vector a = std::fabs(tn.x) < 0.9f ? Vector(1, 0, 0) : Vector(0, 1, 0);
        frameY = safeNormalise(crossOf(a, tn));
        frameX = safeNormalise(crossOf(frameY, tn));
    }
    viewLocal[0] = dot(ctx.rayDir, frameX);
    viewLocal[1] = dot(ctx.rayDir, frameY);
    // The cosine between ray and fibre, which the table lookups in eval and setupContext take as
    // their view argument.
    viewLocal[2] = viewLocal[3] = dot(ctx.rayDir, tangent);
    // 11
    effTransparency = transparency;
    gatherChannels = (ctx.contextFlags & kContextGatherHair) && ctx.channelData ? 1 : 0;
    resetSums();
}

// Splits the transparency t between the two sides of a strand so that their product is t again.
// For t = 0.5, side 0 passes 0.75 and the other side 2/3, together 0.5. With kContextNoSides the
// whole t applies at once. On shadow rays init does not set effTransparency, so this call has to
// come before getLightMult.
BRDFSampler* HairBSDF::getBRDF(int side) {
    resetSums();
    const Color& t = transparency;
    if (context && (context->contextFlags & kContextNoSides)) {
        effTransparency = t;
    } else if (side == 0) {
        effTransparency = {(1.0f + t.r) * 0.5f, (1.0f + t.g) * 0.5f, (1.0f + t.b) * 0.5f};
    } else {
        effTransparency = {2.0f * t.r / (1.0f + t.r), 2.0f * t.g / (1.0f + t.g),
                           2.0f * t.b / (1.0f + t.b)};
    }
    return this;
}

// Returns the strand's colour under the incoming multiplier, then dims that multiplier for
// whatever lies behind. The order matters, as the strand must not be dimmed by its own
// transparency. On shadow rays colorSum is black, so only the dimming has an effect.
Color HairBSDF::getLightMult(Color& mult) {
    const Color out = mul(colorSum, mult);
    mult = mul(mult, effTransparency);
    return out;
}

Color HairBSDF::eval(const KovaContext& ctx, const Vector& l, Color& lightColor,
                     Color& unscaledLightColor, float probLight, int flags) {
    const bool sides = !(ctx.contextFlags & kContextNoSides);
    // 1
    if (sides && dot(l, ctx.shadingNormal) < 0.0f) {
        // A light behind the shading normal adds nothing, and both light colours go back to the
        // caller undimmed.
        return Color();
    }
    // 2
    const bool diffuseOn = flags & kEvalDiffuse;
    // On GI rays and in pass kind 3 the specular lobes follow the diffuse flag instead of the
    // highlight flag.
    const bool giLike = (ctx.rayFlags & kRayFlagGI) || ctx.passKind == 3;
    const bool specularOn = (giLike ? (flags & kEvalDiffuse) : (flags & kEvalHighlight)) &&
                            !(ctx.rayFlags & kRayFlagNoSpecular);
    // 3
    const float lt = dot(l, tangent);
    // The sine of the angle between light and fibre, over pi: about 0.318 for light square to the
    // strand and 0 for light along it. The floor at 0 keeps rounding from giving the root of a
    // negative number.
    float d = diffuseOn ? std::sqrt(std::max(1.0f - lt * lt, 0.0f)) / kPi : 0.0f;
    // 4
    float p = 0.0f, q = 0.0f, r = 0.0f;
    if (specularOn) {
        const HairLobeValues v =
            evalHairLobes(l, ctx.rayDir, tangent, primaryTable, transmissionTable, primaryWidth,
                          secondaryWidth, transmissionWidth, azimuthWidth);
        p = v.primary * 0.5f;
        q = v.secondary * 0.5f;
        r = v.transmission * 0.5f;
    }
    // 5
    if (useLightMIS) {
        const float q2 = probLight * probLight;
        const float lx = dot(l, frameX), ly = dot(l, frameY), lz = lt;
        const float vx = viewLocal[0], vy = viewLocal[1];
        const float vl = std::sqrt(vx * vx + vy * vy);
        // A view exactly along the fibre has vl = 0. Then a = 0 makes the primary and secondary
        // densities 0, and a light with a positive density keeps its full weight.
        const float a = vl > 0.0f ? vx / vl : 0.0f;
        if (diffuseOn && diffuseTable) {
            const float pd = hairTablePdf(*diffuseTable, lz, 0.0f, 0.0f);
            // The factor 0.25 squares the half in setupContext, which stores half the table
            // density as sampleDensity. Both sides of the weighting must use the same scale.
            d *= misFactor(q2, pd * pd * 0.25f);
        }
        if (specularOn) {
            if (primaryTable) {
                const float pp = hairTablePdf(*primaryTable, lz, primaryWidth, viewLocal[2]) * a;
                // 0.6168503 is (pi / 4) squared: the pi / 2 in the sampling density of
                // setupContext, halved by its sampleDensity and then squared.
                p *= misFactor(q2, pp * pp * 0.6168503f);
                const float pq = hairTablePdf(*primaryTable, lz, secondaryWidth, viewLocal[2]) * a;
                q *= misFactor(q2, pq * pq * 0.6168503f);
            }
            if (transmissionTable) {
                float phi = std::atan2(ly, lx);
                // atan2 gives a range around 0, but the lobe is centred on pi. An angle of -pi/2
                // has to become 3pi/2, so that phi - kPi is pi/2 and not -3pi/2, far out in the
                // tail.
                if (phi < 0.0f) {
                    phi += kTwoPi;
                }
                float pr = 0.0f;
                if (azimuthWidth >= 1e-6f) {
                    // The share of a normal distribution of deviation azimuthWidth that lies
                    // within pi of its centre, about 0.998 for width 1. Dividing by it makes up
                    // for the cut-off tails, as the sampling in setupContext does. Widths under
                    // 1e-6 skip this and leave the density at 0.
                    const float e = oddErf(kPi / (azimuthWidth * 1.41421356237f));
                    pr = e > 0.0f ? hairTablePdf(*transmissionTable, lz, transmissionWidth,
                                                 viewLocal[2]) *
                                        (kPi / e) * gaussian(azimuthWidth, phi - kPi)
                                  : 0.0f;
                }
                r *= misFactor(q2, pr * pr);
            }
        }
    }
    // 6
    const Color lm = scaled(lightColor, lightMult);
    const Color result = mul(plus(plus(scaled(transmissionColor, r), scaled(secondaryColor, q)),
                                  plus(scaled(primaryColor, p), scaled(diffuseColor, d))),
                             lm);
    // 7
    if (gatherChannels) {
        curDiffuse = plus(curDiffuse, scaled(lm, d));
        // The diffuse light lost to shadow. With lightMult 1, an unscaled light of 2, an arriving
        // light of 0.5 and d = 0.3, this adds 0.45. The diffuse sums leave out diffuseColor, which
        // finishLight multiplies in.
        curShadow = plus(curShadow, scaled(minus(scaled(unscaledLightColor, lightMult), lm), d));
        const Color spec = mul(plus(scaled(secondaryColor, q), scaled(primaryColor, p)), lm);
        curSpecular = plus(curSpecular, spec);
        const Color trans = mul(scaled(transmissionColor, r), lm);
        // Transmission goes into exactly one of the two sums, while the raw sum below receives it
        // in either case and without its colour.
        if (transmissionAsSpecular) {
            curSpecular = plus(curSpecular, trans);
        } else {
            curTransmission = plus(curTransmission, trans);
        }
        curRawTransmission = plus(curRawTransmission, scaled(lm, r));
    }
    // 8
    if (channelList) {
        resultSum = plus(resultSum, result);
    }
    // 9
    const Color& pass = sides ? effTransparency : transparency;
    // Dimmed only after result was taken, so this strand is lit by the light as it arrived and the
    // caller gets back what passes on.
    lightColor = mul(lightColor, pass);
    unscaledLightColor = mul(unscaledLightColor, pass);
    return result;
}

// Scales only the sums of the current light. It has to run after eval and before finishLight,
// because light already in the totals is out of its reach.
void HairBSDF::multiplyLight(const KovaContext&, const Vector&, const Color& k) {
    if (gatherChannels) {
        curDiffuse = mul(curDiffuse, k);
        curShadow = mul(curShadow, k);
        curSpecular = mul(curSpecular, k);
        curTransmission = mul(curTransmission, k);
        curRawTransmission = mul(curRawTransmission, k);
    }
    if (channelList) {
        resultSum = mul(resultSum, k);
    }
}

// Adds the current light to the totals. A non-final call then clears the current sums for the next
// light; a final call writes the channels and leaves them, so another call without a reset would
// add them again.
void HairBSDF::finishLight(const KovaContext& ctx, int final) {
    if (gatherChannels) {
        totalDiffuse = plus(totalDiffuse, curDiffuse);
        totalShadow = plus(totalShadow, curShadow);
        totalSpecular = plus(totalSpecular, curSpecular);
        totalTransmission = plus(totalTransmission, curTransmission);
        totalRawTransmission = plus(totalRawTransmission, curRawTransmission);
    }
    if (final) {
        if (RayChannelData* store = channelsOf(ctx)) {
            setChannel(store, kChLightDiffuse, totalDiffuse);
            setChannel(store, kChLightShadow, totalShadow);
            const Color a = mul(diffuseColor, totalDiffuse);
            setChannel(store, kChLitCopy, a);
            setChannel(store, kChRawLightCopy, totalDiffuse);
            const Color b = mul(totalShadow, diffuseColor);
            setChannel(store, kChShadowLit, b);
            if (!noLitChannels(ctx)) {
                setChannel(store, kChDiffuseLit, a);
                setChannel(store, kChSpecularLight, totalSpecular);
                setChannel(store, kChTransmission, totalTransmission);
                if (store->getChannelPtr(kChShadowFraction)) {
                    auto part = [](float bv, float av) {
                        const float sum = av + bv;
                        // The shadowed share of the diffuse light: b = 0.1 and a = 0.3 give 0.25.
                        // When the sum is 0 the comparison fails and the result is 0, so nothing
                        // is divided by zero.
                        return std::fabs(bv) < 1e18f * std::fabs(sum) ? bv / sum : 0.0f;
                    };
                    setChannel(store, kChShadowFraction,
                               {part(b.r, a.r), part(b.g, a.g), part(b.b, a.b)});
                }
            }
        }
    } else {
        curDiffuse = curShadow = curSpecular = curTransmission = curRawTransmission = Color();
    }
    if (channelList) {
        resultTotal = plus(resultTotal, resultSum);
        // Cleared on final calls too, so a repeated call adds nothing twice here.
        resultSum = Color();
    }
}

KovaContext* HairBSDF::getNewContext(KovaContext& ctx, int&, int mode) {
    if (mode != 2) {
        return nullptr;
    }
    return ctx.newSpawnContext(2, colorSum, 0x8210, ctx.shadingNormal, -1);
}

float HairBSDF::setupContext(const KovaContext& rc, KovaContext& nrc, float u, int) {
    if (u >= 1.0f) {
        u -= 1.0f;
    }
    // 1
    const float probs[4] = {diffuseProb, transmissionProb, primaryProb, secondaryProb};
    // Walks the cumulative probabilities. With 0.6, 0.2, 0.1 and 0.1 in the order of probs, u =
    // 0.7 lands in transmission, and ul = (0.7 - 0.6) / 0.2 = 0.5 is reused as a fresh number
    // within that lobe. The strict comparison never selects a lobe of probability 0, so dividing
    // by prob is defined.
    int lobe = -1;
    float before = 0.0f;
    for (int i = 0; i < 4; ++i) {
        if (u < before + probs[i]) {
            lobe = i;
            break;
        }
        before += probs[i];
    }
    if (lobe < 0) {
        // Reached for black hair, or when rounding leaves the probabilities summing to just below
        // u. Nothing in nrc has been written yet.
        return 0.0f;
    }
    const float prob = probs[lobe];
    const float ul = (u - before) / prob;
    const float v = nrc.getDMCParam(1);
    Vector local;
    float k = 0.0f;
    Color w;
    auto worldOf = [&](const Vector& d) { return frameX * d.x + frameY * d.y + tangent * d.z; };
    Vector omega;
    if (lobe == 0) {
        // 2
        float p = 0.0f;
        const float z = diffuseTable ? hairTableSample(*diffuseTable, ul, 0.0f, 0.0f, p) : 0.0f;
        const float phi = kTwoPi * v, rz = std::sqrt(std::max(0.0f, 1.0f - z * z));
        local = {std::cos(phi) * rz, std::sin(phi) * rz, z};
        omega = worldOf(local);
        // A density under the floor gives weight 0 instead of a huge one that would show as a
        // bright speck.
        k = p >= kDensityFloor ? 1.0f / p : 0.0f;
        const float ot = dot(omega, tangent);
        w = scaled(diffuseColor,
                   k * 2.0f * (2.0f / kPi) * std::sqrt(std::max(1.0f - ot * ot, 0.0f)));
    } else if (lobe == 2 || lobe == 3) {
        // 3
        const float sigma = lobe == 2 ? primaryWidth : secondaryWidth;
        // c is the sine of half the azimuth and s its cosine, so directions crowd towards the
        // viewer and thin out opposite. For v = 0.75, c = 0.5 and the azimuth is 60 degrees: 1 -
        // 2cc = 0.5 and 2cs = 0.866. The density below carries the matching factor s.
        const float c = std::clamp(2.0f * v - 1.0f, -1.0f, 1.0f);
        const float s = std::sqrt(std::max(0.0f, 1.0f - c * c));
        float p = 0.0f;
        const float z =
            primaryTable ? hairTableSample(*primaryTable, ul, sigma, viewLocal[2], p) : 0.0f;
        const float rz = std::sqrt(std::max(0.0f, 1.0f - z * z));
        local = {(1.0f - 2.0f * c * c) * rz, 2.0f * c * s * rz, z};
        omega = worldOf(local);
        const float density = p * 0.5f * kPi * s;
        k = density >= kDensityFloor ? 1.0f / density : 0.0f;
        const float value =
            primaryTable ? hairLobeRNormalized(omega, rc.rayDir, tangent, sigma, *primaryTable)
                         : 0.0f;
        w = scaled(lobe == 2 ? primaryColor : secondaryColor, k * 2.0f * value);
    } else {
        // 4
        const float a = azimuthWidth * 1.41421356237f;
        const float e = oddErf(kPi / a);
        // Inverts the cut-off normal distribution. v = 0.5 gives t = 0, y = 0 and phi = pi,
        // straight through the strand, and v from 0 to 1 covers one full turn.
        const float t = (2.0f * v - 1.0f) * e;
        float phi, g;
        // The inverse error function runs to infinity at -1 and 1. Both ends get g = 0, hence
        // density 0 and a black weight.
        if (t < -0.999999f) {
            phi = 0.0f;
            g = 0.0f;
        } else if (t > 0.999999f) {
            phi = kTwoPi;
            g = 0.0f;
        } else {
            const float y = a * oddErfInv(t);
            g = e != 0.0f ? gaussian(azimuthWidth, y) * kTwoPi / e : 0.0f;
            phi = y + kPi;
        }
        float p = 0.0f;
        const float z = transmissionTable ? hairTableSample(*transmissionTable, ul,
                                                            transmissionWidth, viewLocal[2], p)
                                          : 0.0f;
        const float rz = std::sqrt(std::max(0.0f, 1.0f - z * z));
        local = {std::cos(phi) * rz, std::sin(phi) * rz, z};
        omega = worldOf(local);
        const float density = p * g;
        k = density >= kDensityFloor ? 1.0f / density : 0.0f;
        float value = 0.0f;
        if (transmissionTable) {
            const float n =
                cachedNormTT(*transmissionTable, std::sqrt(std::max(transmissionWidth, 0.0f)),
                             dot(tangent, rc.rayDir), std::sqrt(std::max(azimuthWidth, 0.0f)));
            // A vanishing normalisation gives a black lobe instead of a division by almost zero.
            value = n >= 1e-6f
                        ? hairLobeTT(omega, rc.rayDir, tangent, transmissionWidth, azimuthWidth) / n
                        : 0.0f;
        }
        w = scaled(transmissionColor, k * 2.0f * value);
    }
    // 5-6
    w = scaled(w, 1.0f / prob);
    // Half the density of the chosen lobe alone; the lobe's probability has gone into the weight
    // instead. A density of 2 gives k = 0.5 and stores 1. A rejected sample has k = 0 and stores
    // 0.
    nrc.sampleDensity = k >= 1e-6f ? 0.5f / k : 0.0f;
    nrc.spawnWeight = w;
    // 7
    const Vector h = safeNormalise(omega - rc.rayDir);
    // Mirrors the ray differentials across the plane whose normal is h, the same reflection that
    // turns the incoming direction into omega.
    nrc.dDdx = rc.dDdx - h * (2.0f * dot(h, rc.dDdx));
    nrc.dDdy = rc.dDdy - h * (2.0f * dot(h, rc.dDdy));
    // 8
    if (nrc.parentContext) {
        // The new ray starts at the parent's hit point. Without a parent its origin, direction and
        // range stay as they were.
        nrc.origin = nrc.parentContext->hitPoint;
        nrc.rayDir = nrc.secondDir = omega;
        nrc.minDist = 0.0f;
        nrc.maxDist = rc.renderer ? rc.renderer->settings.rayDistanceLimit() : 1e18f;
        nrc.tMax = nrc.maxDist;
        nrc.hit = nrc.parentContext->hit;
    }
    // Reports that a lobe was chosen, even if the weight came out black.
    return 1.0f;
}

void HairBSDF::traceForward(KovaContext& ctx, bool doLighting) {
    // 1
    Color e;
    if (doLighting && ctx.renderer) {
        e = ctx.renderer->lightIntegrator->computeLighting(ctx, *this);
        ctx.resultColor = mul(colorSum, e);
        accumulateLightSelect(ctx, colorSum);
    } else {
        // Without lighting the colour is black, but the transparency and the channels below are
        // still filled in.
        ctx.resultColor = Color();
    }
    // 2
    const Color& t = transparency;
    ctx.resultTransparency = t;
    ctx.resultOpacity = oneMinus(t);
    ctx.resultAlphaTransparency = (t.r + t.g + t.b) / 3.0f;
    // 3
    RayChannelData* store = channelsOf(ctx);
    // Both blocks below write through store, including the channelList loop, which does not test
    // it again.
    if (!store) {
        return;
    }
    if (gatherChannels) {
        setChannel(store, kChRawLight, e);
        // finishLight writes this channel, kChRawLightCopy and kChTransmission too, so the order
        // of the two matters.
        setChannel(store, kChLitCopy, mul(diffuseColor, e));
        setChannel(store, kChRawLightCopy, e);
        if (!noLitChannels(ctx)) {
            const Color spec = plus(primaryColor, secondaryColor);
            setChannel(store, kChLit, mul(diffuseColor, e));
            setChannel(store, kChSpecular, mul(spec, e));
            setChannel(store, kChLightCopy2, e);
            setChannel(store, kChTransmission, mul(transmissionColor, e));
            setChannel(store, kChTransmissionColour, transmissionColor);
            setChannel(store, kChLightCopy, e);
            setChannel(store, kChSpecularColour, spec);
        }
        if (!ctx.backSide) {
            setChannel(store, kChAlbedo, diffuseColor);
        }
        if (auto* out = static_cast<float*>(store->getChannelPtr(kNormalChannel))) {
            // The direction square to the fibre that faces the viewer: a ray along -z onto a
            // tangent along x gives +z.
            const Vector n = safeNormalise(crossOf(crossOf(ctx.rayDir, tangent), tangent));
            Vector c = cameraSpaceNormal(ctx, n);
            // Only the camera-space copy is flipped; the world-space normal n keeps its direction.
            if (c.z < 0.0f) {
                c = -c;
            }
            const float w = 1.0f - (t.r + t.g + t.b) * 0.33333334f;
            // Camera-space normal first, then world-space, both weighted by mean opacity, so the
            // channel needs room for six floats.
            const float six[6] = {w * c.x, w * c.y, w * c.z, w * n.x, w * n.y, w * n.z};
            std::copy(six, six + 6, out);
        }
    }
    // 4
    if (channelList) {
        // Adds this lighting result to what finishLight has gathered in resultTotal.
        resultTotal = plus(resultTotal, ctx.resultColor);
        const float v[4] = {resultTotal.r, resultTotal.g, resultTotal.b, 1.0f};
        // The first entry of channelList is the number of channel ids that follow it. The four
        // floats are passed bit for bit through an int pointer, not converted.
        for (int i = 0; i < channelList[0]; ++i) {
            store->setIntChannel(channelList[1 + i], reinterpret_cast<const int*>(v));
        }
    }
}

} // namespace KUtils
