/*
 * Turns lights into samples for a BRDF and weighs them against rays the BRDF draws itself. A
 * light's sample gives direction, distance, arriving colour and density; rays that reach a light
 * get the matching density from hit or density. Densities per solid angle are multiplied by 2 pi,
 * so a uniform hemisphere reads 1 and both sides compare on one scale. lightSamples runs the
 * lights through evaluate, which traces shadows and calls the BRDF, while lightsAlongRay and
 * emissionWeight scale drawn rays by bsdfWeight. Emitters must be added before rendering to take
 * part in either.
 */
#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/thread_data.h"

#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/sampler.h"

#include <algorithm>
#include <cmath>

namespace KUtils {

namespace {

constexpr float kPi = 3.14159265358979f;

// A zero vector comes back unchanged instead of being divided by zero, so degenerate edges give a
// zero normal.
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

// One NaN or infinite component would spoil a whole sum, so all three have to pass.
bool finite(Color c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b);
}

// Completes a unit n to a right-angled frame. The helper axis is switched when n leans towards x,
// which keeps the cross product well away from zero. For n = (0, 0, 1) the helper is x, giving b1
// = (0, 1, 0) and b2 = (-1, 0, 0).
void basis(Vector n, Vector& b1, Vector& b2) {
    Vector t = std::fabs(n.x) > 0.5f ? Vector(0, 1, 0) : Vector(1, 0, 0);
    b1 = normalise(cross(n, t));
    b2 = cross(n, b1);
}

// Pointing at a delta light: what arrives is the source's amount over r^2.
bool towards(const Vector& p, const Vector& position, Color amount, LightSample& out) {
    Vector d = position - p;
    float r2 = dot(d, d);
    // Written as a negated comparison so that NaN is refused along with a point lying on the
    // light.
    if (!(r2 > 0.0f)) {
        return false;
    }
    float r = std::sqrt(r2);
    out.dir = d * (1.0f / r);
    out.dist = r;
    // An amount of 20 seen from distance 2 arrives as 20 / 4 = 5. Both colours start equal;
    // evaluate later dims colour by the shadow and leaves unshadowed as it is.
    out.colour = out.unshadowed = scaled(amount, 1.0f / r2);
    // A light without size has no finite density, and this constant marks that.
    out.prob = kDeltaLightProb;
    return true;
}

} // namespace

bool PointLight::sample(const Vector& p, const Vector&, float, float, LightSample& out) const {
    return towards(p, position, intensity, out);
}

// Angles are measured from the axis, and the falloff lies inside the cone: a cone of 30 with a
// falloff of 10 is full up to 20 degrees and dark from 30. A falloff wider than the cone is cut
// off at the axis.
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
    // The sample direction points at the light and the axis away from it, hence the minus sign.
    float c = -dot(out.dir, direction);
    float k;
    // Testing the inner cone first also covers a falloff of zero: the two cosines are then equal,
    // one of the first two branches is taken, and the division below is not reached.
    if (c >= cosInner) {
        k = 1.0f;
    } else if (c <= cosOuter) {
        return false;
    } else {
        float t = (c - cosOuter) / (cosInner - cosOuter);
        // Smooth step with level ends: a quarter of the way in gives 0.0625 x 2.5 = 0.156, halfway
        // gives 0.5.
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

// The edges are full side lengths and their order picks the lit side: (2, 0, 0) and (0, 3, 0) give
// area 6 and normal +z, swapped they give -z.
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
    // An area of zero would make the density below infinite, so a collapsed rectangle gives no
    // light.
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
    // With area 2, distance 2 and the light seen head on, the density is 4 / 2 = 2 and half the
    // radiance arrives.
    out.colour = out.unshadowed = scaled(radiance, 1.0f / pdfSolid);
    out.prob = pdfSolid * 2.0f * kPi; // on the uniform-hemisphere scale
    return true;
}

