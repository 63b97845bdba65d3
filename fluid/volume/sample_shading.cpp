/*
 * Shades one sample of a volume ray march: sampled channels become emission and lit diffuse colour
 * in the march state, and the illuminator's result slots are filled according to its request mask.
 * shadeStoredSample reads the channels at the state's sample point and hands them to
 * shadeMarchSample, which writes emission, velocity, element colour and normal before passing the
 * diffuse colour to shadeSample. That last step adds light, from the light cache or from
 * gatherLight, onto the same emission array. The state's opacity must be set beforehand, as the
 * code here only reads it.
 */
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/volume_shader.h"

#include <algorithm>
#include <cmath>

namespace TrnVolume {

namespace {

// Alpha repeats blue; the Color overload of times below does the same.
AColor four(const Color& c) {
    return {c.r, c.g, c.b, c.b};
}

AColor times(const AColor& a, const float* o) {
    return {a.r * o[0], a.g * o[1], a.b * o[2], a.a * o[3]};
}

AColor times(const AColor& a, const Color& c) {
    return {a.r * c.r, a.g * c.g, a.b * c.b, a.a * c.b};
}

float mean3(const float* v) {
    return (v[0] + v[1] + v[2]) * (1.0f / 3.0f);
}

// o / c where the division is meaningful, else 0.
float ratio(float o, float c) {
    // Comparing magnitudes first makes a zero c, a NaN or a huge quotient yield 0: 0.1 over 0.4
    // gives 0.25, while 0.1 over 0 tests 0.1 < 0 and gives 0.
    return std::fabs(o) < 1e18f * std::fabs(c) ? o / c : 0.0f;
}

} // namespace

void VolumeShader::shadeStoredSample(MarchState& state, Illuminator* illum, float ignored,
                                     bool stochastic) const {
    (void)ignored;
    if (!illum) {
        return;
    }
    const int sampler = (illum->rayKind & 0x140) ? 0 : params.sampler;
    SampleResult r;
    const Vector P{state.samplePoint[0], state.samplePoint[1], state.samplePoint[2]};
    // Transparency is added to the request unless the smoke opacity texmap flag is set.
    int request = int(params.requestMask);
    if (!(flags & kVolFlagSmokeOpacityTexmap)) {
        request |= kReqTransparency;
    }
    sample(P, r, request, nullptr, state.time, sampler);
    shadeMarchSample(state, illum, state.time, stochastic, r);
}

void VolumeShader::shadeMarchSample(MarchState& st, Illuminator* il, float time, bool stochastic,
                                    const SampleResult& r) const {
    (void)time;
    const Vector P{st.samplePoint[0], st.samplePoint[1], st.samplePoint[2]};
    // In mode 1 the emission already in the state is kept, so it must be filled before this call.
    if (params.fireOpacityMode != 1) {
        Color e;
        if ((il->rayKind & 0x40) && (flags & kVolFlagAdditionalLights)) {
            e = {};
        } else {
            emissionColor(e, r, st.stepLength);
        }
        // Emission is weighted by the sample's opacity when ownOpacityUsed is zero; otherwise only
        // a stochastic march rescales it, by invOpacity.
        if (st.ownOpacityUsed == 0.0f) {
            e = {e.r * st.opacity[0], e.g * st.opacity[1], e.b * st.opacity[2]};
        } else if (stochastic) {
            e = e * st.invOpacity;
        }
        st.emission[0] = e.r;
        st.emission[1] = e.g;
        st.emission[2] = e.b;
        st.emission[3] = e.b;
    }
    // The request mask is read and the slots are written only after beginSample has run.
    il->beginSample(this);
    const uint32_t req = il->requestMask;
    // Copied now because shadeSample later adds light to st.emission; this slot keeps emission
    // alone.
    if (req & kIllumEmission) {
        il->result(kIllumEmission) = {st.emission[0], st.emission[1], st.emission[2],
                                      st.emission[3]};
    }
    if (req & kIllumVelocity) {
        AColor& slot = il->result(kIllumVelocity);
        slot = {};
        Vector v;
        velocityAt(v, P);
        // A zero channel velocity leaves the slot at zero, even when the volume itself moves.
        if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f) {
            const Vector R = P.x * motionRotation.row[0] + P.y * motionRotation.row[1] +
                             P.z * motionRotation.row[2];
            const Vector V =
                R + motionTranslation + gridToWorldOpen.applyVector(v * il->frameTimeFactor);
            Vector fp[4];
            il->pixelFootprint(fp);
            const float t = st.ray.tmin;
            const Vector a = fp[0] + fp[2] * t;
            const Vector b = fp[1] + fp[3] * t;
            // Solves V = x*a + y*b in the footprint plane: cross(b, V) is x*n and cross(V, a) is
            // y*n, so dividing by dot(n, n) isolates each. With a = (2,0,0), b = (0,2,0) and V =
            // (4,6,0) this gives 2 and 3. Parallel or non-finite steps leave the slot at zero.
            const Vector n = cross(b, a);
            const float nn = dot(n, n);
            if (nn > 0.0f && std::isfinite(nn)) {
                const float m = mean3(st.opacity);
                slot = {dot(cross(b, V), n) / nn * m, dot(cross(V, a), n) / nn * m, 0.0f, 0.0f};
            }
        }
    }
    if (req & kIllumElementColor) {
        il->result(kIllumElementColor) = times(four(elementColor), st.opacity);
    }
    if (req & kIllumNormal) {
        const float h = params.sampler == 0 ? 1.0f : 0.01f;
        float ref[3];
        for (int c = 0; c < 3; ++c) {
            // A stochastic march recovers the reference opacity from invOpacity, one value for all
            // three channels.
            ref[c] =
                stochastic ? (st.invOpacity != 0.0f ? 1.0f / st.invOpacity : 0.0f) : st.opacity[c];
        }
        Vector g;
        for (int a = 0; a < 3; ++a) {
            Vector q = P;
            q[a] += h;
            SampleResult pr;
            sample(q, pr, kReqTransparency, nullptr, st.time, -1);
            Color o;
            smokeOpacity(o, pr, st.stepLength);
            // Reference minus offset opacity points towards thinner smoke. The step h is not
            // divided out, since normalizing removes a common factor.
            g[a] = ((ref[0] - o.r) + (ref[1] - o.g) + (ref[2] - o.b)) * (1.0f / 3.0f);
        }
        Vector w{dot(worldToGridOpen.axis[0], g), dot(worldToGridOpen.axis[1], g),
                 dot(worldToGridOpen.axis[2], g)};
        const float len = length(w);
        const float big = std::max(std::fabs(w.x), std::max(std::fabs(w.y), std::fabs(w.z)));
        // A zero, NaN or infinite vector fails this test and is stored without normalizing.
        if (len > 0.0f && big < 1e18f * len) {
            w = w * (1.0f / len);
        }
        if (flags & kVolFlagVolumetric) {
            w = w * mean3(st.opacity);
        }
        il->result(kIllumNormal) = {w.x, w.y, w.z, w.z};
    }
    if (!(flags & kVolFlagDiffuse) || st.ownOpacityUsed != 0.0f) {
        return;
    }
    Color c;
    diffuseColor(c, r);
    // From here c carries the opacity, so shadeSample must not apply it again to light already
    // multiplied by c.
    c = {c.r * st.opacity[0], c.g * st.opacity[1], c.b * st.opacity[2]};
    if (params.noScatter != 0) {
        c = c * params.difMul;
    }
    if (req & kIllumDiffuse) {
        il->result(kIllumDiffuse) = four(c);
    }
    // The diffuse slot is already written at this point; the returns below skip only the lighting.
    if ((il->rayKind & 0x20) && !(rayVisibility & 0x10)) {
        return;
    }
    if (!(flags & (kVolFlagLightCache | kVolFlagVolumetric)) && !(il->rayKind & 0x48)) {
        return;
    }
    // Lookup rays gather light directly even when the light cache is enabled.
    const bool useCache = (flags & kVolFlagLightCache) && !(il->rayKind & kRayKindLookup);
    shadeSample(useCache, P, il, st, c, st.emission);
}

