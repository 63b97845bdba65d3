// The glossy reflections: eval against the lobe formulas written here, the white furnace and the
// draws' mean weight against quadrature of eval, reciprocity, the draws' densities, and the set-up
// edge cases (mirrors, one-sided back sides, the depth limit, the cut-off, pooled objects).
#include "shader/bsdf/closure_list.h"
#include "shader/bsdf/glossy_bsdf.h"
#include "shader/bsdf/phong_mirror.h"

#include "core/ray_channel_data.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"
#include "platform/kova/render_channels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace KUtils;

constexpr double kPi = 3.14159265358979323846;

Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

// A view towards the surface at theta degrees from the normal, from the -x side.
Vector viewAt(double deg, double phi = 0.0) {
    const double t = deg * kPi / 180.0;
    return Vector(float(std::sin(t) * std::cos(phi)), float(std::sin(t) * std::sin(phi)),
                  float(-std::cos(t)));
}

Vector lightAt(double deg, double phi) {
    const double t = deg * kPi / 180.0;
    return Vector(float(std::sin(t) * std::cos(phi)), float(std::sin(t) * std::sin(phi)),
                  float(std::cos(t)));
}

struct Fixture {
    TraceScene scene;
    KovaRenderer renderer{scene};
    KovaThreadData td{0, 0};
    KovaContext* ctx = nullptr;
    Fixture() {
        scene.commit();
        renderer.settings.gi = false;
        ctx = td.acquireContext(false);
        look(viewAt(30));
    }
    ~Fixture() {
        td.releaseContext(ctx);
        td.releaseOutstanding();
    }
    // The harness point: a hit at the origin, normals (0, 0, 1), the side from the view.
    void look(const Vector& view) {
        KovaContext& c = *ctx;
        c.init(&td, &renderer);
        c.rayFlags = kRayCamera;
        c.rayDepth = 0;
        c.hitPoint = Vector();
        c.geomNormal = c.baseNormal = c.shadingNormal = Vector(0, 0, 1);
        c.setRay(Vector(0, 0, 0) - view, view, 0.0f, 1e18f);
        c.hasHit = true;
        c.backSide = dot(view, c.geomNormal) > 0.0f;
    }
};

enum class Kind { Blinn, Ward, CookTorrance, GGX, Phong };
const char* name(Kind k) {
    switch (k) {
    case Kind::Blinn:
        return "blinn";
    case Kind::Ward:
        return "ward";
    case Kind::CookTorrance:
        return "cooktorrance";
    case Kind::GGX:
        return "ggx";
    default:
        return "phong";
    }
}

GlossyLayerArgs layer(float g, Color c = {0.8f, 0.8f, 0.8f}, float aniso = 0.0f) {
    GlossyLayerArgs a;
    a.colour = c;
    a.highlightGlossiness = a.reflectionGlossiness = g;
    a.anisotropy = aniso;
    a.softenEdge = 0.0f;
    a.subdivs = 8;
    return a;
}

std::unique_ptr<BRDFSampler> make(Kind k, KovaContext& ctx, GlossyLayerArgs a, float gamma = 2.0f) {
    switch (k) {
    case Kind::Blinn: {
        auto b = std::make_unique<BlinnBSDF>();
        b->initGlossyLayer(ctx, a);
        return b;
    }
    case Kind::Ward: {
        auto b = std::make_unique<WardBSDF>();
        b->initGlossyLayer(ctx, a);
        return b;
    }
    case Kind::CookTorrance: {
        auto b = std::make_unique<CookTorranceBSDF>();
        b->initGlossyLayer(ctx, a);
        return b;
    }
    case Kind::GGX: {
        a.samplingVariant = 2;
        auto b = std::make_unique<GGXBSDF>();
        b->init(ctx, a, gamma);
        return b;
    }
    default: {
        auto b = std::make_unique<PhongBSDF>();
        b->init(ctx, a);
        return b;
    }
    }
}

float evalOf(BRDFSampler& b, const KovaContext& ctx, const Vector& l, int flags = 2) {
    Color c{1, 1, 1}, u{1, 1, 1};
    return b.eval(ctx, l, c, u, 1e18f, flags).r;
}