// The counterpart of sample for a ray already drawn. dir must have unit length, because t is used
// as a distance and cosL as a cosine.
bool RectLight::hit(const Vector& p, const Vector&, const Vector& dir, float tMax,
                    LightHit& out) const {
    const float cosL = -dot(dir, normal); // reached from the side it lights
    if (!(cosL > 0.0f) || !(area > 0.0f)) {
        return false;
    }
    // The height above the light's plane divided by the cosine is the way along the ray: height 3
    // at cosine 0.5 gives 6.
    const float t = dot(p - centre, normal) / cosL;
    if (!(t > 0.0f) || !(t < tMax)) {
        return false;
    }
    const Vector q = p + dir * t - centre;
    // Position in units of the edges, within half an edge of the centre either way. This takes the
    // edges to be perpendicular.
    const float a = dot(q, edgeU) / dot(edgeU, edgeU), b = dot(q, edgeV) / dot(edgeV, edgeV);
    if (!(std::fabs(a) <= 0.5f && std::fabs(b) <= 0.5f)) {
        return false;
    }
    out.dist = t;
    out.radiance = radiance;
    // Must stay the same formula as in sample, or the weights of the two estimates no longer add
    // up to one.
    out.prob = t * t / (area * cosL) * 2.0f * kPi;
    return true;
}

// Draws directions evenly over the cone the sphere fills as seen from p, so no sample is wasted on
// the far side.
bool SphereLight::sample(const Vector& p, const Vector&, float u1, float u2,
                         LightSample& out) const {
    Vector d = centre - p;
    float dc2 = dot(d, d);
    // From inside or on the surface there is no such cone, and the square root for cosMax would
    // lose its meaning.
    if (!(dc2 > radius * radius)) {
        return false;
    }
    float dc = std::sqrt(dc2);
    Vector w = d * (1.0f / dc);
    // For radius 3 at distance 5 this is 0.36, so cosMax is 0.8, the solid angle 2 pi x 0.2 and
    // the scaled density below 1 / 0.2 = 5.
    float sin2Max = radius * radius / dc2;
    float cosMax = std::sqrt(std::max(0.0f, 1.0f - sin2Max));
    // Solid angle is linear in the cosine, so stepping the cosine evenly spreads directions
    // evenly. u1 = 0 aims at the centre and u1 = 1 at the rim.
    float cosT = 1.0f - u1 * (1.0f - cosMax);
    float sinT = std::sqrt(std::max(0.0f, 1.0f - cosT * cosT));
    float phi = 2.0f * kPi * u2;
    Vector b1, b2;
    basis(w, b1, b2);
    out.dir = normalise(b1 * (sinT * std::cos(phi)) + b2 * (sinT * std::sin(phi)) + w * cosT);
    // Distance to the sphere's near surface along the direction.
    float b = dc * cosT;
    // Radius squared less the squared distance from the centre to the ray. At the rim rounding can
    // push it below zero, hence the clamp before the root.
    float disc = radius * radius - (dc2 - b * b);
    out.dist = b - std::sqrt(std::max(0.0f, disc));
    float solid = 2.0f * kPi * (1.0f - cosMax);
    // For a tiny or very distant sphere cosMax rounds to 1 and the cone to nothing; dividing by it
    // must be avoided.
    if (!(solid > 0.0f)) {
        return false;
    }
    out.colour = out.unshadowed = scaled(radiance, solid);
    out.prob = (1.0f / solid) * 2.0f * kPi;
    return true;
}

// Finds the nearer crossing of a unit-length ray and reports the same cone density as sample.
bool SphereLight::hit(const Vector& p, const Vector&, const Vector& dir, float tMax,
                      LightHit& out) const {
    const Vector d = centre - p;
    const float dc2 = dot(d, d);
    if (!(dc2 > radius * radius)) {
        return false; // from inside its sample gives nothing either
    }
    const float b = dot(d, dir);
    const float disc = radius * radius - (dc2 - b * b);
    // A negative b means the sphere lies behind the ray, a negative disc that the ray passes it
    // by.
    if (!(b > 0.0f) || !(disc >= 0.0f)) {
        return false;
    }
    const float t = b - std::sqrt(disc);
    const float cosMax = std::sqrt(std::max(0.0f, 1.0f - radius * radius / dc2));
    const float solid = 2.0f * kPi * (1.0f - cosMax);
    if (!(t > 0.0f) || !(t < tMax) || !(solid > 0.0f)) {
        return false;
    }
    out.dist = t;
    out.radiance = radiance;
    out.prob = (1.0f / solid) * 2.0f * kPi;
    return true;
}