// acc is the state's emission array, so light is added to what it holds. c already includes
// opacity.
void VolumeShader::shadeSample(bool useLightCache, const Vector& p, Illuminator* il, MarchState& st,
                               const Color& c, float acc[4]) const {
    const uint32_t req = il->requestMask;
    const float* op = st.opacity;
    if (useLightCache) {
        il->storedDiffuse = four(c);
        AColor L;
        if (lightCache) {
            lightCache->lookup(L, *this, p, *il);
        }
        if (req & 0x4) {
            il->result(0x4) = times(L, op);
        }
        if (req & 0x8) {
            il->result(0x8) = times(L, op);
        }
        if (req & 0x1) {
            il->result(0x1) = times(L, c);
        }
        if (req & 0x2) {
            il->result(0x2) = times(L, c);
        }
        if (req & 0x10) {
            // Slots 0x10 to 0x80 are scaled in place, so they must hold this sample's light before
            // this point.
            il->result(0x10) = times(il->result(0x10), c);
        }
        if (req & 0x20) {
            il->result(0x20) = times(il->result(0x20), op);
        }
        if (req & 0x40) {
            il->result(0x40) = times(il->result(0x40), c);
        }
        if (req & 0x80) {
            il->result(0x80) = times(il->result(0x80), op);
        }
        acc[0] += c.r * L.r;
        acc[1] += c.g * L.g;
        acc[2] += c.b * L.b;
        acc[3] = acc[2];
        return;
    }
    AColor L;
    il->gatherLight(L, p, four(c), nullptr, nullptr);
    if (params.selfShadowGI && selfIllumMap.valid) {
        Color s;
        lookupSelfIllum(s, p);
        L.r += c.r * s.r;
        L.g += c.g * s.g;
        L.b += c.b * s.b;
    }
    acc[0] += L.r;
    acc[1] += L.g;
    acc[2] += L.b;
    acc[3] = acc[2];
    if (req & 0x80) {
        il->result(0x80) = times(il->result(0x80), op);
    }
    if (req & 0x1) {
        // Slot 0x1 is the total without the part held in slot 0x40, while slot 0x2 keeps the
        // total.
        const AColor& s40 = il->result(0x40);
        il->result(0x1) = {L.r - s40.r, L.g - s40.g, L.b - s40.b, L.a - s40.a};
    }
    if (req & 0x2) {
        il->result(0x2) = L;
    }
    if (req & (0x4 | 0x8)) {
        // L already contains c, so c is divided out again: light 0.2 at opacity 0.5 with c 0.4
        // gives 0.1 / 0.4 = 0.25. Either request bit writes both slots, and slot 0x80 must be
        // scaled by opacity before it is subtracted.
        const AColor o = times(L, op);
        AColor& s8 = il->result(0x8);
        s8 = {ratio(o.r, c.r), ratio(o.g, c.g), ratio(o.b, c.b), ratio(o.a, c.b)};
        const AColor& s80 = il->result(0x80);
        il->result(0x4) = {s8.r - s80.r, s8.g - s80.g, s8.b - s80.b, s8.a - s80.a};
    }
}

} // namespace TrnVolume