// The lobes as the formulas give them for normal (0, 0, 1) and an isotropic frame, times 0.5
// and the colour (eval of a white light of probability 1e18).
double expectedEval(Kind k, float g, const Vector& v, const Vector& l, double colour) {
    const double hx = l.x - v.x, hy = l.y - v.y, hz = l.z - v.z;
    const double hn = std::sqrt(hx * hx + hy * hy + hz * hz);
    const double c = hz / hn; // cos(theta_h)
    const double hL = (hx * l.x + hy * l.y + hz * l.z) / hn;
    const double cosV = -v.z, cosL = l.z;
    double lobe = 0.0;
    switch (k) {
    case Kind::Blinn: {
        const double n = 1.0 / (std::sqrt(1.0 - g) * std::pow(1.0 - g, 3.0)) - 1.0;
        lobe = c > 0 ? std::pow(c, n) * (n + 1.0) * 0.5 / (2.0 * hL) : 0.0;
        break;
    }
    case Kind::Ward: {
        const double a = (1.0 - g) * (1.0 - g);
        const double tan2 = (1.0 - c * c) / (c * c);
        lobe = std::exp(-tan2 / a) / (2.0 * std::max(cosV, cosL) * a);
        break;
    }
    case Kind::CookTorrance: {
        const double m = (1.0 - g) * (1.0 - g);
        const double vh = hL; // -(V . h) = L . h
        const double gg = std::min({0.5, c * cosV / vh, c * cosL / vh});
        const double d = std::exp(-(1.0 - c * c) / (c * c * m)) / (m * c * c * c * c);
        lobe = (1.0 - 2.0 * std::sqrt(m) / 3.0) * d * gg / cosV;
        break;
    }
    case Kind::GGX: {
        // Trowbridge-Reitz D and Smith's G1 (pbrt-v4's forms), value 2 pi D G / (4 cos V).
        const double a = (1.0 - g) * (1.0 - g);
        const double a2 = a * a;
        const double kk = 1.0 + (a2 - 1.0) * c * c;
        const double d = a2 / (kPi * kk * kk);
        auto g1 = [&](double cs) {
            const double tan2 = (1.0 - cs * cs) / (cs * cs);
            return 2.0 / (1.0 + std::sqrt(1.0 + a2 * tan2));
        };
        lobe = cosL > 0 ? 2.0 * kPi * d * g1(cosV) * g1(cosL) / (4.0 * cosV) : 0.0;
        break;
    }
    case Kind::Phong: {
        const double n = 1.0 / (std::sqrt(1.0 - g) * std::pow(1.0 - g, 3.0)) - 1.0;
        const double rl = v.x * l.x + v.y * l.y - v.z * l.z; // L . (V mirrored)
        lobe = std::pow(std::max(rl, 0.0), n) * (n + 1.0);
        break;
    }
    }
    return 0.5 * colour * lobe;
}

const Kind kKinds[] = {Kind::Blinn, Kind::Ward, Kind::CookTorrance, Kind::GGX, Kind::Phong};

TEST(GlossyBSDF, EvalFollowsTheLobeFormulas) {
    Fixture f;
    struct Case {
        double viewDeg, lightDeg, phi;
        float g;
    };
    const Case cases[] = {{0, 10, 0.3, 0.5f},
                          {30, 35, 0.2, 0.6f},
                          {45, 50, 3.0, 0.4f},
                          {60, 55, 2.8, 0.7f},
                          {20, 70, 1.0, 0.3f}};
    for (Kind k : kKinds) {
        for (const Case& c : cases) {
            const Vector v = viewAt(c.viewDeg), l = lightAt(c.lightDeg, c.phi);
            f.look(v);
            auto b = make(k, *f.ctx, layer(c.g));
            const double want = expectedEval(k, c.g, v, l, 0.8);
            EXPECT_NEAR(evalOf(*b, *f.ctx, l), want, 2e-3 * want + 1e-6)
                << name(k) << " " << c.viewDeg << " " << c.lightDeg << " " << c.g;
            // The same surface seen from its back side (double-sided): the normals turn.
            const Vector vb(v.x, v.y, -v.z), lb(l.x, l.y, -l.z);
            f.look(vb);
            auto back = make(k, *f.ctx, layer(c.g));
            EXPECT_NEAR(evalOf(*back, *f.ctx, lb), want, 2e-3 * want + 1e-6) << name(k) << " back";
        }
    }
}

// (1 / pi) x the integral of eval over the sphere (flags 3, probability 1e18), uniform in theta.
double furnace(BRDFSampler& b, const KovaContext& ctx) {
    const int nt = 900, np = 300;
    double sum = 0.0;
    for (int i = 0; i < nt; ++i) {
        const double t = kPi * (i + 0.5) / nt;
        const double st = std::sin(t);
        for (int j = 0; j < np; ++j) {
            const double phi = 2.0 * kPi * (j + 0.5) / np;
            const Vector l(float(st * std::cos(phi)), float(st * std::sin(phi)),
                           float(std::cos(t)));
            sum += evalOf(b, ctx, l, 3) * st;
        }
    }
    return sum * (kPi / nt) * (2.0 * kPi / np) / kPi;
}

