#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/thread_data.h"

#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/sampler.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979f;

Vector normalise(Vector v) {
    float l = std::sqrt(dot(v, v));
    return l > 0.0f ? v * (1.0f / l) : v;
}

Vector cross(Vector a, Vector b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Color scaled(Color c, float s) {
    return {c.r * s, c.g * s, c.b * s};
}

bool finite(Color c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

void basis(Vector n, Vector& b1, Vector& b2) {
    Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
    b1 = normalise(cross(n, t));
    b2 = cross(n, b1);
}

// Pointing at a delta light: what arrives is the source's amount over r^2.
bool towards(const Vector& p, const Vector& position, Color amount, LightSample& out) {
    Vector d = position - p;
    float r2 = dot(d, d);
    if (!(r2 > 0.0f)) {
        return false;
    }
    float r = std::sqrt(r2);
    out.dir = d * (1.0f / r);
    out.dist = r;
    out.colour = out.unshadowed = scaled(amount, 1.0f / r2);
    out.prob = kDeltaLightProb;
    return true;
}

} // namespace

bool PointLight::sample(const Vector& p, const Vector&, float, float, LightSample& out) const {
    return towards(p, position, intensity, out);
}

SpotLight::SpotLight(Vector position, Vector direction, Color intensity, float coneDegrees,
                     float falloffDegrees)
    : position(position), direction(normalise(direction)), intensity(intensity) {
    float outer = coneDegrees * kPi / 180.0f;
    float inner = std::max(0.0f, coneDegrees - falloffDegrees) * kPi / 180.0f;
    cosOuter = std::cos(outer);
    cosInner = std::cos(inner);
}

bool SpotLight::sample(const Vector& p, const Vector&, float, float, LightSample& out) const {
    if (!towards(p, position, intensity, out)) {
        return false;
    }
    float c = -dot(out.dir, direction);
    float k;
    if (c >= cosInner) {
        k = 1.0f;
    } else if (c <= cosOuter) {
        return false;
    } else {
        float t = (c - cosOuter) / (cosInner - cosOuter);
        k = t * t * (3.0f - 2.0f * t);
    }
    out.colour = out.unshadowed = scaled(out.colour, k);
    return true;
}

DirectionalLight::DirectionalLight(Vector direction, Color irradiance)
    : direction(normalise(direction)), irradiance(irradiance) {}

bool DirectionalLight::sample(const Vector&, const Vector&, float, float, LightSample& out) const {
    out.dir = -direction;
    out.dist = 1e18f;
    out.colour = out.unshadowed = irradiance;
    out.prob = kDeltaLightProb;
    return true;
}

RectLight::RectLight(Vector centre, Vector edgeU, Vector edgeV, Color radiance)
    : centre(centre), edgeU(edgeU), edgeV(edgeV), radiance(radiance) {
    Vector n = cross(edgeU, edgeV);
    area = std::sqrt(dot(n, n));
    normal = normalise(n);
}

bool RectLight::sample(const Vector& p, const Vector&, float u1, float u2, LightSample& out) const {
    Vector q = centre + edgeU * (u1 - 0.5f) + edgeV * (u2 - 0.5f);
    Vector d = q - p;
    float r2 = dot(d, d);
    if (!(r2 > 0.0f) || !(area > 0.0f)) {
        return false;
    }
    float r = std::sqrt(r2);
    out.dir = d * (1.0f / r);
    float cosL = -dot(out.dir, normal); // one-sided: light leaves along the normal
    if (cosL <= 0.0f) {
        return false;
    }
    // Density per solid angle r^2 / (A cos), so L / density = L A cos / r^2.
    float pdfSolid = r2 / (area * cosL);
    out.dist = r;
    out.colour = out.unshadowed = scaled(radiance, 1.0f / pdfSolid);
    out.prob = pdfSolid * 2.0f * kPi; // on the uniform-hemisphere scale
    return true;
}

bool SphereLight::sample(const Vector& p, const Vector&, float u1, float u2,
                         LightSample& out) const {
    Vector d = centre - p;
    float dc2 = dot(d, d);
    if (!(dc2 > radius * radius)) {
        return false;
    }
    float dc = std::sqrt(dc2);
    Vector w = d * (1.0f / dc);
    float sin2Max = radius * radius / dc2;
    float cosMax = std::sqrt(std::max(0.0f, 1.0f - sin2Max));
    float cosT = 1.0f - u1 * (1.0f - cosMax);
    float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
    float phi = 2.0f * kPi * u2;
    Vector b1, b2;
    basis(w, b1, b2);
    out.dir = normalise(b1 * (sinT * std::cos(phi)) + b2 * (sinT * std::sin(phi)) + w * cosT);
    // Distance to the sphere's near surface along the direction.
    float b = dc * cosT;
    float disc = radius * radius - (dc2 - b * b);
    out.dist = b - std::sqrt(std::max(0.0f, disc));
    float solid = 2.0f * kPi * (1.0f - cosMax);
    if (!(solid > 0.0f)) {
        return false;
    }
    out.colour = out.unshadowed = scaled(radiance, solid);
    out.prob = (1.0f / solid) * 2.0f * kPi;
    return true;
}

bool DomeLight::sample(const Vector&, const Vector& n, float u1, float u2, LightSample& out) const {
    Vector b1, b2;
    basis(n, b1, b2);
    float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    float z = std::sqrt(std::max(0.0f, 1.0f - u1));
    out.dir = normalise(b1 * (r * std::cos(phi)) + b2 * (r * std::sin(phi)) + n * z);
    float pdfSolid = z / kPi;
    if (!(pdfSolid > 0.0f)) {
        return false;
    }
    out.dist = 1e18f;
    out.colour = out.unshadowed = scaled(radiance, 1.0f / pdfSolid);
    out.prob = pdfSolid * 2.0f * kPi;
    return true;
}

void CoreLightIntegrator::evaluate(const CoreLight& light, Color& out, KovaContext& ctx,
                                   BRDFSampler& brdf) {
    if (!light.reaches(ctx)) {
        return;
    }
    int n = std::clamp(light.subdivs, 1, 64);
    int samples = n * n;
    int index = 0; // the light's dimensions follow from its place in the list
    for (int i = 0; i < count(); ++i) {
        if (get(i) == &light) {
            index = i;
        }
    }
    const bool drawn = light.usesSampleValues();
    Color sum;
    for (int s = 0; s < samples; ++s) {
        // Stratified over the n x n cells, jittered by the sampler.
        int dim = 16 + 2 * (index * 64 + s);
        float u[2] = {0.0f, 0.0f};
        if (drawn) {
            DMCSampler::getDMCParams(ctx, dim, 2, u);
        }
        float u1 = (float(s % n) + u[0]) / float(n);
        float u2 = (float(s / n) + u[1]) / float(n);
        LightSample ls;
        if (!light.sample(ctx.hitPoint, ctx.shadingNormal, u1, u2, ls)) {
            continue;
        }
        if (!(ls.prob > 0.0f) || !finite(ls.colour) || !finite(ls.unshadowed)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (light.castShadows) {
            const ShadowFilter* filter = light.shadowFilter();
            Color through = filter && ctx.renderer
                                ? ctx.renderer->traceShadow(ctx, ls.dir, ls.dist, filter)
                                : ctx.traceShadow(ls.dir, ls.dist);
            ls.colour = {ls.colour.r * through.r, ls.colour.g * through.g, ls.colour.b * through.b};
        }
        Color c =
            brdf.eval(ctx, ls.dir, ls.colour, ls.unshadowed, ls.prob, kEvalDiffuseAndHighlight);
        sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
    }
    out = {out.r + sum.r / float(samples), out.g + sum.g / float(samples),
           out.b + sum.b / float(samples)};
}

int64_t CoreLightIntegrator::emitPhotons(KovaContext& ctx, int maxPerLight) {
    int64_t asked = 0;
    for (LightInterface* light : moduleLights_) {
        const int n = std::min(light->photonCount(), maxPerLight);
        for (int i = 0; i < n; ++i) {
            light->emitPhoton(ctx, 1.0f / float(n));
        }
        asked += std::max(n, 0);
    }
    return asked;
}

Color CoreLightIntegrator::computeLighting(KovaContext& ctx, BRDFSampler& brdf) {
    Color out;
    for (const auto& light : lights_) {
        Color mine;
        evaluate(*light, mine, ctx, brdf);
        out = {out.r + mine.r, out.g + mine.g, out.b + mine.b};
        // Light select: added into written entries, stored into new ones.
        int entry =
            ctx.renderer ? ctx.renderer->getRemappedLightSelectIndex(light->lightSelect) : -1;
        if (light->lightSelect < 0 || entry < 0 || !((ctx.lightSelectStamp >> entry) & 1) ||
            !ctx.threadData) {
            continue;
        }
        if (!ctx.lightingResults) {
            ctx.lightingResults = ctx.threadData->lighting.newLightingResults();
        }
        float* e = ctx.lightingResults + entry * 4;
        const float c[3] = {mine.r * ctx.lightSelectMult, mine.g * ctx.lightSelectMult,
                            mine.b * ctx.lightSelectMult};
        bool had = (ctx.lightSelectLayer >> entry) & 1;
        for (int k = 0; k < 3; ++k) {
            e[k] = had ? e[k] + c[k] : c[k];
        }
        ctx.lightSelectLayer |= uint64_t(1) << entry;
    }
    for (LightInterface* light : moduleLights_) {
        if (light->isEnabledFor(ctx)) {
            Color mine;
            light->illuminate(mine, ctx, brdf, -1);
            if (std::isfinite(mine.r) && std::isfinite(mine.g) && std::isfinite(mine.b)) {
                out = {out.r + mine.r, out.g + mine.g, out.b + mine.b};
            } else {
                dropped_.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    return out;
}

} // namespace KUtils