// Draws directions in proportion to the cosine with n, which must have unit length, by lifting a
// point spread evenly over the unit disc onto the hemisphere.
bool DomeLight::sample(const Vector&, const Vector& n, float u1, float u2, LightSample& out) const {
    Vector b1, b2;
    basis(n, b1, b2);
    float r = std::sqrt(u1), phi = 2.0f * kPi * u2;
    float z = std::sqrt(std::max(0.0f, 1.0f - u1));
    out.dir = normalise(b1 * (r * std::cos(phi)) + b2 * (r * std::sin(phi)) + n * z);
    float pdfSolid = z / kPi;
    // u1 = 1 lands on the horizon, where the density is zero and the division below would fail.
    if (!(pdfSolid > 0.0f)) {
        return false;
    }
    out.dist = 1e18f;
    out.colour = out.unshadowed = scaled(radiance, 1.0f / pdfSolid);
    out.prob = pdfSolid * 2.0f * kPi;
    return true;
}

bool DomeLight::hit(const Vector&, const Vector& n, const Vector& dir, float tMax,
                    LightHit& out) const {
    if (!(tMax >= 1e17f)) { // only a ray that leaves the scene sees the dome
        return false;
    }
    out.dist = 1e18f;
    out.radiance = radiance;
    // Below the horizon this is zero, which bsdfWeight takes as a direction the light samples
    // cannot produce, giving the drawn ray full weight.
    out.prob = std::max(0.0f, dot(n, dir)) * 2.0f; // (cos / pi) on the hemisphere's scale
    return true;
}

// Collects the faces whose material emits uniformly into one light. Positions and radiance are
// copied here, so later changes to the mesh or its materials do not reach the light. Gives null
// when no face qualifies.
std::unique_ptr<MeshLight> MeshLight::of(const CoreMesh& mesh) {
    const CoreMeshData& data = mesh.data();
    const std::vector<Vector>& world = mesh.worldVertices(0);
    auto light = std::unique_ptr<MeshLight>(new MeshLight());
    light->meshId_ = mesh.meshId();
    // Maps a face of the mesh to its place among the emitting faces, with -1 for those that do not
    // emit.
    light->lightFace_.assign(data.faces.size(), -1);
    for (size_t f = 0; f < data.faces.size(); ++f) {
        const auto* emitter = dynamic_cast<const UniformEmitter*>(mesh.shadeableFor(int(f)));
        if (!emitter) {
            continue;
        }
        const Color L = emitter->emittedRadiance();
        if (!(L.r > 0.0f || L.g > 0.0f || L.b > 0.0f) || !finite(L)) {
            continue;
        }
        const TriangleIndices& t = data.faces[f];
        Face face;
        face.a = world[t.v[0]];
        face.e1 = world[t.v[1]] - face.a;
        face.e2 = world[t.v[2]] - face.a;
        const Vector c = cross(face.e1, face.e2);
        // The cross product's length is twice the triangle's area. Collapsed triangles are
        // skipped, as they have no normal and could not be picked.
        const float a = 0.5f * std::sqrt(dot(c, c));
        if (!(a > 0.0f) || !std::isfinite(a)) {
            continue;
        }
        face.normal = normalise(c);
        face.radiance = L;
        light->area_ += a;
        // Running total used to pick a face: areas 1, 2 and 1 are stored as 1, 3 and 4. The order
        // of faces_ must therefore not change.
        face.cumulative = light->area_;
        light->lightFace_[f] = int(light->faces_.size());
        light->faces_.push_back(face);
    }
    if (light->faces_.empty() || !std::isfinite(light->area_)) {
        return nullptr;
    }
    return light;
}

bool MeshLight::sample(const Vector& p, const Vector&, float u1, float u2, LightSample& out) const {
    // The face by area, u1 stretched over it again so the strata stay strata.
    const float target = u1 * area_;
    // With totals 1, 3 and 4, u1 = 0.5 gives target 2 and picks the second face; (2 - 1) / 2 = 0.5
    // is then the number used inside it.
    auto it = std::upper_bound(faces_.begin(), faces_.end(), target,
                               [](float v, const Face& f) { return v < f.cumulative; });
    // At u1 = 1 the target equals the last total and the search runs off the end, so the last face
    // is used.
    if (it == faces_.end()) {
        it = faces_.end() - 1;
    }
    const float start = it == faces_.begin() ? 0.0f : (it - 1)->cumulative;
    const float size = it->cumulative - start;
    const float u = size > 0.0f ? std::clamp((target - start) / size, 0.0f, 1.0f) : 0.5f;
    // The square root spreads points evenly over the triangle; without it they would crowd at
    // corner a.
    const float r = std::sqrt(u);
    const Vector q = it->a + it->e1 * (r * (1.0f - u2)) + it->e2 * (r * u2);
    const Vector d = q - p;
    const float r2 = dot(d, d);
    if (!(r2 > 0.0f)) {
        return false;
    }
    const float dist = std::sqrt(r2);
    out.dir = d * (1.0f / dist);
    // The absolute value makes mesh faces shine from both sides, unlike RectLight.
    const float cosL = std::fabs(dot(out.dir, it->normal));
    if (!(cosL > 0.0f)) {
        return false;
    }
    // Uses the whole area: a face is picked with its share of the area and a point with one over
    // its own, so the face's area cancels.
    const float pdfSolid = r2 / (area_ * cosL);
    out.dist = dist;
    out.colour = out.unshadowed = scaled(it->radiance, 1.0f / pdfSolid);
    out.prob = pdfSolid * 2.0f * kPi;
    return true;
}