struct DrawStats {
    double meanWeight = 0.0;
    int checked = 0;
};

// N draws of kind 0: every direction unit and above the geometric normal (or a black weight),
// its density the lobe's there (densityOf, when given); the mean of weight x answer.
template <class DensityOf>
DrawStats draws(BRDFSampler& b, KovaContext& ctx, int n, DensityOf densityOf) {
    DrawStats s;
    for (int i = 0; i < n; ++i) {
        int id = i;
        KovaContext* nc = b.getNewContext(ctx, id, 0);
        if (!nc) {
            ADD_FAILURE() << "no context";
            return s;
        }
        nc->sampleSequenceIndex = i;
        const float u = float((i + 0.5) / n);
        const float answer = b.setupContext(ctx, *nc, u, 0);
        const Vector d = nc->rayDir;
        if (nc->spawnWeight.r != 0.0f) {
            EXPECT_NEAR(dot(d, d), 1.0f, 1e-4f);
            EXPECT_GT(dot(d, ctx.geomNormal), 0.0f);
            const float want = densityOf(d);
            if (want >= 0.0f && nc->sampleDensity > 1e-3f && nc->sampleDensity < 1e4f) {
                EXPECT_NEAR(nc->sampleDensity, want, 2e-2f * want + 1e-4f) << i;
                ++s.checked;
            }
        }
        s.meanWeight += double(nc->spawnWeight.r) * answer;
        ctx.releaseContext(nc);
    }
    s.meanWeight /= n;
    return s;
}

// The mean draw weight estimates (1 / pi) x the integral of eval where the lobes' sampling
// densities are the pdfs of their draws: GGX and Phong throughout; Blinn while the half vectors
// facing away from the view (drawn with weight 1, given no value by eval) are few; Ward and
// Cook-Torrance, whose density takes max(cos V, cos L) for cos^3(theta_h) (h . L), for sharp
// lobes only.
TEST(GlossyBSDF, FurnaceAndDrawsAgreeWithQuadrature) {
    Fixture f;
    struct Case {
        Kind kind;
        float g;
        double deg;
    };
    const Case cases[] = {
        {Kind::GGX, 0.4f, 0},           {Kind::GGX, 0.4f, 45},
        {Kind::GGX, 0.4f, 70},          {Kind::GGX, 0.6f, 0},
        {Kind::GGX, 0.6f, 70},          {Kind::GGX, 0.85f, 30},
        {Kind::Phong, 0.4f, 0},         {Kind::Phong, 0.4f, 70},
        {Kind::Phong, 0.6f, 45},        {Kind::Blinn, 0.4f, 0},
        {Kind::Blinn, 0.6f, 0},         {Kind::Blinn, 0.6f, 45},
        {Kind::Ward, 0.9f, 0},          {Kind::Ward, 0.95f, 0},
        {Kind::Ward, 0.95f, 30},        {Kind::CookTorrance, 0.9f, 0},
        {Kind::CookTorrance, 0.95f, 0}, {Kind::CookTorrance, 0.95f, 30},
    };
    for (const Case& c : cases) {
        const Kind k = c.kind;
        const Vector v = viewAt(c.deg, 0.4);
        f.look(v);
        auto b = make(k, *f.ctx, layer(c.g));
        const double albedo = furnace(*b, *f.ctx);
        EXPECT_LE(albedo, 0.8 * 1.01) << name(k) << " " << c.g << " " << c.deg;
        auto* blinn = dynamic_cast<BlinnBSDF*>(b.get());
        const DrawStats s = draws(*b, *f.ctx, 20000, [&](const Vector& l) {
            return blinn ? blinn->lobeDensity(l, v) : -1.0f;
        });
        EXPECT_NEAR(s.meanWeight, albedo, 0.02 * albedo + 1e-3)
            << name(k) << " " << c.g << " " << c.deg;
        if (blinn) {
            EXPECT_GT(s.checked, 1000) << name(k);
        }
    }
    // Every lobe's white furnace stays at or below its colour, rough or grazing.
    for (Kind k : kKinds) {
        for (double deg : {0.0, 70.0}) {
            f.look(viewAt(deg, 0.4));
            auto b = make(k, *f.ctx, layer(0.3f));
            EXPECT_LE(furnace(*b, *f.ctx), 0.8 * 1.01) << name(k) << " " << deg;
        }
    }
}

