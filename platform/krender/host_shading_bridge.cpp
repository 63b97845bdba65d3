/*
 * Carries calls between the renderer core and the host's shading. A hit asks a material for a
 * sampler, which comes from an evaluated host map or from a render material. A wrapped light
 * answers in reaches for the object being shaded and through its shadow filter for the caster.
 * Atmospherics are updated for a frame first, then shaded over each ray segment, and their colour
 * and transparency are folded back into the ray's context.
 */
#include "platform/krender/host_shading_bridge.h"

#include "platform/host/atmospheric.h"
#include "platform/host/host_core.h"
#include "platform/host/host_shade_context.h"
#include "platform/host/texmap.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/shade_data.h"
#include "platform/krender/kova_interface.h"
#include "platform/krender/kova_shade_context.h"
#include "platform/krender/krender.h"

#include <algorithm>

namespace KUtils {

namespace {

Point3 toPoint(const Vector& v) {
    return Point3(v.x, v.y, v.z);
}

// Rays that miss run to the core's unbounded distance; the host's atmospherics see them end
// this far out (a fog's background distance bounds what it does there).
constexpr float kBackgroundDistance = 1e6f;

} // namespace

Color HostMapMaterial::albedoAt(const KovaContext& ctx) const {
    // The renderer's own context: a map written for this renderer reaches the ray's.
    KovaInterface sc(ctx, time);
    const ::AColor c = map_->EvalColor(sc);
    return Color{std::max(c.r, 0.0f), std::max(c.g, 0.0f), std::max(c.b, 0.0f)};
}

BSDFSampler* HostMapMaterial::newBSDF(const KovaContext& ctx, int flags) {
    return LambertMaterial(albedoAt(ctx)).newBSDF(ctx, flags);
}

BSDFSampler* RenderMtlShadeable::newBSDF(const KovaContext& ctx, int flags) {
    return mtl_.newBSDF(ctx, flags);
}

// A sampler goes back to the render material that made it.
void RenderMtlShadeable::deleteBSDF(const KovaContext& ctx, BSDFSampler* bsdf) {
    mtl_.deleteBSDF(ctx, bsdf);
}

ExcludingLight::ExcludingLight(std::unique_ptr<CoreLight> inner, std::vector<int> excluded,
                               std::vector<int> shadowless)
    : inner_(std::move(inner)), excluded_(std::move(excluded)), shadowless_(std::move(shadowless)) {
    // Both lists are searched with std::binary_search, which needs them sorted. The public fields
    // are copied once, so later changes to the inner light's do not show here.
    std::sort(excluded_.begin(), excluded_.end());
    std::sort(shadowless_.begin(), shadowless_.end());
    subdivs = inner_->subdivs;
    castShadows = inner_->castShadows;
    lightSelect = inner_->lightSelect;
}

bool ExcludingLight::sample(const Vector& p, const Vector& n, float u1, float u2,
                            LightSample& out) const {
    return inner_->sample(p, n, u1, u2, out);
}

bool ExcludingLight::reaches(const KovaContext& ctx) const {
    auto* data =
        ctx.shadeData
            ? static_cast<DefaultKovaShadeData*>(ctx.shadeData->getInterface(kDefaultShadeDataId))
            : nullptr;
    // Without shade data of the default kind there is no object to look up, and the light reaches.
    return !data || !std::binary_search(excluded_.begin(), excluded_.end(), data->getObjectId(ctx));
}

const ShadowFilter* ExcludingLight::shadowFilter() const {
    return shadowless_.empty() ? nullptr : this;
}

bool ExcludingLight::castsShadow(int objectId) const {
    return !std::binary_search(shadowless_.begin(), shadowless_.end(), objectId);
}

std::vector<Atmospheric*> updateActiveAtmospherics(TimeValue t) {
    KovaHost::HostCore& host = KovaHost::HostCore::instance();
    std::vector<Atmospheric*> active;
    for (int i = 0; i < host.NumAtmospheric(); ++i) {
        Atmospheric* a = host.GetAtmospheric(i);
        if (a && a->Active(t)) {
            // The validity is not kept, so the effects must be updated again for another time.
            Interval valid = FOREVER;
            a->Update(t, valid);
            active.push_back(a);
        }
    }
    return active;
}

void AtmosphereVolume::shadeSegment(KovaContext& ctx, float tStart, float tEnd) {
    // The negated test counts a NaN as background too.
    const bool bg = !(tEnd < 1e17f);
    const float end = bg ? tStart + kBackgroundDistance : tEnd;
    const Point3 o = toPoint(ctx.origin), d = toPoint(ctx.rayDir);
    const Point3 p0 = o + d * tStart, p1 = o + d * end;
    // The renderer's own shade context: effects written for it reach the core's context.
    KovaShadeContext sc(ctx);
    sc.setHit(p1, -d, -d, d, nullptr, time_);
    const bool shadow = (ctx.rayFlags & kRayShadow) != 0;
    sc.mode = shadow ? SCMODE_SHADOW : SCMODE_NORMAL;
    ::Color c(ctx.resultColor.r, ctx.resultColor.g, ctx.resultColor.b), through(1, 1, 1);
    // The colour runs through the effects in turn, while each starts from full transparency and
    // the factors multiply: two that pass a quarter leave 0.0625.
    for (Atmospheric* a : atmospherics_) {
        ::Color tr(1, 1, 1);
        a->Shade(sc, p0, p1, c, tr, bg ? TRUE : FALSE);
        through = through * tr;
    }
    if (shadow) {
        ctx.resultColor = {ctx.resultColor.r * through.r, ctx.resultColor.g * through.g,
                           ctx.resultColor.b * through.b};
        return;
    }
    // The effects have already worked on the colour, so through goes into the opacity only: an
    // empty pixel with through 0.25 gets 0.75, a covered one stays at 1.
    ctx.resultColor = {c.r, c.g, c.b};
    // What the effects hold back covers the pixel as a surface would (a grid against the sky).
    Color& op = ctx.resultOpacity;
    op = {1.0f - (1.0f - op.r) * through.r, 1.0f - (1.0f - op.g) * through.g,
          1.0f - (1.0f - op.b) * through.b};
}

} // namespace KUtils