// Density with which sample would have found this point, for a ray that hit the face. Zero stands
// for a face that is not part of the light or is seen edge on, and emissionWeight then keeps the
// emission whole.
float MeshLight::density(int face, float dist, float cosLight) const {
    if (face < 0 || size_t(face) >= lightFace_.size() || lightFace_[size_t(face)] < 0) {
        return 0.0f;
    }
    const float c = std::fabs(cosLight);
    if (!(c > 0.0f)) {
        return 0.0f;
    }
    return dist * dist / (area_ * c) * 2.0f * kPi;
}

// A primitive becomes a light when it can both give points on its surface and has a uniformly
// emitting material. Pointers to it are kept, so it has to outlive the light; radiance and area
// are read once here.
std::unique_ptr<PrimitiveLight> PrimitiveLight::of(GeometryGenerator& primitive) {
    const auto* surface = dynamic_cast<const EmitterSurface*>(&primitive);
    const auto* emitter = dynamic_cast<const UniformEmitter*>(primitive.getShadeable());
    if (!surface || !emitter) {
        return nullptr;
    }
    const Color L = emitter->emittedRadiance();
    const float area = surface->emitterArea();
    if (!(L.r > 0.0f || L.g > 0.0f || L.b > 0.0f) || !finite(L) || !(area > 0.0f) ||
        !std::isfinite(area)) {
        return nullptr;
    }
    auto light = std::unique_ptr<PrimitiveLight>(new PrimitiveLight());
    light->primitive_ = &primitive;
    light->surface_ = surface;
    light->radiance_ = L;
    light->area_ = area;
    return light;
}

bool PrimitiveLight::sample(const Vector& p, const Vector&, float u1, float u2,
                            LightSample& out) const {
    Vector q, normal;
    if (!surface_->emitterPoint(u1, u2, q, normal)) {
        return false;
    }
    const Vector d = q - p;
    const float r2 = dot(d, d);
    if (!(r2 > 0.0f) || !std::isfinite(r2)) {
        return false;
    }
    const float dist = std::sqrt(r2);
    out.dir = d * (1.0f / dist);
    const float cosL = std::fabs(dot(out.dir, normal));
    if (!(cosL > 0.0f)) {
        return false;
    }
    // Correct as long as emitterPoint spreads its points evenly over the area given by
    // emitterArea.
    const float pdfSolid = r2 / (area_ * cosL);
    out.dist = dist;
    out.colour = out.unshadowed = scaled(radiance_, 1.0f / pdfSolid);
    out.prob = pdfSolid * 2.0f * kPi;
    return true;
}

float PrimitiveLight::density(float dist, float cosLight) const {
    const float c = std::fabs(cosLight);
    if (!(c > 0.0f)) {
        return 0.0f;
    }
    return dist * dist / (area_ * c) * 2.0f * kPi;
}

bool CoreLightIntegrator::addEmittingPrimitive(GeometryGenerator& primitive) {
    std::unique_ptr<PrimitiveLight> light = PrimitiveLight::of(primitive);
    if (!light) {
        return false;
    }
    // Entered in the map while the pointer is still held here. Moving the owner into lights_ does
    // not move the light, so the entry stays valid for emissionWeight.
    primitiveLights_[light->primitive()] = light.get();
    lights_.push_back(std::move(light));
    return true;
}

