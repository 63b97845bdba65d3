/*
 * Supplies the renderer's side of a frame: the camera view and sample generator, interface lookup
 * by id, and the start of each camera sample. startCameraSample writes pixel and sample numbers
 * into the context, and SampleGenerator::init reads them back from a block of the same layout, so
 * the two must agree on it. shadeMaterial intersects a context's ray and runs the hit's material
 * itself, while traceChild goes through the context's own trace.
 */
#include "platform/kova/render/render_sequence.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sampler.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/thread_data.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace KUtils {

// The GLSL natives copy the 32 bytes from superSamples on as one block.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(KovaContext, sampleExtra) == offsetof(KovaContext, superSamples) + 8);
#pragma GCC diagnostic pop
static_assert(sizeof(KovaContext::superSamples) + sizeof(KovaContext::sampleExtra) == 32);

namespace {

// The fraction num / den nearest a (denominators up to 10000), by continued fractions.
void fractionOf(double a, float& num, float& den) {
    num = 1.0f;
    den = 1.0f;
    // Written as a negation so that NaN fails too; zero, negative and infinite ratios also keep 1
    // / 1.
    if (!(a > 0.0) || !std::isfinite(a)) {
        return;
    }
    // h1 / k1 is the current convergent, h0 / k0 the one before. For 1.5 the first pass gives 1 /
    // 1, leaves 0.5 and sets x to 2; the second gives 3 / 2 with no rest and stops.
    double h0 = 0, h1 = 1, k0 = 1, k1 = 0, x = a;
    for (int i = 0; i < 32; ++i) {
        const double q = std::floor(x);
        const double h = q * h1 + h0, k = q * k1 + k0;
        // Leaving before the assignment keeps the last fraction whose denominator fitted.
        if (k > 10000.0) {
            break;
        }
        h0 = h1;
        h1 = h;
        k0 = k1;
        k1 = k;
        const double rest = x - q;
        if (rest < 1e-12 || std::fabs(h1 / k1 - a) < 1e-12 * a) {
            break;
        }
        x = 1.0 / rest;
    }
    if (k1 > 0.0) {
        num = float(h1);
        den = float(k1);
    }
}

} // namespace

CameraView CameraView::from(const RenderView& view, const DVector& originOffset,
                            const RenderRegion& region, int frame, double time) {
    CameraView c;
    // Column k of the transforms' matrices is the image of axis k: row k for row vectors.
    for (int k = 0; k < 3; ++k) {
        c.R1[k] = view.worldToCamera.m.m[k];
        c.R2[k] = view.cameraToWorld.m.m[k];
    }
    const DVector& t1 = view.worldToCamera.offset;
    const DVector& t2 = view.cameraToWorld.offset;
    c.T1 = Vector(float(t1.x), float(t1.y), float(t1.z));
    c.T2 = Vector(float(t2.x), float(t2.y), float(t2.z));
    c.O = originOffset;
    c.nearPlane = float(view.nearPlane);
    c.farPlane = float(view.farPlane);
    c.W = c.resolution[0] = c.secondSize[0] = view.width;
    c.H = c.resolution[1] = c.secondSize[1] = view.height;
    c.projection = view.projection;
    c.pixelAspect = float(view.pixelAspect);
    if (region.set) {
        const int m[4] = {region.left, region.right, region.top, region.bottom};
        for (int i = 0; i < 4; ++i) {
            c.margins[i] = m[i];
            c.marginsFloat[i] = float(m[i]);
        }
        // The size inside the margins, while resolution stays the full frame: width 100 with left
        // 10 and right 20 gives 70.
        c.secondSize[0] = view.width - region.left - region.right;
        c.secondSize[1] = view.height - region.top - region.bottom;
    }
    c.shutterOpen = view.shutterOpen;
    c.shutterClose = view.shutterClose;
    c.frameInt = frame;
    c.frameTime = time;
    fractionOf(view.pixelAspect, c.aspectNumerator, c.aspectDenominator);
    return c;
}

