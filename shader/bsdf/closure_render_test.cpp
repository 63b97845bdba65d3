// A closure material rendered by the core: an Oren-Nayar plane under a point light against the
// textbook Oren-Nayar radiance rho / pi (A + B max(0, cos phi) sin alpha tan beta) E cos theta_i,
// computed here in double, at five points seen from one eye.
#include "shader/bsdf/closure_list.h"

#include "platform/kova/render/core_lights.h"
#include "platform/kova/render/core_mesh.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <memory>
#include <string>

namespace {

using namespace KUtils;

// One diffuse member of the given roughness, from the material's pools at every hit.
class RoughMaterial final : public Shadeable, public BSDFInterface {
public:
    RoughMaterial(Color c, float roughness) : c_(c), roughness_(roughness) {
        pools_.init(1, -1, nullptr);
    }
    void shade(KovaContext& ctx) override { shadeWithBSDF(ctx, *this); }
    PluginBase* getPlugin() const override { return const_cast<RoughMaterial*>(this); }
    BSDFSampler* newBSDF(const KovaContext& hit, int) override {
        // newList and ClosureArgs are given a mutable context while the interface passes a const
        // one, hence the cast. The list belongs to pools_ and goes back through deleteBSDF.
        KovaContext& ctx = const_cast<KovaContext&>(hit);
        GLSLBSDFList* list = pools_.newList(ctx);
        ClosureArgs args(ctx, list, c_);
        pools_.addDiffuse(args, roughness_, {1, 1, 1});
        return list;
    }
    void deleteBSDF(const KovaContext& ctx, BSDFSampler* b) override {
        pools_.giveBack(static_cast<GLSLBSDFList*>(b), ctx.getThreadData()->threadIndex());
    }

private:
    Color c_;
    float roughness_;
    BSDFPoolSet pools_;
};

// Gives the BRDF value alone, so the caller still multiplies by irradiance and cos theta_i. n, wi
// and wo must be unit vectors, or ci and co stop being cosines and acos may return NaN.
double orenNayar(double rho, double sigma, const double n[3], const double wi[3],
                 const double wo[3]) {
    auto dotd = [](const double* a, const double* b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    const double s2 = sigma * sigma;
    // For sigma 0.5, s2 is 0.25, A is 1 - 0.125 / 0.58 = 0.784 and B is 0.1125 / 0.34 = 0.331.
    const double A = 1 - 0.5 * s2 / (s2 + 0.33), B = 0.45 * s2 / (s2 + 0.09);
    const double ci = dotd(n, wi), co = dotd(n, wo);
    const double ti = std::acos(ci), to = std::acos(co);
    double pi[3], po[3];
    for (int k = 0; k < 3; ++k) {
        pi[k] = wi[k] - ci * n[k];
        po[k] = wo[k] - co * n[k];
    }
    const double m = std::sqrt(dotd(pi, pi) * dotd(po, po));
    // With the light or the eye along n a projection vanishes and phi is undefined. The value
    // chosen does not matter there, because the smaller angle is 0 and its tangent removes the B
    // term.
    const double cosPhi = m > 1e-12 ? dotd(pi, po) / m : 1.0;
    return rho / 3.14159265358979323846 *
           (A +
            B * std::max(0.0, cosPhi) * std::sin(std::max(ti, to)) * std::tan(std::min(ti, to)));
}

TEST(ClosureRender, AnOrenNayarPlaneMatchesTheFormula) {
    RoughMaterial rough({0.6f, 0.6f, 0.6f}, 0.5f);
    TraceScene scene;
    CoreMeshData data;
    // Wound counter-clockwise seen from +z, the side the light and the eye are on, to agree with n
    // below.
    data.positions = {{{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}}};
    data.faces = {{{0, 1, 2}}, {{0, 2, 3}}};
    std::string error;
    auto plane = CoreMesh::build(scene, std::move(data), error);
    ASSERT_TRUE(plane) << error;
    plane->material = &rough;
    scene.commit();
    KovaRenderer renderer(scene);
    renderer.addCoreMesh(plane.get());
    // The formula covers one light and no bounces, so indirect light has to stay off.
    renderer.settings.gi = false;
    CoreLightIntegrator lights;
    const double L[3] = {1.0, -2.0, 3.0};
    const double I = 20.0;
    lights.add(std::make_unique<PointLight>(Vector(1, -2, 3), Color{20, 20, 20}));
    renderer.lightIntegrator = &lights;
    KovaThreadData td(0, 0);
    const double eye[3] = {-3.0, 2.0, 2.5};
    const double n[3] = {0, 0, 1};
    for (const auto& p :
         {std::array<double, 2>{0, 0}, {1.5, 0.5}, {-1, -1}, {2, -2.5}, {0.3, 1.2}}) {
        const double P[3] = {p[0], p[1], 0};
        double wo[3] = {eye[0] - P[0], eye[1] - P[1], eye[2]},
               wi[3] = {L[0] - P[0], L[1] - P[1], L[2]};
        // Both lengths are taken before the loop normalises the vectors in place, so r2 stays the
        // squared distance to the light: 1 + 4 + 9 = 14 at the origin.
        const double lo = std::sqrt(wo[0] * wo[0] + wo[1] * wo[1] + wo[2] * wo[2]);
        const double r2 = wi[0] * wi[0] + wi[1] * wi[1] + wi[2] * wi[2];
        for (int k = 0; k < 3; ++k) {
            wo[k] /= lo;
            wi[k] /= std::sqrt(r2);
        }
        // wi[2] is cos theta_i because n is +z. At the origin 20 / 14 x 0.802 = 1.145 scales the
        // BRDF value. The 0.6 and 0.5 must match the material above.
        const double expected = orenNayar(0.6, 0.5, n, wi, wo) * I / r2 * wi[2];
        KovaContext* ctx = td.acquireContext(false);
        ctx->init(&td, &renderer);
        ctx->setRay(Vector(float(eye[0]), float(eye[1]), float(eye[2])),
                    Vector(float(-wo[0]), float(-wo[1]), float(-wo[2])), 0.0f, 1e18f);
        ctx->rayFlags = kRayCamera;
        ctx->trace();
        EXPECT_NEAR(ctx->resultColor.r, expected, 0.03 * expected) << p[0] << "," << p[1];
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
}

} // namespace