// Returns false and adds nothing for a mesh without emitting faces. The map is keyed by mesh id,
// which is what a hit reports.
bool CoreLightIntegrator::addEmitters(const CoreMesh& mesh) {
    std::unique_ptr<MeshLight> light = MeshLight::of(mesh);
    if (!light) {
        return false;
    }
    meshLights_[light->meshId()] = light.get();
    lights_.push_back(std::move(light));
    return true;
}

namespace {

// A ray a BSDF drew: spawned, neither a shadow ray nor a light evaluation's context.
bool drawnByBSDF(const KovaContext& ctx) {
    return ctx.parentContext && (ctx.rayFlags & kRaySpawned) &&
           !(ctx.rayFlags & (kRayShadow | kRayLightContext));
}

} // namespace

// Light samples may be weighted down only where a bounce will be traced to bring in the other
// part. At the last depth or with GI off that part would be missing, so the answer is no.
bool CoreLightIntegrator::useLightMIS(const KovaContext& ctx) const {
    return lightMIS &&
           (!ctx.renderer || (ctx.rayDepth < ctx.renderer->maxDepth() && ctx.renderer->giOn(ctx)));
}

// Share of a light's radiance that a drawn ray keeps, by the power heuristic. The order of the
// tests matters: the early returns settle the cases where only one of the two estimates exists,
// before the densities are compared.
float CoreLightIntegrator::bsdfWeight(const KovaContext& ctx, float prob) const {
    const float v = ctx.sampleDensity;
    if (!sampleAreaLights) {
        return 1.0f; // the draws are the lights' only estimate
    }
    if (std::isnan(v) || !(v > 0.0f)) {
        return 0.0f; // a draw that leaves direct light to the light samples
    }
    // A diffuse bounce weighs against the light samples only while they are weighted.
    const bool bounce = (ctx.rayFlags & kRayGI) != 0;
    if (bounce && (!ctx.parentContext || !useLightMIS(*ctx.parentContext))) {
        return 0.0f; // the light samples counted whole
    }
    if (!(v < kDeltaLightProb) || !(prob > 0.0f)) {
        return 1.0f; // a light sample never takes this direction
    }
    // Squares are taken in double so that large densities do not overflow. Densities of 3 for the
    // draw and 1 for the light give 9 / 10 = 0.9.
    const double v2 = double(v) * v, p2 = double(prob) * prob;
    return float(v2 / (v2 + p2));
}

// Sums the lights a drawn ray meets before end, where lights do not hide one another. Whether a
// light reaches is asked of the parent context, since that is the point being lit.
Color CoreLightIntegrator::lightsAlongRay(const KovaContext& ctx, float end) {
    const KovaContext* from = ctx.parentContext;
    if (!drawnByBSDF(ctx) || !from) {
        return Color();
    }
    const Vector dir = normalise(ctx.rayDir);
    Color sum;
    for (const auto& light : lights_) {
        LightHit h;
        // Passes the parent's viewer-side normal, the one evaluate samples about, so that the
        // dome's density agrees.
        if (!light->hit(ctx.origin, viewerNormal(*from), dir, end, h) || !(h.dist > ctx.tMin) ||
            !light->reaches(*from) || !finite(h.radiance)) {
            continue;
        }
        const Color c = scaled(h.radiance, bsdfWeight(ctx, h.prob));
        sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
        // The light's light-select share, for the drawing context to file with the draw.
        if (LightSelectLayerRecord* shares = ctx.drawnLightShares;
            shares && light->lightSelect >= 0 && ctx.renderer) {
            const int entry = ctx.renderer->getRemappedLightSelectIndex(light->lightSelect);
            // Entries past 63 get no bit, as a shift that far is undefined.
            const uint64_t bit = entry >= 0 && entry < 64 ? uint64_t(1) << entry : 0;
            if (bit & ctx.enabledChannelMask) {
                Color& e = shares->colours[entry];
                // The mask tells whether the colour already holds something: the first light of an
                // entry stores, later ones add.
                e = shares->lightMask & bit ? Color{e.r + c.r, e.g + c.g, e.b + c.b} : c;
                shares->lightMask |= bit;
            }
        }
    }
    return sum;
}

