/*
 * Shades one straight segment through a set of volumes, for colour or for shadow opacity.
 * shadeSegment fills a SegmentContext, whose BuildSegments turns the volumes that the segment
 * crosses into parts: march records with a grid ray and a t range measured along the segment. The
 * colour walks then merge overlapping parts sample by sample, front to back, so their list is
 * sorted by start. The alpha walk takes one part after another in list order, as its products and
 * sums do not depend on order. The records come from pools local to shadeSegment, so the parts
 * must not be used after it returns.
 */
#include "fluid/volume/segment_shading.h"

#include "fluid/util/log_message.h"
#include "fluid/util/trn_kdtree.h"
#include "fluid/volume/fast_math.h"

#include <algorithm>
#include <cmath>

namespace TrnVolume {

namespace {

bool finite3(const Vector& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Clips the ray to the shader's grid box, tmin not below 0; false when nothing is left.
bool clipToBox(const VolumeShader& s, GridRay& r) {
    Vector lo, hi;
    s.box(lo, hi);
    float tn = std::max(r.tmin, 0.0f), tf = r.tmax;
    for (int k = 0; k < 3; ++k) {
        // The sign bit picks the face the ray meets first on this axis, so t0 is the entry and t1
        // the exit without a swap.
        const bool neg = (r.signMask >> k) & 1u;
        float t0 = ((neg ? hi[k] : lo[k]) - r.origin[k]) * r.invDir[k];
        float t1 = ((neg ? lo[k] : hi[k]) - r.origin[k]) * r.invDir[k];
        if (std::isnan(t0)) {
            t0 = tn;
        }
        if (std::isnan(t1)) {
            t1 = tf;
        }
        tn = std::max(tn, t0);
        tf = std::min(tf, t1);
    }
    r.tmin = tn;
    r.tmax = tf;
    // A ray that merely touches the box, with tn = tf, counts as a miss: the span must be at least
    // 1e-6 long.
    return !(tn > tf * 1.000001f) && tf - tn >= 1e-6f;
}

float max3(const Color& c) {
    return std::max(c.r, std::max(c.g, c.b));
}

// An opacity above 1, say 1.2, gives 0 and not -0.2, which would turn the light behind it
// negative.
Color clamp1(const float o[4]) {
    return {std::max(1.0f - o[0], 0.0f), std::max(1.0f - o[1], 0.0f), std::max(1.0f - o[2], 0.0f)};
}

bool anyPositive(const float v[4]) {
    return v[0] > 0.0f || v[1] > 0.0f || v[2] > 0.0f;
}

// Marches a part on; retires it (answers false) at its end, or when its march returned nothing
// or made no progress, so a degenerate part cannot spin the walk.
bool advance(MarchState& p, VolumeShader::Illuminator* il, float time, bool first) {
    const float before = p.ray.tmin;
    il->beginSample(p.shader);
    if (!p.shader->marchRay(p, il, time, first, nullptr)) {
        p.opacity[0] = p.opacity[1] = p.opacity[2] = p.opacity[3] = 0.0f;
        p.emission[0] = p.emission[1] = p.emission[2] = p.emission[3] = 0.0f;
        return false;
    }
    // The first step is accepted without progress. A later one must move tmin or end the part; an
    // ending step counts because its sample is still to be composited before the caller drops the
    // part.
    return first || p.ray.tmin > before || (p.flags & kMarchEnd);
}

// The request mask of the colour walks: 0x2000 goes with 0x4000.
uint32_t requestOf(const VolumeShader::Illuminator* il) {
    uint32_t v = il->requestMask;
    // writeDepth looks at the A bit alone, so a request for B without it would get no depth
    // written.
    if (v & kIllumDepthB) {
        v |= kIllumDepthA;
    }
    return v;
}

// The fourth lane has no weight of its own and takes the green one.
void addSlots(AColor acc[kIllumResultSlots], VolumeShader::Illuminator* il, uint32_t v,
              const Color& w) {
    for (int k = 0; k < kIllumResultSlots; ++k) {
        if (v & (1u << k)) {
            const AColor& r = il->results[k];
            acc[k].r += r.r * w.r;
            acc[k].g += r.g * w.g;
            acc[k].b += r.b * w.b;
            acc[k].a += r.a * w.g;
        }
    }
}

// Writes the accumulators back, the depth lane divided by the opacity.
void finishSlots(AColor acc[kIllumResultSlots], VolumeShader::Illuminator* il, uint32_t v,
                 float alphaG, float scale) {
    if ((v & kIllumDepthB) && alphaG != 0.0f) {
        acc[13].g /= alphaG;
    }
    // Replaces the whole result array: a slot that was not requested was never accumulated and
    // becomes 0. With none of these bits requested the results stay as the last sample left them.
    if (v & 0x7fffu) {
        for (int k = 0; k < kIllumResultSlots; ++k) {
            il->results[k] = {acc[k].r * scale, acc[k].g * scale, acc[k].b * scale,
                              acc[k].a * scale};
        }
    }
}

// Has to run just before addSlots, which picks the value up from slot 13 and weights it. A green
// opacity of 0.5 at t = 4 gives 2.
void writeDepth(VolumeShader::Illuminator* il, uint32_t v, const MarchState& p) {
    if (v & kIllumDepthA) {
        il->results[13].r = p.shader->params.volZDepth ? p.opacity[1] * p.ray.tmin : 0.0f;
    }
}

} // namespace

bool SegmentContext::addSegment() {
    MarchState* p = pool->take(1);
    if (!p) {
        return false;
    }
    ++segmentCount;
    initMarchState(*p, ray, shader, true);
    if (wantColor) {
        const uint32_t k = illuminator->rayKind;
        // A part marches without the shading flag when the ray kind has 0x8 but not 0x80, unless
        // visibility bit 1 is set and the shader's bounces reach the ray depth. With that bit and
        // bounces 2, depth 2 is still shaded and depth 3 is not.
        const bool dark = (k & 0x8u) && !(k & 0x80u) &&
                          !((shader->rayVisibility & 1u) && shader->params.bounces >= rayDepth);
        p->flags = dark ? 0u : kMarchShading;
        // The stochastic walk marches for opacity and shades just the samples it picks, through
        // shadeStoredSample.
        if (stochastic) {
            p->flags |= kMarchOpacityOnly;
        }
        MarchState** at = &segments;
        // Keeps the list sorted by start; a part with an equal start goes behind those already
        // there. The colour walks rely on this when they take the head as the next part to begin.
        while (*at && (*at)->ray.tmin <= p->ray.tmin) {
            at = &(*at)->next;
        }
        p->next = *at;
        *at = p;
    } else {
        p->next = segments;
        segments = p;
    }
    furthestEnd = std::max(furthestEnd, p->ray.tmax);
    return true;
}

bool SegmentContext::addInterval(float t0, float t1) {
    // addSegment reads the member ray, so the narrowed range is set there for the call and the
    // full span is put back for the next interval.
    const GridRay whole = ray;
    // Kept inside the part's clipped span, where the march has something to sample.
    t0 = std::max(t0, whole.tmin);
    t1 = std::min(t1, whole.tmax);
    // An empty interval is no failure and still answers true; false means that no record could be
    // had, which ends the split.
    bool ok = true;
    if (t1 > 0.0f && t0 < t1) {
        ray.tmin = t0;
        ray.tmax = t1;
        ok = addSegment();
    }
    ray = whole;
    return ok;
}

// Keeps the stretches of the part that the cutter lets through by walking its hits in order. Code
// 1 opens a stretch at B and another code closes it; Q is 1 while one is open and 0 after a close.
// An inverted cutter swaps the codes and starts with Q = 2, open from the part's start. For a part
// from 0 to 10 with code 1 at t = 3 and code 2 at t = 7, G is 4 and then 8 and 3 to 7 is kept;
// inverted, 0 to 3 and 7 to 10 are. Without a hit the plain cutter keeps nothing, the inverted one
// everything.
void SegmentContext::splitByCutter(const Vector& p0, const Vector& u, float time) {
    const VolumeShader& s = *shader;
    const GridTM T = s.params.nodeMotion ? lerpGridTM(s.cutterInverse, s.cutterAuxInverse, time)
                                         : s.cutterInverse;
    // One world unit before p0: the cutter parameter is the part's t plus 1.
    const Vector o = T.apply(p0 - u);
    // Not normalised, so a hit parameter keeps the scale of the part's t whatever the cutter's own
    // scale.
    const Vector d = T.applyVector(u);
    TRNUtils::TrnKDTree::Ray cr{};
    for (int i = 0; i < 3; ++i) {
        cr.origin[i] = o[i];
        cr.dir[i] = d[i];
        // Limited to 1e18 with the sign kept, even for -0: a zero distance times it stays 0, where
        // infinity would give NaN.
        float inv = d[i] != 0.0f ? 1.0f / d[i] : (std::signbit(d[i]) ? -1e18f : 1e18f);
        cr.invDir[i] = inv > 1e18f ? 1e18f : (inv < -1e18f ? -1e18f : inv);
    }
    const bool invert = (s.flags & kVolFlagInvertCutter) != 0;
    float B = ray.tmin + 1.0f;
    const float D = ray.tmax + 1.0f;
    int Q = invert ? 2 : 0;
    float start = ray.tmin;
    TRNUtils::TrnKDTree::Skip skip(-1);
    for (int queries = 1;; ++queries) {
        cr.tmin = start;
        cr.tmax = 1e18f;
        int code = 0;
        const int hit = s.cutter->intersect(cr, &skip, 0, &code);
        if (hit < 0) {
            break;
        }
        const float G = cr.tmax;
        if (invert) {
            code = code == 1 ? 2 : (code == 2 ? 1 : code);
        }
        if (code == 1) {
            if (Q != 1) {
                B = G;
            }
            Q = 1;
        } else {
            if (!addInterval(std::max(B - 1.0f, 0.0f), std::min(G, D) - 1.0f)) {
                return;
            }
            B = G;
            Q = 0;
        }
        // Later hits lie past the part. If this one opened a stretch, B is now at or beyond D and
        // addInterval drops the empty rest.
        if (D <= G) {
            break;
        }
        // The queries from the 9991st on are logged and the 9999th ends the walk; the parts made
        // so far stay.
        if (queries > 9990) {
            TRNUtils::logMessage("#BuildSegments: potential infinite loop gmaxt:%g trg:%d\n",
                                 double(G), hit);
            if (queries >= 9999) {
                break;
            }
        }
        // A hit that does not lie past the start would be met again, so the start is nudged by a
        // relative and an absolute step; the absolute one still moves it when G is 0.
        if (!(G > start)) {
            TRNUtils::logMessage("#BuildSegments: potential infinite loop mint>=maxt: %g %g \n",
                                 double(start), double(G));
            start = start + std::fabs(G) * 1e-6f + 1e-6f;
        } else {
            start = G;
        }
        // Keeps the next query, which starts at this hit, from finding the same primitive again.
        skip.primitive = hit;
    }
    if (Q != 0) {
        addInterval(std::max(B - 1.0f, 0.0f), D - 1.0f);
    }
}

bool SegmentContext::BuildSegments(const VolumeShader* const* volumes, int count, const Vector& p0,
                                   const Vector& p1, float time) {
    const Vector d = p1 - p0;
    const float d2 = dot(d, d);
    // Written so that NaN fails as well: a segment shorter than 1e-6, or one whose squared length
    // overflows, has no usable direction and counts as empty.
    if (!finite3(p0) || !finite3(p1) || !(d2 >= 1e-12f) || !std::isfinite(d2)) {
        return true;
    }
    const float L = std::sqrt(d2);
    const Vector u = d * (1.0f / L);
    // Loads one volume into the members that addSegment and splitByCutter read. True means go on,
    // also when the volume was skipped; false means that the records ran out and ends the caller's
    // loop.
    auto take = [&](const VolumeShader* s, const GridRay& r) {
        shader = s;
        ray = r;
        const uint32_t vis = s->rayVisibility;
        if ((!wantColor && (vis & 4u)) || (illuminator->visibilityMask & vis)) {
            return true;
        }
        illuminator->beginSample(s);
        const uint32_t k = illuminator->rayKind;
        // Stays set once a volume sets it, and then changes how shadeAlpha treats the parts of the
        // other volumes too.
        if (k & kRayKindStartsInside) {
            startsInside = true;
        }
        if ((k & 0x40u) && !(k & 0x80u) && !(vis & 1u)) {
            return true;
        }
        if (s->cutter) {
            splitByCutter(p0, u, time);
            return true;
        }
        return addSegment(); // false: no record, the parts so far stay
    };
    // With up to 10 volumes, or without an enabled tree, the loop further down clips each volume
    // itself. From 11 to 1024 the tree collects the hits in one call, from 1025 in the stepped
    // one; its rays are used as they come.
    if (tree && tree->enabled && count > 10) {
        int n = 0;
        VolumeShaderBBoxIntersectEntry* e =
            count < 1025
                ? tree->collectSegmentHits(n, p0, u, 0.0f, L, illuminator->threadIndex)
                : tree->collectSegmentHitsStepped(n, p0, u, 0.0f, L, illuminator->threadIndex);
        if (!e || tree->failed) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (!take(e[i].shader, e[i].ray)) {
                break;
            }
        }
        return segmentCount == 0;
    }
    for (int i = 0; i < count; ++i) {
        const VolumeShader* s = volumes ? volumes[i] : nullptr;
        if (!s) {
            continue;
        }
        GridTM M;
        s->worldToGridTMAt(time, M);
        // The range 0 to L is in world units along u, and the direction goes in at its transformed
        // length. That lets the colour walks compare t between volumes of different scale.
        GridRay r = GridRay::make(M.apply(p0), M.applyVector(u), 0.0f, L);
        if (!clipToBox(*s, r)) {
            continue;
        }
        if (!take(s, r)) {
            break;
        }
    }
    return segmentCount == 0;
}

// Composites front to back. Of the parts under way, the sample with the least tmin comes next;
// once it lies beyond C, the start of the next pending part, that part is started first so that
// its samples join the order. Emission is added as it stands, weighted by the transmittance T so
// far: two samples of emission 0.4 and opacity 0.5 give 0.4 + 0.5 x 0.4 = 0.6 and leave T = 0.25.
Color SegmentContext::shadeColor(float alpha[3], VolumeShader::Illuminator* il, float time) {
    Color T{1, 1, 1};
    Color color{};
    il->transmittance[0] = il->transmittance[1] = il->transmittance[2] = 1.0f;
    AColor acc[kIllumResultSlots] = {};
    const uint32_t v = requestOf(il);
    // A part enters the active list at most once, so segmentCount entries are enough. Without the
    // memory the walk is skipped, giving black with alpha 0.
    MarchState** active = segmentCount > 0 ? ptrPool->take(segmentCount) : nullptr;
    int n = 0;
    MarchState* pending = segments;
    bool done = active == nullptr;
    while (!done) {
        // With no part left to start every sample is due (furthestEnd bounds them all).
        const float C = pending ? pending->ray.tmin : INFINITY;
        int iterations = 0;
        while (n > 0 && iterations < kSegmentLoopLimit && !done) {
            ++iterations;
            ++il->sampleCounter;
            int best = 0;
            for (int i = 1; i < n; ++i) {
                if (active[i]->ray.tmin < active[best]->ray.tmin) {
                    best = i;
                }
            }
            MarchState& p = *active[best];
            if (p.ray.tmin > C) {
                break;
            }
            if (anyPositive(p.opacity) || anyPositive(p.emission)) {
                const VolumeShader& s = *p.shader;
                const float F = (il->rayKind & 0x8u) ? s.params.multipliers[1] : 1.0f;
                Color e{p.emission[0], p.emission[1], p.emission[2]};
                if (s.flags & kVolFlagSegmentLighting) {
                    il->segmentSampleHook(e, &p);
                    p.emission[0] = e.r;
                    p.emission[1] = e.g;
                    p.emission[2] = e.b;
                }
                // F scales the colour and the weighted results, while the slots below are weighted
                // by T alone.
                const Color w = T * F;
                color = color + e * w;
                il->addWeightedResults(w);
                writeDepth(il, v, p);
                addSlots(acc, il, v, T);
                // Changed after the sample's own light was added, so a sample dims what lies
                // behind it and not itself. The copy in il shows the new value to the march steps
                // that follow.
                T = T * clamp1(p.opacity);
                il->transmittance[0] = T.r;
                il->transmittance[1] = T.g;
                il->transmittance[2] = T.b;
                // What little light is left is dropped, so alpha becomes exactly 1.
                if (max3(T) < s.params.stopTransp) {
                    T = {};
                    done = true;
                    break;
                }
            }
            if ((p.flags & kMarchEnd) || !advance(p, il, time, false)) {
                // The last entry fills the gap; the order within active does not matter, as the
                // least tmin is searched anew each time.
                active[best] = active[--n];
            }
        }
        // The limit counts the samples between two part starts. When it is hit the walk goes on
        // with the next pending part, or ends if there is none.
        if (iterations >= kSegmentLoopLimit) {
            TRNUtils::logMessage("#::Shade - color cycle! pt:%f %f \n", double(il->pixel[0]),
                                 double(il->pixel[1]));
        }
        if (done) {
            break;
        }
        if (!pending) {
            if (n == 0 || iterations >= kSegmentLoopLimit) {
                break;
            }
            continue;
        }
        MarchState* p = pending;
        pending = pending->next;
        if (advance(*p, il, time, true)) {
            active[n++] = p;
        }
    }
    alpha[0] = std::max(1.0f - T.r, 0.0f);
    alpha[1] = std::max(1.0f - T.g, 0.0f);
    alpha[2] = std::max(1.0f - T.b, 0.0f);
    finishSlots(acc, il, v, alpha[1], 1.0f);
    return color;
}

// Estimates the colour from a few fully shaded samples. T falls as opacity is met, and each
// threshold it passes counts as one hit of the sample reached there. With 4 strata and r = 0.5 the
// thresholds are 0.875, 0.625, 0.375 and 0.125: a first sample of opacity 0.5 brings T to 0.5,
// passes two of them, is shaded once and added twice. If nothing else is hit, alpha is 2 / 4.
Color SegmentContext::shadeColorStochastic(float alpha[3], VolumeShader::Illuminator* il,
                                           float time, int strata) {
    const float r = il->random();
    const float nStrata = float(strata);
    auto threshold = [&](int k) { return (r + nStrata - 1.0f - float(k)) / nStrata; };
    Color T{1, 1, 1};
    Color sum{};
    il->transmittance[0] = il->transmittance[1] = il->transmittance[2] = 1.0f;
    AColor acc[kIllumResultSlots] = {};
    const uint32_t v = requestOf(il);
    MarchState** active = segmentCount > 0 ? ptrPool->take(segmentCount) : nullptr;
    int n = 0;
    int k = 0;
    MarchState* pending = segments;
    bool done = active == nullptr;
    while (!done) {
        // With no part left to start every sample is due (furthestEnd bounds them all).
        const float C = pending ? pending->ray.tmin : INFINITY;
        int iterations = 0;
        while (n > 0 && iterations < kSegmentLoopLimit && !done) {
            ++iterations;
            int best = 0;
            for (int i = 1; i < n; ++i) {
                if (active[i]->ray.tmin < active[best]->ray.tmin) {
                    best = i;
                }
            }
            MarchState& p = *active[best];
            if (p.ray.tmin > C) {
                break;
            }
            if (anyPositive(p.opacity)) {
                const VolumeShader& s = *p.shader;
                T = T * clamp1(p.opacity);
                bool shaded = false;
                while (k < strata && max3(T) <= threshold(k)) {
                    if (!shaded) {
                        shaded = true;
                        ++il->sampleCounter;
                        // The chance of being picked already stands for the opacity, so the sample
                        // is shaded as an opaque one. T was updated before this overwrite.
                        p.opacity[0] = p.opacity[1] = p.opacity[2] = p.opacity[3] = 1.0f;
                        s.shadeStoredSample(p, il, time, true);
                        Color e{p.emission[0], p.emission[1], p.emission[2]};
                        if (s.flags & kVolFlagSegmentLighting) {
                            il->segmentSampleHook(e, &p);
                        }
                        const float F = (il->rayKind & 0x8u) ? s.params.multipliers[1] : 1.0f;
                        e = e * F;
                        p.emission[0] = e.r;
                        p.emission[1] = e.g;
                        p.emission[2] = e.b;
                    }
                    sum = sum + Color{p.emission[0], p.emission[1], p.emission[2]};
                    il->addWeightedResults({1, 1, 1});
                    writeDepth(il, v, p);
                    addSlots(acc, il, v, {1, 1, 1});
                    ++k;
                }
                if (k >= strata) {
                    done = true;
                    break;
                }
                // The strata left count as hit, so alpha comes out as 1.
                if (max3(T) < s.params.stopTransp) {
                    k = strata;
                    done = true;
                    break;
                }
            }
            if ((p.flags & kMarchEnd) || !advance(p, il, time, false)) {
                active[best] = active[--n];
            }
        }
        if (iterations >= kSegmentLoopLimit) {
            TRNUtils::logMessage("#::Shade - color cycle! pt:%f %f \n", double(il->pixel[0]),
                                 double(il->pixel[1]));
        }
        if (done) {
            break;
        }
        if (!pending) {
            if (n == 0 || iterations >= kSegmentLoopLimit) {
                break;
            }
            continue;
        }
        MarchState* p = pending;
        pending = pending->next;
        if (advance(*p, il, time, true)) {
            active[n++] = p;
        }
    }
    const float a = strata > 0 ? float(k) / nStrata : 0.0f;
    alpha[0] = alpha[1] = alpha[2] = a;
    // Divides by the number of strata, not of hits, so the colour stays premultiplied: 2 hits of 4
    // with emission 1 give 0.5 at alpha 0.5.
    if (k > 0) {
        sum = sum * (1.0f / nStrata);
        il->scaleResults(1.0f / nStrata, 1.0f / nStrata, max3(T));
    }
    finishSlots(acc, il, v, alpha[1], k > 0 ? 1.0f / nStrata : 1.0f);
    return sum;
}

// Gives shadow opacity in two ways. Ordinary parts multiply their transmittance into D. Parts with
// approximate scattering add their scaled opacity to a and its diffuse share to e, and one closed
// formula turns these sums into T after the last part. The final alpha is 1 - D x T per channel.
// The transparency bit set in rayKind is still there when the call returns.
int SegmentContext::shadeAlpha(float alpha[3], VolumeShader::Illuminator* il, float time,
                               bool ownLight) {
    il->rayKind |= kRayKindTransparency;
    const bool b = ownLight ? false : startsInside;
    Color D{1, 1, 1};
    Color a{}, e{};
    for (MarchState* p = segments; p; p = p->next) {
        const VolumeShader& s = *p->shader;
        // The shadow strength scales each sample's opacity: 0.5 with opacity 0.6 lets 0.7 through.
        const float g = startsInside ? 1.0f : s.params.shadStrength;
        const bool approximate =
            s.params.noScatter == 3 || (s.params.noScatter == 2 && startsInside);
        if (!approximate) {
            Color m{1, 1, 1};
            bool first = true;
            for (int i = 0; i < kSegmentLoopLimit && !(p->flags & kMarchEnd); ++i) {
                const float before = p->ray.tmin;
                il->beginSample(p->shader);
                if (!s.marchRay(*p, il, time, first, nullptr)) {
                    break;
                }
                const Color o{p->opacity[0], p->opacity[1], p->opacity[2]};
                const Color next{(1.0f - g * o.r) * m.r, (1.0f - g * o.g) * m.g,
                                 (1.0f - g * o.b) * m.b};
                // One part this dark makes the segment opaque whatever the others hold, so they
                // are not marched.
                if (max3(next) < s.params.stopTransp) {
                    alpha[0] = alpha[1] = alpha[2] = 1.0f;
                    return 1;
                }
                m = next;
                if (!first && !(p->ray.tmin > before) && !(p->flags & kMarchEnd)) {
                    break; // no progress: the part is done
                }
                first = false;
            }
            D = D * m;
            continue;
        }
        const float t = ownLight ? s.params.transfOwn : s.params.transfExt;
        const float s2 = t * t;
        const float C = s2 > 1e-6f ? 1.0f / s2 : 0.0f;
        const float o = s.params.stopTransp;
        // The opacity sum at which the closed formula after the loop would fall to stopTransp,
        // solved for the sum, with simpleColor as the diffuse ratio w. For w = 0, A = 1 and
        // stopTransp 0.01, uu is ln 100 = 4.6, and a transfer radius of 2 makes the level 4 x 4.6
        // = 18.4. A stopTransp below 1e-12 puts the level out of practical reach.
        float level[3];
        for (int c = 0; c < 3; ++c) {
            const float w = s.params.simpleColor[c];
            const float A = b ? w + 1.0f : 1.0f;
            float uu = 1e22f;
            if (o >= 1e-12f) {
                uu = w > 0.99f ? A / o - 1.0f : std::log(((1.0f - w) * A + w * o) / o) / (1.0f - w);
            }
            level[c] = s2 * uu;
        }
        Color P{};
        bool first = true;
        bool reachedEnd = false;
        int i = 0;
        for (; i < kSegmentLoopLimit; ++i) {
            if (p->flags & kMarchEnd) {
                reachedEnd = true;
                break;
            }
            const float before = p->ray.tmin;
            Color diffuse{};
            il->beginSample(p->shader);
            if (!s.marchRay(*p, il, time, first, &diffuse)) {
                reachedEnd = true;
                break;
            }
            const Color op{p->opacity[0], p->opacity[1], p->opacity[2]};
            // Carries the same factors as the sum in a, so that e / a is the mean diffuse colour
            // weighted by opacity.
            e = e + diffuse * op * (C * g);
            P = P + op * g;
            if (P.r > level[0] && P.g > level[1] && P.b > level[2]) {
                alpha[0] = alpha[1] = alpha[2] = 1.0f;
                return 1;
            }
            if (!first && !(p->ray.tmin > before) && !(p->flags & kMarchEnd)) {
                reachedEnd = true; // no progress: the part is done
                break;
            }
            first = false;
        }
        a = a + P * C;
        if (!reachedEnd) {
            TRNUtils::logMessage("#::Shade - alpha cycle! pt:%f %f t:%f\n", double(il->pixel[0]),
                                 double(il->pixel[1]), double(p->ray.tmin));
        }
    }
    Color T{1, 1, 1};
    const float ma = max3(a);
    // w is the mean diffuse ratio of the channel. With w = 0 and A = 1 the formula is plain
    // exponential decay, 0.37 at ac = 1; w = 0.5 gives 0.5 / (1.65 - 0.5) = 0.43, as scattering
    // passes more light. Near w = 1 it turns into 0 / 0, so its limit A / (ac + 1) is used.
    if (ma > 0.0f && ma >= 1e-12f) {
        for (int c = 0; c < 3; ++c) {
            const float ac = component(a, c);
            const float w = ac > 0.0f ? component(e, c) / ac : 0.0f;
            const float A = b ? w + 1.0f : 1.0f;
            float tc;
            if (w > 0.99f) {
                tc = A / (ac + 1.0f);
            } else if ((1.0f - w) * ac >= 12.0f) {
                tc = 0.0f;
            } else {
                tc = (1.0f - w) * A / (fastExp((1.0f - w) * ac) - w);
            }
            component(T, c) = tc;
        }
    }
    // A can reach beyond 1 when the ray starts inside a volume, which may lift T above 1; the
    // clamp keeps alpha from going negative.
    for (int c = 0; c < 3; ++c) {
        alpha[c] = std::max(1.0f - component(D, c) * component(T, c), 0.0f);
    }
    return 1;
}

// Answers 0 when there is nothing to shade, with alpha 0 and color untouched. Otherwise a colour
// call answers the number of parts and an alpha call 1.
int VolumeInstancesTree::shadeSegment(VolumeInstancesTree* tree, const Vector& p0, const Vector& p1,
                                      float* color, float* alpha, VolumeShader::Illuminator* il,
                                      float time, const VolumeShader* const* volumes, int count,
                                      bool ownLight, float colorExponent, int samples) {
    alpha[0] = alpha[1] = alpha[2] = 0.0f;
    if (!il) {
        return 0;
    }
    SegmentPool pool;
    SegmentPtrPool ptrPool;
    SegmentContext ctx;
    ctx.wantColor = color != nullptr;
    // A nonzero samples value picks the stochastic walk; a negative one runs it with a single
    // stratum.
    ctx.stochastic = color != nullptr && samples != 0;
    ctx.illuminator = il;
    ctx.pool = &pool;
    ctx.ptrPool = &ptrPool;
    ctx.rayDepth = il->rayDepth();
    ctx.tree = tree;
    if (ctx.BuildSegments(volumes, count, p0, p1, time)) {
        return 0;
    }
    if (!color) {
        return ctx.shadeAlpha(alpha, il, time, ownLight);
    }
    Color c = ctx.stochastic ? ctx.shadeColorStochastic(alpha, il, time, std::max(samples, 1))
                             : ctx.shadeColor(alpha, il, time);
    const float p = colorExponent;
    // The exponent works on the colour without its alpha: with alpha 0.5, colour 0.125 and
    // exponent 0.5, the ratio 0.25 becomes 0.5 and the colour 0.25.
    if (p != 1.0f && alpha[0] + alpha[1] + alpha[2] >= 1e-6f) {
        for (int k = 0; k < 3; ++k) {
            float& ch = component(c, k);
            if (alpha[k] > 0.0f && ch > 0.0f) {
                ch = alpha[k] * std::pow(ch / alpha[k], p);
            }
        }
    }
    // The incoming color lies behind this segment: 1.0 behind alpha 0.5 with a new colour of 0.2
    // gives 0.7.
    for (int k = 0; k < 3; ++k) {
        color[k] = color[k] * std::max(1.0f - alpha[k], 0.0f) + component(c, k);
    }
    return ctx.segmentCount;
}

} // namespace TrnVolume