// A UVW generator whose frame has the given columns.
class FixedUVW final : public UVWGenInterface {
public:
    explicit FixedUVW(Matrix m) : m_(m) {}
    PluginBase* getPlugin() const override { return nullptr; }
    bool getUVW(const KovaContext&, Vector& out) override {
        out = Vector();
        return true;
    }
    bool getUVWDerivatives(const KovaContext&, Vector out[3], int) override {
        out[0] = out[1] = out[2] = Vector();
        return true;
    }
    bool getUVWTransform(const KovaContext&, TraceTransform& out, int) override {
        out.m = m_;
        return true;
    }

private:
    Matrix m_;
};

// Anisotropy a stretches the lobe: Ward's exponent becomes -(x^2 (1 - a)^2 + y^2 / (1 - a)^2)
// / (p z^2), x along N x R and y along R projected on the surface, R the tangent or the
// direction the UVW generator's u grows in (the first row of its frame's inverse).
TEST(GlossyBSDF, AnisotropicWardFollowsItsStretchedFrame) {
    Fixture f;
    const float g = 0.6f, an = 0.5f;
    const double p = (1.0 - g) * (1.0 - g);
    auto ward = [&](const Vector& v, const Vector& l, const Vector& x, const Vector& y) {
        const Vector h = l - v;
        const double hx = dot(h, x) * (1.0 - an), hy = dot(h, y) / (1.0 - an), hz = h.z;
        const double m = std::max(-v.z, l.z);
        return 0.5 * 0.8 * std::exp(-(hx * hx + hy * hy) / (p * hz * hz)) / (2.0 * m * p);
    };
    // Columns (0, 2, 0), (-1, 0, 0), (0, 0, 1): u grows along +y (first row of the inverse).
    FixedUVW uvw(Matrix{{Vector(0, 2, 0), Vector(-1, 0, 0), Vector(0, 0, 1)}});
    struct Source {
        Vector tangent;
        UVWGenInterface* uvw;
        Vector x, y; // N x R and R
    };
    const Source sources[] = {{Vector(1, 0, 0), nullptr, Vector(0, 1, 0), Vector(1, 0, 0)},
                              {Vector(1, 0, 0), &uvw, Vector(-1, 0, 0), Vector(0, 1, 0)}};
    for (const Source& src : sources) {
        for (double phi : {0.0, 0.8, 1.6, 2.5}) {
            const Vector v = viewAt(30, 0.3), l = lightAt(35, phi);
            f.look(v);
            GlossyLayerArgs a = layer(g, {0.8f, 0.8f, 0.8f}, an);
            a.tangent = src.tangent;
            a.uvwSource = src.uvw;
            WardBSDF w;
            w.initGlossyLayer(*f.ctx, a);
            const double want = ward(v, l, src.x, src.y);
            EXPECT_NEAR(evalOf(w, *f.ctx, l), want, 2e-3 * want + 1e-7) << phi;
        }
    }
}

TEST(GlossyBSDF, Reciprocity) {
    Fixture f;
    struct Pair {
        double vDeg, vPhi, lDeg, lPhi;
    };
    const Pair pairs[] = {{20, 0, 40, 2.9}, {50, 0.5, 30, 3.3}, {70, 1.0, 65, 4.0}};
    for (Kind k : kKinds) {
        for (float g : {0.5f, 0.8f}) {
            for (const Pair& p : pairs) {
                const Vector v = viewAt(p.vDeg, p.vPhi), l = lightAt(p.lDeg, p.lPhi);
                f.look(v);
                const double a = evalOf(*make(k, *f.ctx, layer(g)), *f.ctx, l);
                f.look(-l);
                const double b = evalOf(*make(k, *f.ctx, layer(g)), *f.ctx, -v);
                if (k == Kind::CookTorrance || k == Kind::GGX) {
                    // The value carries cos L: eval / cos L is symmetric.
                    EXPECT_NEAR(a / l.z, b / -v.z, 2e-3 * (a / l.z) + 1e-7) << name(k);
                } else {
                    EXPECT_NEAR(a, b, 2e-3 * a + 1e-7) << name(k);
                }
            }
        }
    }
}

