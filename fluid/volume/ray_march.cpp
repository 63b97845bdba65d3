/*
 * Walks a ray through a voxel grid in fixed steps and stops at samples that have something to
 * show. initMarchState prepares the state, and marchRay is then called repeatedly: each call
 * resumes from ray.tmin, returns 1 with opacity and emission for one sample, or 0 at the end.
 * Position, end flag and running transmittance live in MarchState between calls, while the jitter
 * lives in the illuminator. marchRayProbabilistic is the alternative that accumulates
 * transmittance inside one call and returns a single opaque hit.
 */
#include "fluid/volume/fast_math.h"
#include "fluid/volume/grid_light_cache.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/volume_shader.h"

#include <algorithm>
#include <cmath>

namespace TrnVolume {

GridRay GridRay::make(const Vector& o, const Vector& d, float tmin, float tmax) {
    GridRay ray;
    for (int i = 0; i < 3; ++i) {
        ray.origin[i] = o[i];
        ray.dir[i] = d[i];
        // A zero component gets a huge finite inverse with the sign of the zero, and tiny
        // components are clamped to the same ±1e18, so no infinity reaches later products. A
        // component of -0 therefore also sets its bit in signMask.
        float inv = d[i] != 0.0f ? 1.0f / d[i] : (std::signbit(d[i]) ? -1e18f : 1e18f);
        inv = inv > 1e18f ? 1e18f : (inv < -1e18f ? -1e18f : inv);
        ray.invDir[i] = inv;
        if (inv < 0.0f) {
            ray.signMask |= 1u << i;
        }
    }
    ray.tmin = tmin;
    ray.tmax = tmax;
    return ray;
}

// Resets flags to 0, so a caller must set kMarchShading and the like after this call. With
// clearStochastic false, the stop threshold, transmittance and last sample survive from the
// earlier march.
void initMarchState(MarchState& state, const GridRay& ray, const VolumeShader* shader,
                    bool clearStochastic) {
    state.ray = ray;
    state.shader = shader;
    state.flags = 0;
    const Vector d{ray.dir[0], ray.dir[1], ray.dir[2]};
    state.dirLength = length(d);
    state.invDirLength = state.dirLength > 0.0f ? 1.0f / state.dirLength : 0.0f;
    state.unitLengthScale = 1.0f;
    if (shader && state.dirLength > 0.0f) {
        const VolumeShaderParams& p = shader->params;
        const Vector u = d * state.invDirLength;
        // Stretch of a unit vector along the ray under the per-axis scales. With an x scale of 2,
        // a ray along x gets 2, and each step then counts as twice as long in the opacity
        // formulas.
        state.unitLengthScale =
            length({u.x * p.multipliers[3], u.y * p.multipliers[4], u.z * p.reservedScale});
    }
    if (clearStochastic) {
        state.stopThreshold = 0.0f;
        state.transmittance[0] = state.transmittance[1] = state.transmittance[2] = 0.0f;
        state.samplePoint[0] = state.samplePoint[1] = state.samplePoint[2] = 0.0f;
        state.stepLength = 0.0f;
        state.ownOpacityUsed = 0.0f;
        state.invOpacity = 0.0f;
        state.time = 0.0f;
        state.hitCounter = 0;
    }
}

namespace {

void zero4(float* v) {
    v[0] = v[1] = v[2] = v[3] = 0.0f;
}

void setColor4(float* v, const Color& c) {
    v[0] = c.r;
    v[1] = c.g;
    v[2] = c.b;
    // The fourth lane repeats blue; it is not an alpha.
    v[3] = c.b;
}

float max3(const float* v) {
    return std::max(v[0], std::max(v[1], v[2]));
}

// Where a ray leaves the box [0, n]; +inf when it never does (a zero direction).
float boxExit(const GridRay& ray, const int32_t n[3]) {
    float exit = INFINITY;
    for (int a = 0; a < 3; ++a) {
        if (ray.dir[a] == 0.0f) {
            continue;
        }
        const float t0 = (0.0f - ray.origin[a]) / ray.dir[a];
        const float t1 = (float(n[a]) - ray.origin[a]) / ray.dir[a];
        // The later of the two plane crossings is the exit for this axis, and the earliest exit
        // over the axes wins. From 1 along +x in a box of 8 the crossings are -1 and 7, giving 7.
        exit = std::min(exit, std::max(t0, t1));
    }
    return exit;
}

// The border fade of both marches: the factor k at grid point P (1 beyond the fade distance),
// the distance in cells from the world distance at the sample's time.
float borderFadeFactor(const VolumeShader& s, const Vector& P, float time) {
    float scale = 1.0f;
    if (!(s.flags & kVolFlagWorldIsGrid)) {
        scale =
            s.params.nodeMotion ? (1.0f - time) * s.scaleOpen + time * s.scaleClose : s.scaleOpen;
    }
    const float N = s.params.borderFade * scale;
    // Distance to the nearest of the six faces, capped at the fade distance N. The far faces lie
    // at gridSize - 1, and points outside are raised to 0 below. With N = 2, a point one cell from
    // a face gets 0.5.
    float O = std::min({N, P.x, P.y, P.z, float(s.gridSize[0] - 1) - P.x,
                        float(s.gridSize[1] - 1) - P.y, float(s.gridSize[2] - 1) - P.z});
    O = std::max(0.0f, O);
    // When N is 0, O is 0 too and the comparison fails, which avoids 0 / 0.
    return O < N ? O / N : 1.0f;
}

// Opacities 1 - (1 - o)^k of the three colour channels, by four-lane fast math; a channel with
// nothing left to let through stays opaque.
void fadeOpacity(float* opacity, float k) {
    // Computes the power as exp(k * log(1 - o)): opacity 0.75 at k = 0.5 becomes 1 - 0.25^0.5 =
    // 0.5. Only three channels are written back, so the fourth lane is left to the caller. A
    // channel at opacity 1 stays at 1 even for k = 0.
    const Float4 rest{{1.0f - opacity[0], 1.0f - opacity[1], 1.0f - opacity[2], 1.0f}};
    const Float4 lg = fastLog4(rest);
    const Float4 pw = fastExp4({{k * lg.v[0], k * lg.v[1], k * lg.v[2], 0.0f}});
    for (int c = 0; c < 3; ++c) {
        opacity[c] = rest.v[c] > 0.0f ? 1.0f - pw.v[c] : 1.0f;
    }
}

} // namespace

// Pass first = true only on the opening call of a ray: it draws the random numbers that the later
// calls rely on.
int VolumeShader::marchRay(MarchState& st, Illuminator* il, float time, bool first,
                           Color* diffuseOut) const {
    const bool shading = st.flags & kMarchShading;
    const bool opacityOnly = st.flags & kMarchOpacityOnly;
    const bool emissionOn = flags & kVolFlagEmission;
    const bool diffuseOn = flags & kVolFlagDiffuse;
    const int fireMode = params.fireOpacityMode;
    // For a volumetric shader the values of the last sample stay in the state when the walk ends;
    // otherwise they are cleared.
    auto endWalk = [&]() {
        if (!(flags & kVolFlagVolumetric)) {
            zero4(st.opacity);
            zero4(st.emission);
        }
        return 0;
    };
    GridRay& ray = st.ray;
    const float m =
        std::max(std::fabs(ray.dir[0]), std::max(std::fabs(ray.dir[1]), std::fabs(ray.dir[2])));
    if (!(m > 0.0f) || !std::isfinite(m) || !il) {
        return endWalk(); // a zero or NaN direction is no ray
    }
    // An open-ended ray is cut at the grid box. The result is stored in the state, so later calls
    // see a finite end.
    if (!std::isfinite(ray.tmax)) {
        ray.tmax = boxExit(ray, gridSize);
        if (!std::isfinite(ray.tmax)) {
            return endWalk();
        }
    }
    // Dividing by the largest component makes a step advance stepFraction cells along the dominant
    // axis: direction (2, 1, 0) with fraction 1 gives Y = 0.5. u is the scaled length of that
    // step, used for opacity and emission.
    const float Y = stepFraction(shading) / m;
    const float u = Y * st.dirLength * st.unitLengthScale;
    const bool cacheOff = !(flags & kVolFlagLightCache) || !lightCache;
    // Selects stochastic stopping. Under kVolFlagPmPrimary, rays that don't shade use it only when
    // the light cache is off; under kVolFlagPmBounces it needs ray kind 0x40 or 0x100.
    const bool modeP = (flags & kVolFlagPmPrimary)
                           ? (shading || cacheOff)
                           : ((flags & kVolFlagPmBounces) && (il->rayKind & 0x140));
    const bool jitter = flags & kVolFlagJitter;
    if (first) {
        if (jitter) {
            il->jitter = il->random();
        }
        if (modeP) {
            st.stopThreshold = il->random();
            st.transmittance[0] = st.transmittance[1] = st.transmittance[2] = 1.0f;
        }
    }
    int request = 0;
    if (opacityOnly) {
        request = (fireMode != 0 && emissionOn) ? kReqEmission : 0;
    } else if (shading) {
        request = int(params.requestMask);
    }
    // Smoke is fetched only where it can affect the result and no opacity texture map supplies it.
    if (!(flags & kVolFlagSmokeOpacityTexmap) && (diffuseOn || (emissionOn && fireMode == 0))) {
        request |= kReqTransparency;
    }
    if (diffuseOn && diffuseOut) {
        request |= int(params.requestMask) | kReqDiffuse;
    }
    int sampler = params.sampler;
    // Some ray kinds get a lower sampler number: 0x40, or 0x100 together with 0x200, forces 0,
    // while 0x200 alone caps it at 1.
    if ((il->rayKind & 0x40) || ((il->rayKind & 0x100) && (il->rayKind & 0x200))) {
        sampler = 0;
    } else if ((il->rayKind & 0x200) && sampler > 1) {
        sampler = 1;
    }
    const bool ownSource = fireOpacityLut || (flags & kVolFlagFireOpacityTexmap);
    const bool ownOpacity = emissionOn && shading && fireMode == 2 && ownSource;
    const int64_t nx = gridSize[0], ny = gridSize[1];
    bool stepped = false;
    SampleResult r;
    for (;;) {
        // Reaching this a second time means the previous sample was passed over. With heat haze
        // the caller still gets control back after every step, with an empty sample.
        if (stepped && (flags & kVolFlagHeatHaze)) {
            zero4(st.opacity);
            zero4(st.emission);
            return 1;
        }
        stepped = true;
        const float before = ray.tmin;
        float t = before + Y;
        // The first step past the end is shortened to land on tmax and sets kMarchEnd; the next
        // one ends the walk. From 0 to 2.5 with Y = 1 the steps fall at 1, 2 and 2.5.
        if (t > ray.tmax) {
            if (st.flags & kMarchEnd) {
                return endWalk();
            }
            st.flags |= kMarchEnd;
            t = ray.tmax;
        } else if (!(t > before)) {
            return endWalk(); // the step is lost in t's precision: no progress is possible
        }
        // Stored before sampling, so that both a skipped sample and the next call move on from
        // here. The stored t stays on the regular lattice; jitter only moves the sample point
        // back, by up to one step.
        ray.tmin = t;
        const float s = jitter ? t - Y * il->jitter : t;
        if (s > ray.tmax) {
            return endWalk();
        }
        const Vector P = ray.at(s);
        if (transparencyMap.cellCount > 0) {
            int64_t c[3];
            bool inside = true;
            for (int a = 0; a < 3; ++a) {
                // A point on the far face of the box belongs to the last cell, which the
                // kernels read there.
                const float v = params.sampler == 2 ? std::floor(P[a] + 0.5f) : std::trunc(P[a]);
                // NaN fails both comparisons, so such a point counts as outside and is sampled
                // instead of being looked up.
                inside = inside && v >= 0.0f && v <= float(gridSize[a]);
                c[a] = inside ? std::min(int64_t(v), int64_t(gridSize[a]) - 1) : 0;
            }
            if (inside) {
                // Cells are numbered with x fastest, one bit each, and a set bit skips the cell.
                // In a 4x4x4 grid, cell (1, 2, 3) is number 57: word 1, bit 25.
                const int64_t i = c[0] + nx * (c[1] + ny * c[2]);
                if (i < transparencyMap.cellCount && (i >> 5) < transparencyMap.bits.count &&
                    ((transparencyMap.bits.data[i >> 5] >> (i & 31)) & 1u)) {
                    continue;
                }
            }
        }
        // The next step's cells load while this sample is shaded and lit.
        prefetchSample(ray.at(s + Y), request);
        sample(P, r, request, nullptr, time, sampler);
        Color op;
        smokeOpacity(op, r, u);
        if (!shading) {
            op = op * params.multipliers[2];
        }
        setColor4(st.opacity, op);
        bool E = false;
        // The cutoff grows with the step length, so shorter steps don't discard thin smoke merely
        // for being short. Shading with fire mode 2 always passes here, because fire may still
        // supply the opacity.
        const bool counts =
            (emissionOn && fireMode == 2 && shading) || max3(st.opacity) > u * params.skipTransp;
        if (!counts) {
            zero4(st.opacity);
            if (shading) {
                zero4(st.emission);
            }
            if (emissionOn && fireMode == 1) {
                // E marks a sample kept for its emission alone, with opacity already zeroed.
                E = true;
            } else {
                continue;
            }
        }
        float k = 1.0f;
        if (params.borderFade > 0.0f) {
            k = borderFadeFactor(*this, P, time);
            if (k < 1.0f) {
                if (!E) {
                    fadeOpacity(st.opacity, k);
                    st.opacity[3] = st.opacity[2];
                }
            }
        }
        for (float& o : st.opacity) {
            o = o > 1.0f ? 1.0f : o;
        }
        st.ownOpacityUsed = 0.0f;
        // The fire's own opacity has to replace the smoke's before the transmittance update, or
        // the stochastic stop would be decided on the wrong value.
        if ((modeP || opacityOnly) && ownOpacity) {
            Color c;
            if (fireOpacity(r, u, c)) {
                setColor4(st.opacity, c);
                st.ownOpacityUsed = 1.0f;
            }
        }
        // Taken before a stochastic stop forces the opacity to 1, since the emission below needs
        // the real value.
        st.invOpacity = st.opacity[0] > 1e-6f ? 1.0f / st.opacity[0] : 0.0f;
        if (modeP) {
            if (fireMode == 1) {
                // Gives glowing samples without smoke a chance to stop the ray. Opacity 0 becomes
                // 0.001, and the matching inverse of 1000 makes up for how rarely that happens.
                st.opacity[0] += 0.001f;
                st.invOpacity = 1.0f / st.opacity[0];
            }
            for (int c = 0; c < 3; ++c) {
                st.transmittance[c] *= std::max(1.0f - st.opacity[c], 0.0f);
            }
            // Only the red channel decides. With a threshold of 0.5 and opacity 0.2 per step,
            // transmittance runs 0.8, 0.64, 0.512, 0.41, so the fourth sample stops the ray and
            // becomes opaque.
            if (st.transmittance[0] > st.stopThreshold) {
                zero4(st.opacity);
                if (shading) {
                    zero4(st.emission);
                }
                continue;
            }
            st.opacity[0] = st.opacity[1] = st.opacity[2] = st.opacity[3] = 1.0f;
        }
        st.samplePoint[0] = P.x;
        st.samplePoint[1] = P.y;
        st.samplePoint[2] = P.z;
        st.stepLength = u;
        st.time = time;
        if (!shading) {
            // Rays that don't shade have no use for emission, so an emission-only sample is passed
            // over.
            if (E) {
                continue;
            }
            if (diffuseOn && diffuseOut) {
                diffuseColor(*diffuseOut, r);
            }
            return 1;
        }
        if (!modeP && ownOpacity) {
            Color c;
            if (fireOpacity(r, u, c)) {
                setColor4(st.opacity, c);
                // Without fire opacity the sample falls back on its smoke, which must now pass the
                // cutoff that fire mode 2 bypassed earlier.
                st.ownOpacityUsed = 1.0f;
            } else if (!(max3(st.opacity) > u * params.skipTransp)) {
                continue;
            }
        }
        if (fireMode == 1) {
            Color e;
            if ((il->rayKind & 0x40) && (flags & kVolFlagAdditionalLights)) {
                e = {};
            } else {
                emissionColor(e, r, u);
                // Cancels the probability of stopping here, so that the average over many rays
                // keeps the emission's strength.
                if (modeP) {
                    e = e * st.invOpacity;
                }
            }
            if (params.borderFade > 0.0f) {
                e = e * k;
            }
            // Emission too weak to matter, or NaN, drops a sample that has nothing else to offer.
            if (E && !(e.r + e.g + e.b > params.skipTransp)) {
                continue;
            }
            setColor4(st.emission, e * u);
        }
        if (!opacityOnly) {
            shadeMarchSample(st, il, time, modeP, r);
        }
        if (!(flags & (kVolFlagHeatHaze | kVolFlagVolumetric)) && (st.flags & kMarchEnd) &&
            jitter) {
            // Leaves t slightly short of the end after the clamped sample: tmax 3.5 with Y = 1
            // gives 3.48. kMarchEnd is already set, so the next call still finishes.
            ray.tmin = std::min(ray.tmin, ray.tmax - 0.02f * Y);
        }
        return 1;
    }
}

// Draws no random number itself: il->jitter must be set beforehand and serves both as the offset
// of the first step and as the stopping level. Unlike marchRay, it rejects an infinite tmax.
int VolumeShader::marchRayProbabilistic(MarchState& st, Illuminator* il, float time,
                                        bool first) const {
    const bool shading = st.flags & kMarchShading;
    GridRay& ray = st.ray;
    if (!il || !(st.dirLength > 0.0f) || !std::isfinite(st.dirLength) || !std::isfinite(ray.tmax)) {
        zero4(st.opacity);
        zero4(st.emission);
        return 0;
    }
    // Here the step is measured along the ray, not along its dominant axis: direction (2, 0, 0)
    // with fraction 1 gives a step of 0.5 in t.
    const float f = stepFraction(shading);
    float stepT = f * st.invDirLength;
    if (first) {
        if (flags & kVolFlagJitter) {
            stepT *= il->jitter;
        }
        st.stopThreshold = 0.0f;
    }
    float t = ray.tmin + stepT;
    if (t > ray.tmax) {
        zero4(st.emission);
        zero4(st.opacity);
        return 0;
    }
    // In this march stopThreshold holds a ray parameter, not a transmittance: the furthest t up to
    // which the ray was still practically clear. A later call jumps straight there.
    if (!first && t < st.stopThreshold) {
        t = st.stopThreshold;
    }
    int request = shading ? int(params.requestMask) : 0;
    if (!(flags & kVolFlagSmokeOpacityTexmap)) {
        request |= kReqTransparency;
    }
    const float Y = f * st.invDirLength;
    float T[3] = {1, 1, 1};
    SampleResult r;
    while (t < ray.tmax) {
        ray.tmin = t;
        const Vector P = ray.at(t);
        sample(P, r, request, nullptr, time, -1);
        // Uses the step actually taken, so a first step shortened by jitter contributes
        // proportionally less.
        float len = stepT * st.dirLength * st.unitLengthScale;
        if (!shading) {
            len *= params.multipliers[2];
        }
        Color op;
        smokeOpacity(op, r, len);
        setColor4(st.opacity, op);
        if (max3(st.opacity) > len * params.skipTransp && params.borderFade > 0.0f) {
            const float k = borderFadeFactor(*this, P, time);
            if (k < 1.0f) {
                fadeOpacity(st.opacity, k);
            }
        }
        for (int c = 0; c < 3; ++c) {
            T[c] *= std::max(1.0f - st.opacity[c], 0.0f);
        }
        // The most absorbed channel decides, both for the clear stretch and for stopping.
        const float minT = std::min(T[0], std::min(T[1], T[2]));
        if (minT >= 1.0f - params.skipTransp && t > st.stopThreshold) {
            st.stopThreshold = t;
        }
        if (minT <= il->jitter) {
            st.opacity[0] = st.opacity[1] = st.opacity[2] = st.opacity[3] = 1.0f;
            if (!shading) {
                return 1;
            }
            Color e;
            emissionColor(e, r, len);
            setColor4(st.emission, e);
            // The sample is opened before any result is written to the illuminator.
            il->beginSample(this);
            if (il->requestMask & kIllumEmission) {
                il->result(kIllumEmission) = {e.r, e.g, e.b, e.b};
            }
            if (il->requestMask & kIllumElementColor) {
                il->result(kIllumElementColor) = {elementColor.r, elementColor.g, elementColor.b,
                                                  1.0f};
            }
            if (!(flags & kVolFlagDiffuse)) {
                return 1;
            }
            Color c;
            diffuseColor(c, r);
            if (params.noScatter != 0) {
                c = c * params.difMul;
            }
            if (il->requestMask & kIllumDiffuse) {
                il->result(kIllumDiffuse) = {c.r, c.g, c.b, c.b};
            }
            if ((il->rayKind & 0x20) && !(rayVisibility & 0x10)) {
                return 1;
            }
            AColor L;
            if (cacheOffFor(il)) {
                // The diffuse colour is passed in, so the light comes back already tinted. The
                // untinted value for result 0x4 is recovered by division, with 0 for a black
                // channel.
                il->gatherLight(L, P, {c.r, c.g, c.b, c.b}, nullptr, nullptr);
                st.emission[0] += L.r;
                st.emission[1] += L.g;
                st.emission[2] += L.b;
                il->result(0x1) = L;
                const float o = st.opacity[0];
                il->result(0x4) = {c.r != 0 ? L.r / c.r * o : 0.0f, c.g != 0 ? L.g / c.g * o : 0.0f,
                                   c.b != 0 ? L.b / c.b * o : 0.0f, 0.0f};
            } else {
                // The cache returns untinted light, so the diffuse colour is multiplied in here,
                // the reverse of the branch above.
                lightCache->lookup(L, *this, P, *il);
                st.emission[0] += L.r * c.r;
                st.emission[1] += L.g * c.g;
                st.emission[2] += L.b * c.b;
                il->result(0x4) = {L.r, L.g, L.b, L.a};
                il->result(0x1) = {L.r * c.r, L.g * c.g, L.b * c.b, L.a * c.b};
            }
            st.emission[3] = st.emission[2];
            return 1;
        }
        const float next = t + Y;
        // For a large t the step can vanish in float precision; without this check the loop would
        // never end.
        if (!(next > t)) {
            break;
        }
        t = next;
        stepT = Y;
    }
    zero4(st.opacity);
    return 0;
}

// Lookup rays bypass the cache even when it exists. il must not be null once a cache is enabled
// and present.
bool VolumeShader::cacheOffFor(const Illuminator* il) const {
    return !(flags & kVolFlagLightCache) || !lightCache || (il->rayKind & kRayKindLookup);
}

} // namespace TrnVolume