// superSamplePair must point at the head of the context's block, as the pixel is read from the 8
// bytes after the pair; with no pair or a count below 2, pixel and index become 0. value takes the
// first dimension from state[0], the sample index from state[1], the pixel from state[2] and
// state[3] and the seed from state[7].
void SampleGenerator::init(const int superSamplePair[2], int count, uint32_t state[8]) const {
    if (!state) {
        return;
    }
    // The pixel is the block's first two words after the pair (render_sequence.h).
    uint32_t extra[2] = {0, 0};
    if (superSamplePair && count >= 2) {
        std::memcpy(extra,
                    reinterpret_cast<const unsigned char*>(superSamplePair) + 2 * sizeof(int),
                    sizeof extra);
    }
    const uint32_t index = superSamplePair && count >= 2 ? uint32_t(superSamplePair[1]) : 0u;
    state[0] = 0;
    state[1] = index;
    state[2] = extra[0];
    state[3] = extra[1];
    state[4] = 1;
    state[5] = index;
    state[6] = 0;
    state[7] = seed_;
}

float SampleGenerator::value(const uint32_t state[8], int dim) const {
    if (!state) {
        return 0.0f;
    }
    // Wrapping on purpose: any state names some dimension, hashed past the Sobol' table.
    const int d = int(state[0] + uint32_t(dim));
    return DMCSampler::value(int(state[2]), int(state[3]), state[1], 0, d, state[7]);
}

void CoreCameraDescription::describeCamera(CameraDescription& record, double) {
    if (hostRecord) {
        record = *hostRecord;
        return;
    }
    record = CameraDescription();
    const double fov = renderer_.view.fov;
    record.filmWidth = 36.0f;
    // Half the film width over the tangent of half the angle: 90 degrees gives 18 / 1 = 18. A zero
    // angle would divide by zero and answers 0 instead.
    const double t = std::tan(fov * 0.5);
    record.focalLength = t > 0.0 && std::isfinite(t) ? float(18.0 / t) : 0.0f;
    record.hasFieldOfView = 1;
    record.fieldOfView = float(fov);
}

// Results are reset first, so a ray past the depth limit or one that hits nothing leaves black
// with full opacity.
void RenderSequenceData::shadeMaterial(KovaContext& ctx) {
    ctx.resultColor = Color();
    ctx.resultTransparency = Color();
    ctx.resultOpacity = Color{1, 1, 1};
    ctx.resultAlphaTransparency = 0.0f;
    ctx.parts = KovaContext::ShadeParts();
    ctx.volume = nullptr;
    ctx.boundaryVolume = nullptr;
    if (ctx.rayDepth > renderer.maxDepth()) {
        return;
    }
    RaycastQuery q = contextRayQuery(ctx);
    const int result = renderer.scene.intersect(q);
    if (!result) {
        ctx.setRayResult(0, HitRecord());
        return;
    }
    HitRecord record = renderer.scene.hitRecord(q);
    CoreMesh* mesh = record.mesh >= 0 ? renderer.coreMeshOf(record.mesh) : nullptr;
    if (mesh) {
        record.shadeData = mesh->shadeData();
        record.shadeInstance = mesh->shadeInstance();
    }
    ctx.setRayResult(result, record);
    if (mesh) {
        ctx.shadingNormal = ctx.baseNormal = mesh->shadingNormal(ctx);
    }
    // The ray's differentials carried to the hit, in the surface's plane (as trace does).
    const float t = ctx.hitDist;
    const Vector n = ctx.geomNormal;
    const float dn = dot(ctx.rayDir, n);
    // Slides dp along the ray until it lies in the plane of n: direction (0, 0, -1), n (0, 0, 1)
    // and dp (1, 0, 2) give (1, 0, 0). Rays almost parallel to the surface skip the division by
    // dn.
    auto transfer = [&](Vector dO, Vector dD) {
        const Vector dp = dO + dD * t;
        return std::fabs(dn) > 1e-12f ? dp - ctx.rayDir * (dot(dp, n) / dn) : dp;
    };
    // dPdx and dPdy hold the origin's change before this and the hit point's after, so it must run
    // once per hit.
    ctx.dPdx = transfer(ctx.dPdx, ctx.dDdx);
    ctx.dPdy = transfer(ctx.dPdy, ctx.dDdy);
    if (Shadeable* s = renderer.shadeableOf(ctx)) {
        ctx.hitMaterial = s;
        s->shade(ctx);
    }
}