TEST(GlossyBSDF, GlossinessOneAndFullAnisotropyAreMirrors) {
    Fixture f;
    const Vector v = viewAt(40, 0.3);
    const Vector mirror(v.x, v.y, -v.z);
    for (Kind k : {Kind::Blinn, Kind::Ward, Kind::CookTorrance, Kind::GGX}) {
        for (int variant = 0; variant < 2; ++variant) {
            f.look(v);
            // Glossiness 1, or anisotropy 1 (Blinn's mirror parameter, anisotropy 0).
            auto b =
                make(k, *f.ctx, variant == 0 ? layer(1.0f) : layer(0.5f, {0.8f, 0.8f, 0.8f}, 1.0f));
            auto* blinn = dynamic_cast<BlinnBSDF*>(b.get());
            if (k == Kind::Blinn || variant == 1) {
                EXPECT_EQ(blinn->reflectionParam, -1.0f) << name(k);
                EXPECT_EQ(b->getSampleCount(*f.ctx), 0);
            } else {
                EXPECT_EQ(blinn->reflectionParam, 0.0f) << name(k);
            }
            EXPECT_EQ(blinn->anisotropy, 0.0f);
            int id = 0;
            KovaContext* nc = b->getNewContext(*f.ctx, id, 0);
            ASSERT_NE(nc, nullptr);
            EXPECT_EQ(b->setupContext(*f.ctx, *nc, 0.37f, 0), 1.0f);
            EXPECT_NEAR(nc->rayDir.x, mirror.x, 1e-5f) << name(k);
            EXPECT_NEAR(nc->rayDir.y, mirror.y, 1e-5f);
            EXPECT_NEAR(nc->rayDir.z, mirror.z, 1e-5f);
            EXPECT_EQ(nc->spawnWeight.r, 0.8f) << name(k); // weight 1 x the colour
            f.ctx->releaseContext(nc);
        }
    }
}

TEST(GlossyBSDF, OneSidedBackDepthLimitAndCutoff) {
    Fixture f;
    for (Kind k : kKinds) {
        // One-sided, seen from the back: no reflection and no BRDF for side 1.
        f.look(Vector(0.3f, 0, 0.9539392f));
        GlossyLayerArgs a = layer(0.6f);
        a.doubleSided = 0;
        a.backSideBlocked = 1;
        auto b = make(k, *f.ctx, a);
        auto* bsdf = dynamic_cast<BSDFSampler*>(b.get());
        EXPECT_EQ(bsdf->getBRDF(1), nullptr) << name(k);
        EXPECT_EQ(bsdf->getBRDF(0), b.get());
        int id = 0;
        EXPECT_EQ(b->getNewContext(*f.ctx, id, 0), nullptr);
        EXPECT_EQ(evalOf(*b, *f.ctx, Vector(0, 0, -1)), 0.0f);
        // Double-sided on the back: only side 1.
        auto d = make(k, *f.ctx, layer(0.6f));
        EXPECT_EQ(dynamic_cast<BSDFSampler*>(d.get())->getBRDF(0), nullptr);
        EXPECT_EQ(dynamic_cast<BSDFSampler*>(d.get())->getBRDF(1), d.get());

        // At the depth limit: color x the depth-limit colour (black), nothing traced.
        f.look(viewAt(30));
        f.ctx->rayDepth = f.renderer.settings.maxDepth;
        auto limit = make(k, *f.ctx, layer(0.6f));
        f.ctx->resultColor = {5, 5, 5};
        limit->traceForward(*f.ctx, true);
        EXPECT_EQ(f.ctx->resultColor, Color()) << name(k);

        // Below the cut-off: no context.
        f.look(viewAt(30));
        f.ctx->rayWeight = {0.001f, 0.001f, 0.001f};
        auto dim = make(k, *f.ctx, layer(0.6f));
        EXPECT_EQ(dim->getNewContext(*f.ctx, id, 0), nullptr) << name(k);
        EXPECT_EQ(dim->getNewContext(*f.ctx, id, 2), nullptr);
    }
}