// Scales emission found by hitting a surface that is also sampled as a light, so that it is not
// counted twice. Rays not drawn by a BSDF, such as camera rays, keep it whole.
float CoreLightIntegrator::emissionWeight(const KovaContext& ctx) {
    if (!ctx.hasHit || !drawnByBSDF(ctx)) {
        return 1.0f;
    }
    const float len = std::sqrt(dot(ctx.rayDir, ctx.rayDir));
    if (!(len > 0.0f)) {
        return 1.0f;
    }
    // Also divides by the length because rayDir need not be a unit vector. For the same reason
    // hitDist is multiplied by len below: 3 steps of length 2 are a distance of 6.
    const float cosL = dot(ctx.rayDir, ctx.geomNormal) / len;
    float prob = 0.0f;
    if (ctx.hit.mesh >= 0) {
        auto it = meshLights_.find(ctx.hit.mesh);
        if (it != meshLights_.end()) {
            prob = it->second->density(ctx.hit.faceIndex, ctx.hitDist * len, cosL);
        }
    } else if (ctx.hit.primitive) {
        auto it = primitiveLights_.find(ctx.hit.primitive);
        if (it != primitiveLights_.end()) {
            prob = it->second->density(ctx.hitDist * len, cosL);
        }
    }
    return prob > 0.0f ? bsdfWeight(ctx, prob) : 1.0f;
}

// With area light sampling off, lights that need random numbers are left to the drawn rays, whose
// weight is then 1.
bool CoreLightIntegrator::evaluated(const CoreLight& light, const KovaContext& ctx) const {
    return light.reaches(ctx) && (!light.usesSampleValues() || sampleAreaLights);
}

