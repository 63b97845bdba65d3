/*
 * Turns the record that a march leaves for a ray into the colour, opacity and transparency of its
 * context, and supplies the BRDFs that take the light on the way. The shade step finds the record
 * by thread index, lights its sample, may trace a bent continuation, then applies the gamma and
 * writes the results. BSDFs come from pools picked by thread-data index, so the pools have to be
 * allocated before one can be handed out. Light gathers in accumulated, is scaled by multiplyLight
 * and moves to lightSum in lightFinished; those last two act only with scatter set.
 */
#include "fluid/render/volume_shading.h"

#include "core/exception_msg.h"
#include "fluid/render/light_cache.h"
#include "fluid/util/fluid_alloc.h"
#include "fluid/volume/fast_math.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/volume_flags.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace TrnRender {

using KUtils::Color;
using KUtils::KovaContext;
using namespace TrnVolume;

namespace {

// A zero, infinite or NaN length returns the vector as it came, so the result is not of unit
// length in those cases.
Vector unitOf(Vector v) {
    const float l = length(v);
    return l > 0.0f && std::isfinite(l) ? v * (1.0f / l) : v;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// BRDFs

Color MyWhiteBRDF::getDiffuseColor(Color& lightColor) {
    const Color r{lightColor.r * diffuse.r, lightColor.g * diffuse.g, lightColor.b * diffuse.b};
    // The argument is the caller's own variable, so the product has to be taken before it is
    // cleared.
    lightColor = Color();
    return r;
}

Color MyWhiteBRDF::eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
                        Color& unscaledLightColor, float probLight, int flags) {
    Color result;
    // A direction at right angles to the normal still counts as facing; context flag 0x20 waives
    // the test altogether.
    const bool facing = (ctx.contextFlags & 0x20) != 0 || dot(dir, ctx.shadingNormal) >= 0.0f;
    if (facing) {
        // Recording depends on bit 0x2 alone, so a call without bit 0x1 still stores its sample
        // although it returns black. Light {1, 1, 1} stores the direction times 3.
        if (samples && (flags & 0x2)) {
            samples->push_back({lightColor, dir * (lightColor.r + lightColor.g + lightColor.b)});
        }
        const KUtils::KovaRenderer* core = ctx.getKovaCore();
        float c = core && core->settings.gi ? giScatter : noGiScatter;
        if (flags & 0x1) {
            if (core && core->giOn(ctx)) {
                // The multiplier fades with the light's probability: 0.5 gives 0.25 / (0.25 +
                // 0.25), half of c, and 0 gives nothing.
                const float p2 = probLight * probLight;
                c = c * p2 / (p2 + 0.25f);
            }
            // What accumulates is the part of the light missing from lightColor, without the
            // diffuse colour: unscaled 2, light 1 and c 0.5 add 0.5.
            accumulated[0] += c * (unscaledLightColor.r - lightColor.r);
            accumulated[1] += c * (unscaledLightColor.g - lightColor.g);
            accumulated[2] += c * (unscaledLightColor.b - lightColor.b);
            result = {c * lightColor.r * diffuse.r, c * lightColor.g * diffuse.g,
                      c * lightColor.b * diffuse.b};
        }
    }
    // Both colours are cleared on every path, also when the direction faces away and nothing was
    // evaluated.
    lightColor = Color();
    unscaledLightColor = Color();
    return result;
}

void MyWhiteBRDF::multiplyLight(const KovaContext&, const Vector&, const Color& factor) {
    if (!scatter) {
        return;
    }
    accumulated[0] *= factor.r;
    accumulated[1] *= factor.g;
    accumulated[2] *= factor.b;
}

void MyWhiteBRDF::lightFinished(const KovaContext&, bool) {
    if (!scatter) {
        return;
    }
    // Zeroing after the move lets the next light start empty and keeps a repeated call from adding
    // the same light twice.
    for (int i = 0; i < 4; ++i) {
        lightSum[i] += accumulated[i];
        accumulated[i] = 0.0f;
    }
}

Color MyWhiteBRDF::getCoverage(const KovaContext& ctx, const Color&) {
    // The call is virtual: MyWhiteBRDF2 answers white at giDepth 0, so its coverage there is 0,
    // and 0.5 on deeper paths.
    const Color t = getTransparency(ctx);
    return {std::max(1.0f - t.r, 0.0f), std::max(1.0f - t.g, 0.0f), std::max(1.0f - t.b, 0.0f)};
}

KovaContext* MyWhiteBRDF::getNewContext(KovaContext& ctx, int& id, int kind) {
    if (ctx.passKind != 2) {
        return nullptr;
    }
    return ctx.newSpawnContext(0, diffuse, uint64_t(KUtils::kSpawn0x8210), ctx.shadingNormal, -1);
}

float MyWhiteBRDF::setupContext(const KovaContext& ctx, KovaContext& nc, float u, int kind) {
    const float phi = 2.0f * 3.14159265358979f * ctx.getDMCParam(1);
    // Equal steps of u give equal steps of cosTheta, which makes the direction uniform over the
    // sphere's area: u = 0.25 gives cosTheta -0.5.
    const float cosTheta = 2.0f * u - 1.0f;
    const float sinTheta = std::sqrt(std::max(0.0f, 1.0f - cosTheta * cosTheta));
    const Vector d{std::cos(phi) * sinTheta, std::sin(phi) * sinTheta, cosTheta};
    nc.sampleDensity = 0.5f;
    // The footprint carried along the sampled direction.
    KovaContext::setReflectDerivs(ctx, nc, d, KovaContext::kDerivsSampled, 1e18f);
    // A maxDist that is zero, negative, NaN or beyond 1e18 falls back to 1e18.
    const float far = ctx.maxDist > 0.0f && ctx.maxDist < 1e18f ? ctx.maxDist : 1e18f;
    nc.setRay(ctx.hitPoint, d, 0.0f, far);
    return 1.0f;
}

void MyWhiteBRDF2::traceForward(KovaContext& ctx, bool) {
    ctx.resultColor = Color();
    ctx.resultTransparency = {1, 1, 1};
    ctx.resultOpacity = {1, 1, 1};
    ctx.resultAlphaTransparency = 1.0f;
}

Color MyWhiteBRDF2::getTransparency(const KovaContext& ctx) {
    const float a = ctx.giDepth > 0 ? 0.5f : 1.0f;
    return {a, a, a};
}

Color MyWhiteBRDF2::getSelfIllumination(const KovaContext& ctx) {
    const float k = float(ctx.giDepth) * 0.5f;
    return {ctx.lightColor.r * k, ctx.lightColor.g * k, ctx.lightColor.b * k};
}

// ---------------------------------------------------------------------------------------------
// Pools

bool BrdfPools::allocate(int threadDataCount) {
    // Reallocating destroys the elements of the earlier pools, so none may still be in use. A
    // negative count is refused before the cast to size_t would make it huge.
    free();
    if (threadDataCount < 0) {
        return false;
    }
    try {
        m_pools.resize(size_t(threadDataCount));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Destroys each element of each block, whether it is on the free list or still handed out. The
// blocks are raw memory, so the destructors are run by hand before the bytes go back.
void BrdfPools::free() {
    for (Pool& p : m_pools) {
        for (Element* block : p.blocks) {
            for (int i = 0; i < kBlockSize; ++i) {
                block[i].~Element();
            }
            TRNUtils::freeArrayBytes(block);
        }
    }
    m_pools.clear();
}

MyWhiteBRDF2* BrdfPools::take(uint32_t threadDataIndex) {
    if (threadDataIndex >= m_pools.size()) {
        return nullptr;
    }
    Pool& p = m_pools[threadDataIndex];
    if (!p.free) {
        auto* block =
            static_cast<Element*>(TRNUtils::allocArrayBytes(size_t(kBlockSize), sizeof(Element)));
        if (!block) {
            throw KUtils::ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
        }
        try {
            // Until the push succeeds only this function knows the block, so a failure has to
            // release it here; no element has been constructed yet.
            p.blocks.push_back(block);
        } catch (const std::bad_alloc&) {
            TRNUtils::freeArrayBytes(block);
            throw KUtils::ExceptionMsg("[SequenceDetail::Block] Could not allocate memory");
        }
        // Each element is pushed at the head, so the last one of the block is handed out first.
        for (int i = 0; i < kBlockSize; ++i) {
            Element* e = new (&block[i]) Element();
            e->brdf.giScatter = e->brdf.noGiScatter = 0.25f;
            e->next = p.free;
            p.free = e;
        }
    }
    // A reused element keeps the values its last user left; newBSDF sets diffuse and giScatter
    // anew.
    Element* e = p.free;
    p.free = e->next;
    e->next = nullptr;
    return &e->brdf;
}

void BrdfPools::give(uint32_t threadDataIndex, MyWhiteBRDF2* element) {
    if (!element || threadDataIndex >= m_pools.size()) {
        return;
    }
    // brdf is the element's first member.
    Element* e = reinterpret_cast<Element*>(element);
    // Pushed at the head, the element is the next one that take returns for this index.
    e->next = m_pools[threadDataIndex].free;
    m_pools[threadDataIndex].free = e;
}

int BrdfPools::blockCount() const {
    int n = 0;
    for (const Pool& p : m_pools) {
        n += int(p.blocks.size());
    }
    return n;
}

VolumeShader::ITrnGridLightCache* VolumeShaderKova::newGridLightCache() {
    return new (std::nothrow) TrnGridLightCacheKova(renderer);
}

bool VolumeShaderKova::allocateBsdfPools(int threadDataCount) {
    freeBsdfPools();
    m_bsdfPools = new (std::nothrow) BrdfPools;
    // On failure the member ends up null, which newBSDF and deleteBSDF check before they touch the
    // pools.
    if (!m_bsdfPools || !m_bsdfPools->allocate(threadDataCount)) {
        freeBsdfPools();
        return false;
    }
    return true;
}

void VolumeShaderKova::freeBsdfPools() {
    delete m_bsdfPools;
    m_bsdfPools = nullptr;
}

KUtils::BSDFSampler* VolumeShaderKova::newBSDF(const KovaContext& ctx, int) {
    if (!m_bsdfPools) {
        return nullptr;
    }
    const KUtils::KovaThreadData* td = ctx.getThreadData();
    // A context without thread data shares the pool of index 0.
    MyWhiteBRDF2* b = m_bsdfPools->take(td ? td->threadDataIndex() : 0);
    if (!b) {
        return nullptr;
    }
    b->diffuse = {params.simpleColor[0], params.simpleColor[1], params.simpleColor[2]};
    b->giScatter = params.noScatter == 1 ? 0.0f : 1.0f;
    return b;
}

void VolumeShaderKova::deleteBSDF(const KovaContext& ctx, KUtils::BSDFSampler* bsdf) {
    if (!m_bsdfPools || !bsdf) {
        return;
    }
    const KUtils::KovaThreadData* td = ctx.getThreadData();
    // BSDFSampler is the second base of MyWhiteBRDF, so the casts step through the class to
    // recover the element's own address, which give relies on.
    m_bsdfPools->give(td ? td->threadDataIndex() : 0,
                      static_cast<MyWhiteBRDF2*>(static_cast<MyWhiteBRDF*>(bsdf)));
}

// ---------------------------------------------------------------------------------------------
// Gamma and the cache seed

void applyVolumeGamma(float colour[3], const float opacity[3], float e) {
    // Written as a negated comparison so that a NaN opacity also leaves the colour alone.
    if (e == 1.0f || !(opacity[0] + opacity[1] + opacity[2] >= 1e-6f)) {
        return;
    }
    Float4 ratio{{0, 0, 0, 0}};
    for (int c = 0; c < 3; ++c) {
        // For colour 0.25, opacity 0.5 and exponent 2 the ratio is 0.5, its power 0.25 and the
        // result 0.125. A component without opacity gets ratio 0 and ends up black.
        ratio.v[c] = opacity[c] > 0.0f ? colour[c] / opacity[c] : 0.0f;
    }
    const Float4 lg = fastLog4(ratio);
    for (int c = 0; c < 3; ++c) {
        if (!(ratio.v[c] > 0.0f)) {
            // fastLog4 answers 0 here, which would give opacity instead of black.
            colour[c] = 0.0f;
            continue;
        }
        const float x = std::clamp(e * lg.v[c], -88.37626f, 88.37626f);
        colour[c] = opacity[c] * fastExp4({{x, 0, 0, 0}}).v[0];
    }
}

uint32_t lightCacheCellSeed(uint32_t n) {
    uint32_t w = n * n;
    // For n = 0 the mix is 0 and w becomes 2^32 - 865315532 = 3429651764, whose upper half 0xcc6c
    // is the lower half of the seed.
    w = ((w >> 7) ^ (w >> 23) ^ ((w ^ (8u * w)) << 10) ^ w) * 1103515245u - 865315532u;
    return (w >> 16) | ((w * 1103515245u + 12345u) & 0xFFFF0000u);
}

// ---------------------------------------------------------------------------------------------
// Shade

void VolumeShaderKova::shade(KovaContext& ctx) {
    if (!shadeGate()) {
        return;
    }
    if (VolumeShader::flags & kVolFlagIsosurface) {
        fullShade(&ctx);
        return;
    }
    const KUtils::KovaThreadData* td = ctx.getThreadData();
    const uint32_t thread = td ? td->threadIndex() : 0;
    const RayData* stored =
        thread < uint32_t(kStoreCount) ? findRayData(m_stores[thread], ctx) : nullptr;
    // Without a record the context's results keep the values they had.
    if (!stored) {
        return;
    }
    // Copies of the two parts the shading reads, taken first: lighting and tracing below may
    // store records of other rays in this very list.
    MarchState march = stored->march;
    IlluminatorKova il(stored->illuminator);
    float op[4] = {march.opacity[0], march.opacity[1], march.opacity[2], march.opacity[3]};
    const bool shadow = !(march.flags & kRayNotShadow);
    float col[4] = {0, 0, 0, 0};
    // A shadow ray keeps black but still gets its opacity and transparency below.
    if (!shadow) {
        std::copy(march.emission, march.emission + 4, col);
    }
    il.bind(&ctx, this, static_cast<const KUtils::StaticPrimitive*>(this));
    if (!shadow && (VolumeShader::flags & kVolFlagDiffuse)) {
        const bool visible = !(il.rayKind & 0x20) || (rayVisibility & 0x10);
        const float mean = (op[0] + op[1] + op[2]) / 3.0f;
        // The sample's diffuse colour, which the march leaves in the illuminator.
        const AColor& d = il.result(kIllumDiffuse);
        if (visible && mean >= params.skipTransp && !(VolumeShader::flags & kVolFlagLightCache) &&
            !(il.rayKind & 0x48) && d.r + d.g + d.b > 1e-6f) {
            const Vector p{march.samplePoint[0], march.samplePoint[1], march.samplePoint[2]};
            shadeSample(false, p, &il, march, Color{d.r, d.g, d.b}, col);
        }
    }
    setShadeInstance(&ctx);
    // The bent continuation is one ray through the volume in steps, not a bounce: it keeps the
    // ray's depth and counts against the transparency depth, which bounds the chain.
    const bool hazeStep =
        !ctx.renderer || ctx.transparencyLevel < ctx.renderer->settings.maxTransparencyLevels;
    if ((VolumeShader::flags & kVolFlagHeatHaze) && !shadow && hazeStep) {
        const float time = ctx.shutterTime;
        GridTM w2g, g2w;
        worldToGridTMAt(time, w2g);
        gridToWorldTMAt(time, g2w);
        // The direction is bent in grid space and taken back to world space; it is normalised
        // after each transform because a transform can scale it.
        Vector dg = unitOf(w2g.applyVector(ctx.rayDir));
        bendByGradient(w2g.apply(ctx.hitPoint), dg, stepFraction(true), time);
        const Vector dw = unitOf(g2w.applyVector(dg));
        const Color weight{std::max(1.0f - op[0], 0.0f), std::max(1.0f - op[1], 0.0f),
                           std::max(1.0f - op[2], 0.0f)};
        // If no context can be had, the continuation adds nothing, yet the ray still ends up
        // opaque.
        if (KovaContext* nc = ctx.newSpawnContext(0, weight, KUtils::kRaySpawned, dw, -1)) {
            nc->rayDepth = ctx.rayDepth;
            nc->transparencyLevel = ctx.transparencyLevel + 1;
            if (nc->parentContext) {
                nc->rayDir = dw;
                nc->origin = ctx.hitPoint;
                nc->originatingPrimitive = nc->parentContext->originatingPrimitive;
                nc->tMin = 0.0f;
                nc->tMax = 1e18f;
            }
            nc->trace();
            col[0] += nc->resultColor.r * weight.r;
            col[1] += nc->resultColor.g * weight.g;
            col[2] += nc->resultColor.b * weight.b;
            ctx.releaseContext(nc);
        }
        // The light from behind is already in col through the weight, so any transparency left
        // here would let it be added a second time.
        op[0] = op[1] = op[2] = op[3] = 1.0f;
    } else {
        il.mergeCachedLightSelect(ctx);
        il.writeRenderElements(ctx);
    }
    il.releaseLightSelect();
    applyVolumeGamma(col, op, params.colorExponent);
    ctx.resultColor = {col[0], col[1], col[2]};
    ctx.resultOpacity = {op[0], op[1], op[2]};
    // An opacity above 1 would otherwise give a negative transparency.
    ctx.resultTransparency = {std::max(1.0f - op[0], 0.0f), std::max(1.0f - op[1], 0.0f),
                              std::max(1.0f - op[2], 0.0f)};
    ctx.resultAlphaTransparency = std::max(1.0f - op[3], 0.0f);
}

} // namespace TrnRender