TEST(GlossyBSDF, SpawnFlagsCoverageAndLightMultipliers) {
    Fixture f;
    const Vector v = viewAt(50);
    struct Case {
        bool keepGlossy;
        int giDepth;
        uint64_t flags;
    };
    // 0x9002 without channel data; 0x200 unless glossy is kept on GI rays; 0x10 from GI depth 1.
    const Case cases[] = {
        {false, 0, 0x9202}, {true, 0, 0x9002}, {true, 1, 0x9012}, {false, 2, 0x9212}};
    for (const Case& c : cases) {
        f.look(v);
        f.renderer.settings.keepGlossyOnFlag4Rays = c.keepGlossy;
        f.ctx->giDepth = c.giDepth;
        GlossyLayerArgs a = layer(0.6f);
        a.softenEdge = 0.2f;
        BlinnBSDF b;
        b.initGlossyLayer(*f.ctx, a);
        int id = 7;
        KovaContext* nc = b.getNewContext(*f.ctx, id, 0);
        ASSERT_NE(nc, nullptr);
        EXPECT_EQ(nc->rayFlags, c.flags) << c.keepGlossy << " " << c.giDepth;
        EXPECT_EQ(id, 1);
        EXPECT_EQ(nc->spawnWeight, (Color{0.8f, 0.8f, 0.8f}));
        EXPECT_NEAR(b.softCos, std::min(std::fabs(v.z), 0.2f), 1e-6f);
        f.ctx->releaseContext(nc);
    }
    f.renderer.settings.keepGlossyOnFlag4Rays = false;
    // A GI ray without keepGlossyOnFlag4Rays: no reflection, no highlights, no light multiplier
    // of the reflection.
    f.look(v);
    f.ctx->rayFlags = kRayGI;
    BlinnBSDF gi;
    gi.initGlossyLayer(*f.ctx, layer(0.6f));
    EXPECT_EQ(gi.noReflection, 1);
    Color w{1, 1, 1};
    EXPECT_EQ(gi.getLightMult(w), Color());
    // Transparency: the colour is weighted by 1 - t, light passes through t (samples > 0), the
    // coverage is 1 - t.
    f.look(v);
    GlossyLayerArgs a = layer(0.6f, {1, 1, 1});
    a.transparency = {0.25f, 0.5f, 2.0f};
    GGXBSDF t;
    t.init(*f.ctx, a, 2.0f);
    EXPECT_EQ(t.color, (Color{0.75f, 0.5f, 0.0f}));
    w = {1, 1, 1};
    EXPECT_EQ(t.getLightMult(w), (Color{0.75f, 0.5f, 0.0f}));
    EXPECT_EQ(w, (Color{0.25f, 0.5f, 1.0f}));
    EXPECT_EQ(t.getCoverage(*f.ctx, {1, 1, 1}), (Color{0.75f, 0.5f, 0.0f}));
    Color light{1, 1, 1}, unscaled{2, 2, 2};
    evalOf(t, *f.ctx, Vector(0, 0, 1));
    t.eval(*f.ctx, Vector(0, 0, 1), light, unscaled, 1e18f, 3);
    EXPECT_EQ(light, (Color{0.25f, 0.5f, 1.0f}));
    EXPECT_EQ(unscaled, (Color{0.5f, 1.0f, 2.0f}));
    EXPECT_EQ(t.getBRDFFlags(*f.ctx), 64);
    EXPECT_EQ(t.getChannelInfo(*f.ctx)[0], 114u);
    // Trace mode 0: nothing traced, the member lets everything through.
    a.traceMode = 0;
    t.init(*f.ctx, a, 2.0f);
    EXPECT_EQ(t.transparency, (Color{1, 1, 1}));
    int id = 0;
    EXPECT_EQ(t.getNewContext(*f.ctx, id, 0), nullptr);
}

TEST(GlossyBSDF, ReflectionChannels) {
    Fixture f;
    RecordingChannelType one{1, 0.0f, 0.0f}, three{3, 0.0f, 0.0f};
    RenderChannelLayoutOwner owner{{{139, &three, 12, "reflectFilter"},
                                    {135, &one, 4, "reflectGlossiness"},
                                    {136, &one, 4, "highlightGlossiness"}}};
    std::unique_ptr<unsigned char[]> block = owner.newValueBlock();
    RayChannelData data{};
    data.layout = owner.layout();
    data.values = block.get();
    data.reset(0);
    f.look(viewAt(30));
    f.ctx->channelData = &data;
    GlossyLayerArgs a = layer(0.6f, {0.5f, 0.25f, 1.0f});
    a.reflectionGlossiness = 0.7f;
    GGXBSDF b;
    b.init(*f.ctx, a, 2.0f);
    // The spawned reflection carries the filter channel (set white) and the flags 0x1002.
    int id = 0;
    KovaContext* nc = b.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(nc->rayFlags, 0x1202u);
    ASSERT_NE(b.channelValue, nullptr);
    EXPECT_EQ(*b.channelValue, (Color{1, 1, 1}));
    f.ctx->releaseContext(nc);
    // traceForward: the filter times the colour, the glossinesses in 135 and 136.
    b.traceForward(*f.ctx, true);
    const auto* filter = static_cast<const float*>(data.getChannelPtr(139));
    EXPECT_EQ(filter[0], 0.5f);
    EXPECT_EQ(filter[1], 0.25f);
    EXPECT_EQ(filter[2], 1.0f);
    EXPECT_EQ(*static_cast<const float*>(data.getChannelPtr(135)), 0.7f);
    EXPECT_EQ(*static_cast<const float*>(data.getChannelPtr(136)), 0.6f);
    f.ctx->channelData = nullptr;
}