void RenderSequenceData::traceChild(KovaContext& ctx) {
    ctx.trace();
    ctx.tracedColor = ctx.resultColor;
}

Color KovaContext::environment(const Vector&) const {
    return renderer ? renderer->environment : Color();
}

int isHitClipperShadeable(KovaContext&, const HitRecord&, int, int& out) {
    out = 0;
    return 1;
}

void CoreLightIntegrator::evaluate(const CoreLight& light, Color& out, KovaContext& ctx,
                                   BRDFSampler& sampler, int, float scale) {
    Color mean;
    evaluate(light, mean, ctx, sampler, kEvalDiffuseAndHighlight);
    out = {mean.r * scale, mean.g * scale, mean.b * scale};
}

CoreLightIntegrator* KovaRenderer::lightManager() const {
    return dynamic_cast<CoreLightIntegrator*>(lightIntegrator);
}

void KovaRenderer::runAdaptive(Color& out, AdaptiveColorSampler& sampler, KovaContext& ctx,
                               KovaContext* child, int sampleCount, int tag) {
    // The qualifier is needed: the plain name would find this member and not the free function.
    KUtils::runAdaptive(out, sampler, ctx, child, sampleCount, tag);
}

// The caller gets a bare void pointer, so an interface object is first cast to the type its id
// names; a base's address can differ from the whole object's. An unknown id, or a scale that is
// not set, answers null.
void* KovaRenderer::glslInterfaceByID(int64_t id) {
    if (id == SequenceDataGlslExtender::kInterfaceId) {
        return static_cast<SequenceDataGlslExtender*>(&glslExtender);
    }
    if (id == MetersScaleRecord::kId) {
        return metersScale ? &*metersScale : nullptr;
    }
    if (id == CameraDescriptionInterface::kId) {
        return static_cast<CameraDescriptionInterface*>(&cameraDescription);
    }
    return nullptr;
}

// The pixel and sample numbers go into the context before getDMCParams, which is handed that
// context. Its three values place the sample in the pixel and the shutter: x = 10 with 0.25 gives
// sx = 10.25.
void startCameraSample(KovaContext& ctx, const RenderCamera& camera, int x, int y, int s, int spp) {
    ctx.pixel[0] = x;
    ctx.pixel[1] = y;
    ctx.sampleIndex = s;
    ctx.superSamples[0] = spp;
    ctx.superSamples[1] = s;
    ctx.sampleExtra[0] = uint32_t(x);
    ctx.sampleExtra[1] = uint32_t(y);
    float u[3];
    DMCSampler::getDMCParams(ctx, 0, 3, u);
    const double sx = x + u[0];
    const double sy = y + u[1];
    ctx.shutterTime = u[2];
    ctx.setTime(ctx.shutterTime);
    ctx.imageSample[0] = sx;
    ctx.imageSample[1] = sy;
    const CameraRay ray = camera.screenRay(sx, sy);
    ctx.setRay(ray.origin, ray.dir, 0.0f, 1e18f);
    ctx.dPdx = ray.dOdx;
    ctx.dPdy = ray.dOdy;
    ctx.dDdx = ray.dDdx;
    ctx.dDdy = ray.dDdy;
    ctx.rayFlags = kRayCamera;
    // A ray that starts inside a global volume begins with that volume already pushed.
    if (KovaRenderer* r = ctx.renderer) {
        for (int v = 0; v < r->volumes.count(); ++v) {
            if (r->volumes.isGlobal(v) && r->volumes.get(v)->contains(ray.origin)) {
                ctx.pushVolume(r->volumes.get(v));
            }
        }
    }
}

} // namespace KUtils
