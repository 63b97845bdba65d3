/*
 * Connects one FireLightsKova member to two callers. The host shades through Illuminate, which
 * puts a white DiffuseBRDF in place of the surface, while the renderer gets the light from
 * GetInterface and prepares its samplers through renderBegin. Both paths reach the same light
 * settings and samplers, so a change made for one is seen by the other.
 */
#include "fluid/render/fire_lights_max.h"

#include "fluid/render/host_volume_shader.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/kova_core.h"
#include "platform/krender/kova_shade_context.h"

#include <algorithm>
#include <new>

namespace KUtils {

Color DiffuseBRDF::eval(const KovaContext& ctx, const Vector& dir, Color& lightColor,
                        Color& unscaledLightColor, float size, int flags) {
    Color result;
    if (flags & 1) {
        float g = std::max(0.0f, dot(dir, ctx.shadingNormal));
        if (soft) {
            const float z2 = size * size;
            // For size 2 and g = 1 the factor is 4 / (4 + 4) = 0.5, so the cosine is halved; a
            // very large size brings the factor close to 1.
            g *= z2 / (4.0f * g * g + z2);
        }
        result = {g * diffuse.r * lightColor.r, g * diffuse.g * lightColor.g,
                  g * diffuse.b * lightColor.b};
    }
    // Both light colours are in-out and are dimmed whatever the flags say. This has to follow the
    // result, which uses the light as it arrived.
    lightColor = {lightColor.r * transparency.r, lightColor.g * transparency.g,
                  lightColor.b * transparency.b};
    unscaledLightColor = {unscaledLightColor.r * transparency.r,
                          unscaledLightColor.g * transparency.g,
                          unscaledLightColor.b * transparency.b};
    return result;
}

} // namespace KUtils

namespace TrnRender {

FireLightsKovaMax::FireLightsKovaMax(INode* node, IVolumeShader3dsMax* shader)
    : ObjLightDesc(node) {
    lights_.cutoff = 1e-6f;
    lights_.subdivs = 4;
    lights_.causticSubdivs = 4;
    lights_.disabled = false;
    lights_.volume = shader ? shader->getVolumeShader() : nullptr;
}

FireLightsKovaMax::~FireLightsKovaMax() = default;

BaseInterface* FireLightsKovaMax::GetInterface(Interface_ID id) {
    if (id == KUtils::kRenderLightInterfaceId) {
        return static_cast<KUtils::KRenderLight*>(this);
    }
    return ObjLightDesc::GetInterface(id);
}

BOOL FireLightsKovaMax::Illuminate(ShadeContext& sc, Point3&, Color& color, Point3& dir,
                                   float& dot_nl, float& diffuseCoef) {
    const Point3 to = LightPosition() - sc.P();
    const float len = Length(to);
    // A point exactly at the light has no direction, so +z is used and the division by zero is
    // avoided.
    dir = len > 0.0f ? to / len : Point3(0, 0, 1);
    // The lower bound keeps dot_nl positive even for a light behind the surface.
    dot_nl = std::clamp(DotProd(dir, sc.Normal()), 1e-4f, 1.0f);
    diffuseCoef = 1.0f;
    color = Color(0, 0, 0);
    // The class ID is compared first, so the dynamic_cast runs just for contexts that claim to be
    // Kova's. A failed cast or a null core context leaves the colour black.
    auto* access = sc.ClassID() == KUtils::kKovaShadeContextClassId
                       ? dynamic_cast<KUtils::KovaShadeContextAccess*>(&sc)
                       : nullptr;
    if (KUtils::KovaContext* ctx = access ? access->kovaContext() : nullptr) {
        KUtils::DiffuseBRDF white({1, 1, 1}, {0, 0, 0});
        KUtils::Color out;
        lights_.illuminate(out, *ctx, white, -1);
        color = Color(out.r, out.g, out.b);
    }
    return 1;
}

void FireLightsKovaMax::renderBegin(KUtils::KovaCore* core) {
    if (lights_.samplers.empty() && core) {
        lights_.makeShadowSamplers(std::max(core->config().threadDataCount, 1));
    }
}

void* newFireLightsDesc(INode* node, IVolumeShader3dsMax* shader) {
    auto* d = new (std::nothrow) FireLightsKovaMax(node, shader);
    // The cast comes before the conversion to void*, because the caller casts back to
    // FireLightDescriptor*, a base that need not start at the object's own address.
    return d ? static_cast<FireLightDescriptor*>(d) : nullptr;
}

} // namespace TrnRender