TEST(GlossyBSDF, NonFiniteAndExtremeMembersStayFinite) {
    Fixture f;
    const float nan = std::nanf("");
    for (Kind k : kKinds) {
        for (float g : {0.0f, 1.0f, 0.99999f, -3.0f, nan}) {
            for (float aniso : {-1.0f, 1.0f, 0.5f, -0.999f, nan}) {
                for (float gamma : {0.0f, 1.0f, 2.5f, 4.0f, 10.0f, nan}) {
                    for (double deg : {0.0, 89.9}) {
                        f.look(viewAt(deg));
                        GlossyLayerArgs a = layer(g, {0.8f, 0.8f, 0.8f}, aniso);
                        a.tangent = Vector(1, 0, 0);
                        auto b = make(k, *f.ctx, a, gamma);
                        for (const Vector& l : {Vector(0, 0, 1), Vector(1, 0, 1e-7f),
                                                unit(Vector(0.3f, 0.2f, 0.9f))}) {
                            ASSERT_TRUE(std::isfinite(evalOf(*b, *f.ctx, l, 3)))
                                << name(k) << " " << g << " " << aniso << " " << gamma;
                        }
                        int id = 0;
                        if (KovaContext* nc = b->getNewContext(*f.ctx, id, 0)) {
                            for (float u : {0.0f, 0.5f, 0.9999999f}) {
                                const float w = b->setupContext(*f.ctx, *nc, u, 0);
                                ASSERT_TRUE(std::isfinite(w));
                                ASSERT_TRUE(
                                    std::isfinite(nc->rayDir.x + nc->rayDir.y + nc->rayDir.z));
                                ASSERT_TRUE(std::isfinite(nc->spawnWeight.r)) << name(k);
                                ASSERT_FALSE(std::isnan(nc->sampleDensity));
                            }
                            f.ctx->releaseContext(nc);
                        }
                    }
                }
            }
        }
    }
}

TEST(GlossyBSDF, PhongExponentsAndTheHalfTurn) {
    Fixture f;
    // The Blinn rule's exponent of a glossiness: 1e6 near 0.9808, a mirror only past 0.9999
    // (an exponent beyond about 1e14).
    auto exponent = [&](float g) {
        f.look(viewAt(30));
        PhongBSDF p;
        p.init(*f.ctx, layer(g));
        return p.reflectionParam;
    };
    EXPECT_NEAR(exponent(0.9808f) / 1e6, 1.0, 0.03);
    EXPECT_GT(exponent(0.9999f), 1e13f);
    EXPECT_EQ(exponent(0.99991f), -1.0f);
    // A grazing view and a wide lobe: draws below the surface are turned half a turn about the
    // mirror direction, never lost.
    f.look(viewAt(85));
    PhongBSDF p;
    p.init(*f.ctx, layer(0.1f));
    int id = 0;
    int turned = 0;
    for (int i = 0; i < 2000; ++i) {
        KovaContext* nc = p.getNewContext(*f.ctx, id, 0);
        ASSERT_NE(nc, nullptr);
        nc->sampleSequenceIndex = i;
        const float u = (i + 0.5f) / 2000.0f;
        ASSERT_EQ(p.setupContext(*f.ctx, *nc, u, 0), 1.0f);
        const Vector d = nc->rayDir;
        EXPECT_GE(d.z, 0.0f);
        // The power draw's own direction: cos to R is u^(1 / (n + 1)), kept by the half turn.
        const float n = p.reflectionParam;
        EXPECT_NEAR(dot(d, p.reflectDir), std::pow(u, 1.0f / (n + 1.0f)), 1e-4f);
        EXPECT_NEAR(nc->sampleDensity, std::pow(u, n / (n + 1.0f)) * (n + 1.0f), 1e-4f);
        // A direction below is where the unturned draw would be: on the other side of R.
        turned += std::fabs(dot(d, p.reflectDir)) < 0.999f && d.z < 0.2f ? 1 : 0;
        f.ctx->releaseContext(nc);
    }
    EXPECT_GT(turned, 0);
}

