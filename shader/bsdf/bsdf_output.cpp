/*
 * Writes what a BSDF's forward trace leaves behind: the normal render channel, and the context's
 * result fields with up to three channels beside them. Both writers take the channel store from
 * ctx.channelData and leave the channels alone when it is null or has no layout.
 */
#include "shader/bsdf/bsdf_output.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "shader/bsdf/shading_normal.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

Vector crossOf(const Vector& a, const Vector& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float det(const Vector& x, const Vector& y, const Vector& z) {
    return dot(crossOf(x, y), z);
}

RayChannelData* storeOf(const KovaContext& ctx) {
    auto* store = static_cast<RayChannelData*>(ctx.channelData);
    return store && store->layout ? store : nullptr;
}

} // namespace

Vector cameraSpaceNormal(const KovaContext& ctx, const Vector& n) {
    const Vector a = safeNormalise(ctx.dPdx + ctx.dDdx);
    const Vector b = safeNormalise(ctx.dPdy + ctx.dDdy);
    const Vector d = ctx.rayDir;
    const Vector m = -n;
    // With a = (1, 0, 0), b = (0, 1, 0), d = (0, 0, 1) and n = (0, 0, -1), m is (0, 0, 1); the
    // first two determinants are 0 and the third is 1, giving (0, 0, 1).
    return safeNormalise(Vector(det(m, b, d), det(a, m, d), det(a, b, m)));
}

void writeNormalChannel(KovaContext& ctx, const Vector& n, float w) {
    RayChannelData* store = storeOf(ctx);
    if (!store || !ctx.renderer || !(ctx.renderer->channelFlags & kChannelFlagNormal)) {
        return;
    }
    const Vector c = cameraSpaceNormal(ctx, n);
    const float six[6] = {w * c.x, w * c.y, w * c.z, w * n.x, w * n.y, w * n.z};
    store->setChannel(kNormalChannel, six);
}

void writeTracedResult(KovaContext& ctx, BRDFSampler& bsdf, const Color& a, const Color& b) {
    const Color t = bsdf.getTransparency(ctx);
    ctx.resultTransparency = t;
    ctx.resultColor = {b.r * a.r, b.g * a.g, b.b * a.b};
    // A transparency above 1 must not become a negative opacity: t = (0.25, 0.5, 1.5) gives alpha
    // (0.75, 0.5, 0).
    const Color alpha{std::max(1.0f - t.r, 0.0f), std::max(1.0f - t.g, 0.0f),
                      std::max(1.0f - t.b, 0.0f)};
    ctx.resultOpacity = bsdf.getCoverage(ctx, alpha);
    ctx.resultAlphaTransparency = (t.r + t.g + t.b) / 3.0f;
    const uint32_t* ids = bsdf.getChannelInfo(ctx);
    RayChannelData* store = storeOf(ctx);
    if (!ids || !store) {
        return;
    }
    // ids is read at 0, 1 and 2, so a table needs three entries, with kNoChannel where one is
    // unwanted.
    const Color* values[3] = {&ctx.resultColor, &b, &a};
    for (int i = 0; i < 3; ++i) {
        if (ids[i] != kNoChannel) {
            const float v[3] = {values[i]->r, values[i]->g, values[i]->b};
            store->setChannel(int(ids[i]), v);
        }
    }
}

} // namespace KUtils