// Adds the mean of the light's stratified samples to out. A negative finished leaves out the
// closing BRDF calls, 0 closes this light and 1 closes the final one.
void CoreLightIntegrator::evaluate(const CoreLight& light, Color& out, KovaContext& ctx,
                                   BRDFSampler& brdf, int flags, int finished) {
    // This return skips the closing calls too, which is why lightSamples must choose its last
    // light by the same test.
    if (!evaluated(light, ctx)) {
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
    Vector lastDir;
    // A BRDF that only reflects takes nothing from behind its shading normal; lights are
    // sampled about the normal on the viewer's side.
    const bool frontOnly = dynamic_cast<const ReflectionOnlyBRDF*>(&brdf) != nullptr;
    const Vector normal = viewerNormal(ctx);
    Color sum;
    for (int s = 0; s < samples; ++s) {
        // Stratified over the n x n cells, jittered by the sampler.
        int dim = 16 + 2 * (index * 64 + s);
        float u[2] = {0.0f, 0.0f};
        if (drawn) {
            // Lights that draw nothing leave the sampler alone. For the light at index 1, sample 3
            // uses dimensions 150 and 151, from 16 + 2 x (64 + 3).
            DMCSampler::getDMCParams(ctx, dim, 2, u);
        }
        // Column and row of the cell: with n = 4, sample 6 is cell (2, 1), so u1 falls in 0.5 to
        // 0.75 and u2 in 0.25 to 0.5.
        float u1 = (float(s % n) + u[0]) / float(n);
        float u2 = (float(s / n) + u[1]) / float(n);
        LightSample ls;
        if (!light.sample(ctx.hitPoint, normal, u1, u2, ls)) {
            continue;
        }
        lastDir = ls.dir;
        if (!(ls.prob > 0.0f) || !finite(ls.colour) || !finite(ls.unshadowed)) {
            // A plain tally kept by several threads, so relaxed order is enough.
            dropped_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // Tested before the shadow so that no ray is traced for a sample that would add nothing.
        if (frontOnly && !(dot(ls.dir, normal) > 0.0f)) {
            continue;
        }
        if (light.castShadows) {
            // A light's own filter needs the renderer's trace; otherwise the context's ordinary
            // shadow is used. Either way the result is a colour, so a surface can tint what it
            // lets through.
            const ShadowFilter* filter = light.shadowFilter();
            Color through = filter && ctx.renderer
                                ? ctx.renderer->traceShadow(ctx, ls.dir, ls.dist, filter)
                                : ctx.traceShadow(ls.dir, ls.dist);
            ls.colour = {ls.colour.r * through.r, ls.colour.g * through.g, ls.colour.b * through.b};
        }
        // The renderer's unit: the arriving light over pi.
        ls.colour = scaled(ls.colour, 1.0f / kPi);
        ls.unshadowed = scaled(ls.unshadowed, 1.0f / kPi);
        Color c = brdf.eval(ctx, ls.dir, ls.colour, ls.unshadowed, ls.prob, flags);
        if (!finite(c)) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            if (ctx.renderer) {
                ctx.renderer->countDroppedShading();
            }
            continue;
        }
        sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
    }
    // Divides by the samples asked for, not those that counted: a sample that missed the light or
    // was dropped stands for zero light.
    out = {out.r + sum.r / float(samples), out.g + sum.g / float(samples),
           out.b + sum.b / float(samples)};
    if (finished >= 0) {
        const float share = 1.0f / float(samples);
        brdf.multiplyLight(ctx, lastDir, Color{share, share, share});
        brdf.lightFinished(ctx, finished != 0);
    }
}

// Lets the module lights shoot photons, each up to the cap and with an equal share: 1000 wanted
// under a cap of 250 gives 250 photons of 1/250. The result counts photons asked for, and a count
// of zero or less adds nothing.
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

Color CoreLightIntegrator::lightSamples(KovaContext& ctx, BRDFSampler& brdf, int flags,
                                        LightSelectLayerRecord* shares) {
    Color out;
    // The light protocol: after each light's samples multiplyLight and lightFinished, final on
    // the loop's last light (a module light, asked in the diffuse pass, counts).
    // Module lights are asked first (each once; past the first 64 again when lit).
    const CoreLight* last = nullptr;
    bool moduleLast = false;
    uint64_t enabled = 0;
    if (flags & kEvalDiffuse) {
        for (size_t i = 0; i < moduleLights_.size(); ++i) {
            // The answers for the first 64 lights are kept as bits, so that the loop at the end
            // acts on the same ones that decided who is last.
            const bool on = i >= 64 || moduleLights_[i]->isEnabledFor(ctx);
            enabled |= on && i < 64 ? uint64_t(1) << i : 0;
            moduleLast = moduleLast || on;
        }
    }
    // Module lights run after the core lights, so if one is on, no core light may make the final
    // closing call. Otherwise the scan runs to the end and keeps the last light that will be
    // evaluated.
    if (!moduleLast) {
        for (const auto& light : lights_) {
            if (evaluated(*light, ctx)) {
                last = light.get();
            }
        }
    }
    for (const auto& light : lights_) {
        Color mine;
        evaluate(*light, mine, ctx, brdf, flags, light.get() == last ? 1 : 0);
        out = {out.r + mine.r, out.g + mine.g, out.b + mine.b};
        int entry =
            ctx.renderer ? ctx.renderer->getRemappedLightSelectIndex(light->lightSelect) : -1;
        // A caller with its own record gets the unscaled shares there and the context's channels
        // stay untouched. Colours are added without a look at the mask, so they must arrive
        // zeroed.
        if (shares) {
            if (light->lightSelect >= 0 && entry >= 0 && entry < 64) {
                Color& c = shares->colours[entry];
                c = {c.r + mine.r, c.g + mine.g, c.b + mine.b};
                shares->lightMask |= uint64_t(1) << entry;
            }
            continue;
        }
        // Light select: added into written entries, stored into new ones.
        if (light->lightSelect < 0 || entry < 0 || !((ctx.enabledChannelMask >> entry) & 1) ||
            !ctx.threadData) {
            continue;
        }
        // The array is taken when the first entry is written, so contexts without light select
        // hold none.
        if (!ctx.lightingResults) {
            ctx.lightingResults = ctx.threadData->lighting.newLightingResults();
        }
        float* e = ctx.lightingResults + entry * 4;
        const float c[3] = {mine.r * ctx.lightSelectMult.r, mine.g * ctx.lightSelectMult.g,
                            mine.b * ctx.lightSelectMult.b};
        // A new entry is stored over whatever the array held, and only its mask bit makes it count
        // as written.
        bool had = (ctx.writtenChannelMask >> entry) & 1;
        for (int k = 0; k < 3; ++k) {
            e[k] = had ? e[k] + c[k] : c[k];
        }
        ctx.writtenChannelMask |= uint64_t(1) << entry;
    }
    // A module light evaluates the BRDF its own way, all of it: once, in the diffuse pass.
    for (size_t i = 0; i < moduleLights_.size(); ++i) {
        LightInterface* light = moduleLights_[i];
        if ((flags & kEvalDiffuse) &&
            (i < 64 ? ((enabled >> i) & 1) != 0 : light->isEnabledFor(ctx))) {
            Color mine;
            light->illuminate(mine, ctx, brdf, -1);
            // A bad result is left out of the sum and tallied, as in evaluate. What a module light
            // adds goes into the total and not into a light-select entry.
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