TEST(GlossyBSDF, Mirror) {
    Fixture f;
    const Vector v = viewAt(35, 0.7);
    f.look(v);
    MirrorBRDF m;
    m.init(*f.ctx, layer(0.0f, {0.9f, 0.9f, 0.9f}));
    Color light{1, 1, 1}, unscaled{1, 1, 1};
    EXPECT_EQ(m.eval(*f.ctx, Vector(0, 0, 1), light, unscaled, 1.0f, 3), Color());
    EXPECT_EQ(light, Color()); // opaque: nothing passes
    int id = 0;
    KovaContext* nc = m.getNewContext(*f.ctx, id, 0);
    ASSERT_NE(nc, nullptr);
    EXPECT_EQ(m.setupContext(*f.ctx, *nc, 0.5f, 0), 1.0f);
    EXPECT_NEAR(nc->rayDir.x, v.x, 1e-6f);
    EXPECT_NEAR(nc->rayDir.z, -v.z, 1e-6f);
    EXPECT_EQ(nc->spawnWeight, (Color{0.9f, 0.9f, 0.9f}));
    f.ctx->releaseContext(nc);
    // A dark mirror spawns nothing.
    MirrorBRDF dark;
    dark.init(*f.ctx, layer(0.0f, {0.001f, 0.001f, 0.001f}));
    EXPECT_EQ(dark.getNewContext(*f.ctx, id, 0), nullptr);
    // A one-sided mirror from the back is transparent: light passes whole.
    f.look(Vector(0.2f, 0, 0.9797959f));
    GlossyLayerArgs a = layer(0.0f, {0.9f, 0.9f, 0.9f});
    a.doubleSided = 0;
    a.backSideBlocked = 1;
    MirrorBRDF back;
    back.init(*f.ctx, a);
    EXPECT_EQ(back.getTransparency(*f.ctx), (Color{1, 1, 1}));
    light = unscaled = {1, 1, 1};
    EXPECT_EQ(back.eval(*f.ctx, Vector(0, 0, 1), light, unscaled, 1.0f, 3), Color());
    EXPECT_EQ(light, (Color{1, 1, 1}));
    EXPECT_EQ(back.getBRDF(1), nullptr);
}

TEST(GlossyBSDF, PooledMembersAreSetUpAfresh) {
    Fixture f;
    BSDFPoolSet pools;
    pools.init(1, -1, nullptr);
    GLSLBSDFList* list = pools.newList(*f.ctx);
    ASSERT_NE(list, nullptr);
    ClosureArgs args(*f.ctx, list, {0.8f, 0.8f, 0.8f});
    args.gtrGamma = 1.5f;
    ASSERT_TRUE(pools.addGGX(args, {1, 1, 1}));
    auto* first = static_cast<GGXBSDF*>(list->entries[0].bsdf);
    EXPECT_EQ(list->entries[0].type, 8);
    first->gtrShadowing = 1; // what an earlier use might leave
    first->reportDensity = 1;
    pools.giveBack(list, 0);
    list = pools.newList(*f.ctx);
    ClosureArgs again(*f.ctx, list, {0.8f, 0.8f, 0.8f});
    ASSERT_TRUE(pools.addGGX(again, {1, 1, 1}));
    auto* second = static_cast<GGXBSDF*>(list->entries[0].bsdf);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->gtrShadowing, 0);
    EXPECT_EQ(second->reportDensity, 0);
    EXPECT_EQ(second->gtrGamma, 2.0f);
    EXPECT_EQ(second->samplingVariant, 2);
    // Every adder appends its type and gives its member back to its own pool.
    ASSERT_TRUE(pools.addPhong(again, {1, 1, 1}));
    ASSERT_TRUE(pools.addBlinn(again, {1, 1, 1}));
    ASSERT_TRUE(pools.addWard(again, {1, 1, 1}));
    ASSERT_TRUE(pools.addMirror(again, {1, 1, 1}));
    ASSERT_TRUE(pools.addCookTorrance(again, {1, 1, 1}));
    const int types[] = {8, 1, 2, 3, 5, 6};
    ASSERT_EQ(list->entryCount, 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(list->entries[i].type, types[i]);
    }
    pools.giveBack(list, 0);
    EXPECT_EQ(pools.ggx.records()[0].handedOut, 0);
    EXPECT_EQ(pools.phong.records()[0].handedOut, 0);
    EXPECT_EQ(pools.blinn.records()[0].handedOut, 0);
    EXPECT_EQ(pools.ward.records()[0].handedOut, 0);
    EXPECT_EQ(pools.mirror.records()[0].handedOut, 0);
    EXPECT_EQ(pools.cookTorrance.records()[0].handedOut, 0);
}

} // namespace
