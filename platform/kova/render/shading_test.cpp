#include "platform/kova/render/frame_buffer.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/render_camera.h"
#include "platform/kova/render/render_job.h"
#include "platform/kova/render/renderer.h"
#include "platform/kova/render/sampler.h"
#include "platform/kova/render/shade_loop.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/render/testing/test_primitives.h"
#include "platform/kova/render/thread_data.h"
#include "platform/kova/render/trace_scene.h"

#include <boost/random/sobol.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace KUtils;

// The first 16 samples of dimensions 0 and 1 fall one in each 4 x 4 stratum, for any key; and
// a value depends on its key only, whatever order the values are read in.
TEST(DMCSampler, StratifiesAndDependsOnTheKeyOnly) {
    struct Key {
        int x, y, depth;
        uint32_t seed;
    };
    const Key keys[] = {{0, 0, 0, 0}, {17, 3, 0, 0}, {5, 9, 2, 0}, {5, 9, 2, 77}, {1000, 1, 4, 3}};
    for (const Key& k : keys) {
        std::set<int> strata;
        for (uint32_t s = 0; s < 16; ++s) {
            float u = DMCSampler::value(k.x, k.y, s, k.depth, 0, k.seed);
            float v = DMCSampler::value(k.x, k.y, s, k.depth, 1, k.seed);
            ASSERT_GE(u, 0.0f);
            ASSERT_LT(u, 1.0f);
            ASSERT_GE(v, 0.0f);
            ASSERT_LT(v, 1.0f);
            strata.insert(int(u * 4) * 4 + int(v * 4));
        }
        EXPECT_EQ(strata.size(), 16u) << k.x << "," << k.y << " depth " << k.depth;
    }
    // Read forwards and backwards: the same values.
    std::vector<float> forward;
    for (int dim = 0; dim < 80; ++dim) {
        forward.push_back(DMCSampler::value(3, 4, 5, 1, dim, 9));
    }
    for (int dim = 79; dim >= 0; --dim) {
        EXPECT_EQ(DMCSampler::value(3, 4, 5, 1, dim, 9), forward[size_t(dim)]) << dim;
    }
    // Different pixels, depths and seeds are scrambled apart.
    EXPECT_NE(DMCSampler::value(3, 4, 5, 1, 0, 9), DMCSampler::value(4, 4, 5, 1, 0, 9));
    EXPECT_NE(DMCSampler::value(3, 4, 5, 1, 0, 9), DMCSampler::value(3, 4, 5, 2, 0, 9));
    EXPECT_NE(DMCSampler::value(3, 4, 5, 1, 0, 9), DMCSampler::value(3, 4, 5, 1, 0, 10));
    // Dimension 0 unscrambled is the van der Corput sequence.
    EXPECT_EQ(DMCSampler::sobol(1, 0), 0x80000000u);
    EXPECT_EQ(DMCSampler::sobol(2, 0), 0x40000000u);
    EXPECT_EQ(DMCSampler::sobol(3, 0), 0xC0000000u);
}

// The scramble is a nested one: the top b bits of the result depend on the top b bits of the
// input alone, and flipping input bit 31 - b (the bits above it kept) flips that output bit --
// so every stratum of 2^-b stays a stratum and a (0, 2)-sequence stays one. Values are pinned by
// a digest of a key grid over every dimension kind; values read side by side are the values
// read one by one.
TEST(DMCSampler, ScrambleIsNestedAndValuesArePinned) {
    uint64_t state = 0x2545F4914F6CDD1Dull;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 32);
    };
    for (int i = 0; i < 20000; ++i) {
        const uint32_t v = next(), seed = next(), noise = next();
        const int b = i % 32;
        const uint32_t above = b == 0 ? 0u : ~0u << (32 - b);
        const uint32_t bit = 1u << (31 - b);
        const uint32_t same = (v & above) | (noise & ~above); // the top b bits kept
        const uint32_t other = same ^ bit;                    // and bit 31 - b flipped
        const uint32_t sv = DMCSampler::scramble(v, seed);
        ASSERT_EQ(DMCSampler::scramble(same, seed) & above, sv & above) << i;
        ASSERT_NE(DMCSampler::scramble(other, seed) & bit, DMCSampler::scramble(same, seed) & bit)
            << i;
    }
    uint64_t digest = 14695981039346656037ull; // FNV-1a over the values' bits
    for (uint32_t seed : {0u, 7u}) {
        for (int depth = 0; depth < 3; ++depth) {
            for (int y = 0; y < 2; ++y) {
                for (int x = 0; x < 4; ++x) {
                    for (uint32_t s = 0; s < 16; ++s) {
                        for (int dim = 0; dim < 67; ++dim) {
                            float f = DMCSampler::value(x, y, s, depth, dim, seed);
                            uint32_t bits;
                            std::memcpy(&bits, &f, sizeof bits);
                            digest = (digest ^ bits) * 1099511628211ull;
                        }
                    }
                }
            }
        }
    }
    EXPECT_EQ(digest, 0x455039d3182c89c1ull) << std::hex << digest;
    // Values read side by side are the values read one by one, across the Sobol'/hashed border.
    KovaContext ctx;
    ctx.pixel[0] = 5;
    ctx.pixel[1] = 2;
    ctx.sampleIndex = 3;
    ctx.rayDepth = 1;
    for (int first : {0, 1, 16, 61, 62, 63, 64, 200}) {
        for (int count = 1; count <= 7; ++count) {
            float got[7];
            DMCSampler::getDMCParams(ctx, first, count, got);
            for (int i = 0; i < count; ++i) {
                EXPECT_EQ(got[i], DMCSampler::getDMCParam(ctx, first + i))
                    << first << " + " << i << " of " << count;
            }
        }
    }
}

// Scrambled apart: over 4,096 pixels the first sample of a dimension is uniform on [0, 1), and
// two dimensions of a pixel are independent of each other (16 cells each, every count within
// five standard deviations, and so the mean); and the first 16 samples of every single
// dimension fall one in each sixteenth, for any key.
TEST(DMCSampler, UniformAcrossPixelsStratifiedWithin) {
    const int dims[][2] = {{0, 1}, {2, 3}, {5, 40}, {63, 64}, {16, 17}};
    for (uint32_t seed : {0u, 1234u}) {
        for (int depth : {0, 3}) {
            for (const auto& d : dims) {
                int single[16] = {}, pair[16] = {};
                double sum = 0;
                for (int y = 0; y < 64; ++y) {
                    for (int x = 0; x < 64; ++x) {
                        float u = DMCSampler::value(x, y, 0, depth, d[0], seed);
                        float v = DMCSampler::value(x, y, 0, depth, d[1], seed);
                        sum += u;
                        ++single[int(u * 16)];
                        ++pair[int(u * 4) * 4 + int(v * 4)];
                    }
                }
                const double sigma = std::sqrt(4096.0 / 16 * (15.0 / 16));
                for (int c = 0; c < 16; ++c) {
                    EXPECT_NEAR(single[c], 256, 5 * sigma) << "dim " << d[0] << " cell " << c;
                    EXPECT_NEAR(pair[c], 256, 5 * sigma)
                        << "dims " << d[0] << "," << d[1] << " cell " << c;
                }
                EXPECT_NEAR(sum / 4096, 0.5, 5 * std::sqrt(1.0 / 12 / 4096)) << "dim " << d[0];
            }
        }
    }
    for (int dim = 0; dim < DMCSampler::kSobolDimensions; ++dim) {
        for (int key = 0; key < 4; ++key) {
            std::set<int> cells;
            for (uint32_t s = 0; s < 16; ++s) {
                cells.insert(int(DMCSampler::value(key * 7, key, s, key, dim, uint32_t(key)) * 16));
            }
            EXPECT_EQ(cells.size(), 16u) << "dim " << dim << " key " << key;
        }
    }
}

// The unscrambled points are Joe and Kuo's Sobol' sequence: Boost's engine over the same table
// (in Gray-code order, from point 1) gives the same 32-bit values in all 64 dimensions.
TEST(DMCSampler, SobolPointsAreJoeAndKuos) {
    boost::random::sobol_engine<uint32_t, 32> reference(DMCSampler::kSobolDimensions);
    for (uint32_t n = 1; n < 4096; ++n) {
        const uint32_t index = n ^ (n >> 1);
        for (int dim = 0; dim < DMCSampler::kSobolDimensions; ++dim) {
            ASSERT_EQ(DMCSampler::sobol(index, dim), reference())
                << "point " << index << " dim " << dim;
        }
    }
}

// The t-value of dimensions (a, b) over the first 2^k points: the least t for which every
// elementary interval of volume 2^(t - k) holds 2^t points.
int tValue(int a, int b, int k, const std::function<uint32_t(uint32_t, int)>& point) {
    for (int t = 0; t < k; ++t) {
        bool every = true;
        for (int bitsA = 0; bitsA <= k - t && every; ++bitsA) {
            const int bitsB = k - t - bitsA;
            std::vector<int> count(size_t(1) << (k - t), 0);
            for (uint32_t i = 0; i < (1u << k); ++i) {
                const uint32_t ca = bitsA ? point(i, a) >> (32 - bitsA) : 0;
                const uint32_t cb = bitsB ? point(i, b) >> (32 - bitsB) : 0;
                ++count[size_t(ca << bitsB | cb)];
            }
            for (int c : count) {
                every = every && c == (1 << t);
            }
        }
        if (every) {
            return t;
        }
    }
    return k;
}

// Two-dimensional stratification over the first 2^k points, k = 2..8: dimensions 0 and 1 are a
// (0, 2)-sequence (one point in every elementary interval), and the pairs a BSDF's draw and the
// first light take, (3, 4) and (16, 17), are within t = 2 of it (Joe and Kuo's numbers; with
// initial numbers all 1 both of a pair's dimensions were van der Corput's, t = k). The
// scramble keeps every stratum, so the scrambled points of a pixel have the same t.
TEST(DMCSampler, PairsAreStratifiedInTwoDimensions) {
    auto raw = [](uint32_t i, int dim) { return DMCSampler::sobol(i, dim); };
    auto scrambled = [](uint32_t i, int dim) {
        return uint32_t(double(DMCSampler::value(7, 3, i, 1, dim, 5, 3)) * 4294967296.0);
    };
    struct Pair {
        int a, b, worst;
    };
    for (const Pair& p : {Pair{0, 1, 0}, Pair{3, 4, 2}, Pair{16, 17, 2}}) {
        for (int k = 2; k <= 8; ++k) {
            const int t = tValue(p.a, p.b, k, raw);
            EXPECT_LE(t, p.worst) << "dims " << p.a << "," << p.b << " k " << k;
            // 24 bits of the scrambled value survive the float: enough for k <= 8.
            EXPECT_EQ(tValue(p.a, p.b, k, scrambled), t) << "dims " << p.a << "," << p.b;
        }
    }
}

// The draws of one traceForward share pixel, sample and depth: keyed by their draw as well,
// they differ in every dimension, while draw 0 keeps the values of a context without one.
TEST(DMCSampler, DrawsOfOneCallDifferInEveryDimension) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->pixel[0] = 12;
    ctx->pixel[1] = 5;
    ctx->sampleIndex = 9;
    ctx->shadingNormal = Vector(0, 0, 1);
    // Records the values each draw's context reads.
    class Recorder final : public BRDFSampler {
    public:
        int getSampleCount(const KovaContext&) override { return 4; }
        // Spawns for itself: the base answers none.
        KovaContext* getNewContext(KovaContext& ctx, int&, int) override {
            return ctx.newSpawnContext(0, Color{1, 1, 1}, kRayReflect | kRaySpawned,
                                       ctx.shadingNormal, -1);
        }
        float setupContext(const KovaContext&, KovaContext& nc, float, int) override {
            std::vector<float> values;
            for (int dim = 0; dim < 80; ++dim) {
                values.push_back(nc.getDMCParam(dim));
            }
            seen.push_back(values);
            return 0.0f;
        }
        std::vector<std::vector<float>> seen;
    } recorder;
    recorder.traceForward(*ctx, false);
    ASSERT_EQ(recorder.seen.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = i + 1; j < 4; ++j) {
            for (size_t dim = 0; dim < 80; ++dim) {
                EXPECT_NE(recorder.seen[i][dim], recorder.seen[j][dim])
                    << "draws " << i << " and " << j << " dim " << dim;
            }
        }
    }
    EXPECT_EQ(DMCSampler::value(12, 5, 9, 0, 4, 0, 0), DMCSampler::value(12, 5, 9, 0, 4, 0));
    EXPECT_EQ(ctx->getDMCParam(4), DMCSampler::value(12, 5, 9, 0, 4, 0));
    td.releaseContext(ctx);
}

// The camera's model, computed by hand: a camera at the origin looking down +y with z up.
TEST(RenderCamera, ProjectionAndScreenRays) {
    struct Case {
        bool perspective;
        Vector point;
        double sx, sy;
    };
    // W = 200, H = 100, fov 90: k = 100. Ortho width 20: 10 pixels per unit.
    const Case cases[] = {
        {true, {0, 10, 0}, 100, 50}, {true, {5, 10, 0}, 150, 50},  {true, {0, 10, 5}, 100, 0},
        {true, {-2, 4, -1}, 50, 75}, {false, {0, 10, 0}, 100, 50}, {false, {3, 1, 0}, 130, 50},
        {false, {-1, 7, 2}, 90, 30},
    };
    for (const Case& c : cases) {
        RenderCamera cam;
        std::string error;
        ASSERT_TRUE(
            cam.setUp(c.perspective, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 90.0, 20.0, 200, 100, error))
            << error;
        double sx, sy;
        ASSERT_TRUE(cam.worldToPixel(c.point, sx, sy));
        EXPECT_NEAR(sx, c.sx, 1e-4) << c.point.x << "," << c.point.y << "," << c.point.z;
        EXPECT_NEAR(sy, c.sy, 1e-4);
        // The ray through that screen point passes through the point.
        CameraRay ray = cam.screenRay(sx, sy);
        Vector to = c.point - ray.origin;
        float along = dot(to, ray.dir);
        Vector off = to - ray.dir * along;
        EXPECT_LT(std::sqrt(dot(off, off)), 1e-4f);
        EXPECT_GT(along, 0.0f);
    }
    RenderCamera cam;
    std::string error;
    EXPECT_FALSE(cam.setUp(true, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, 60, 1, 10, 10, error));
    EXPECT_FALSE(cam.setUp(true, {0, 0, 0}, {0, 0, 5}, {0, 0, 1}, 60, 1, 10, 10, error));
    EXPECT_FALSE(cam.setUp(true, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}, 180, 1, 10, 10, error));
}

// Records the loop's calls.
class ProbeBRDF final : public BRDFSampler {
public:
    int getSampleCount(const KovaContext&) override { return 3; }
    KovaContext* getNewContext(KovaContext& ctx, int& id, int kind) override {
        calls.push_back("new " + std::to_string(id));
        // Spawns for itself: the base answers none.
        return ctx.newSpawnContext(0, Color{1, 1, 1}, kRayReflect | kRaySpawned, ctx.shadingNormal,
                                   -1);
    }
    float setupContext(const KovaContext& ctx, KovaContext& nc, float u, int) override {
        calls.push_back("setup");
        nc.rayDir = Vector(0, 0, 1); // into the sky: the traced colour is black
        nc.spawnWeight = Color{1, 1, 1};
        return weights[setups++];
    }
    Color getDimmedColor(const KovaContext&, const Color& traced) override {
        calls.push_back("dimmed");
        return Color{traced.r + 1.0f, traced.g + 1.0f, traced.b + 1.0f};
    }
    std::vector<std::string> calls;
    float weights[3] = {1.0f, 2.0f, 0.0f};
    int setups = 0;
};

// Every ray of a screen grid, origin, direction and differentials, bit for bit: a digest of their
// floats taken from the camera as it computed each ray's pixel steps anew.
TEST(RenderCamera, ScreenRaysArePinned) {
    struct Case {
        bool perspective;
        DVector eye, target, up;
        double fov, orthoWidth;
        int width, height;
        uint64_t digest;
    };
    const Case cases[] = {
        {true,
         {0.3, -2.0, 1.5},
         {0.1, 0.2, -0.4},
         {0, 0, 1},
         47.5,
         1,
         37,
         23,
         0x839b1f2f9de459bfull},
        {true, {5, 4, 3}, {0, 0, 0}, {0, 1, 0}, 90, 1, 64, 64, 0x9b0307b842e6ed97ull},
        {false, {1, 2, 3}, {-1, 0.5, 0}, {0, 0, 1}, 60, 3.5, 40, 30, 0x50b8348e57d45299ull},
    };
    for (const Case& c : cases) {
        RenderCamera cam;
        std::string error;
        ASSERT_TRUE(cam.setUp(c.perspective, c.eye, c.target, c.up, c.fov, c.orthoWidth, c.width,
                              c.height, error))
            << error;
        uint64_t digest = 14695981039346656037ull; // FNV-1a over the floats' bits
        auto add = [&](const Vector& v) {
            for (float f : {v.x, v.y, v.z}) {
                uint32_t bits;
                std::memcpy(&bits, &f, sizeof bits);
                digest = (digest ^ bits) * 1099511628211ull;
            }
        };
        for (int y = 0; y <= 2 * c.height; ++y) {
            for (int x = 0; x <= 2 * c.width; ++x) {
                CameraRay ray = cam.screenRay(x * 0.5 + 0.13, y * 0.5 + 0.71);
                for (const Vector& v :
                     {ray.origin, ray.dir, ray.dOdx, ray.dOdy, ray.dDdx, ray.dDdy}) {
                    add(v);
                }
            }
        }
        EXPECT_EQ(digest, c.digest) << std::hex << digest << " width " << std::dec << c.width;
    }
}

TEST(ShadeLoop, TraceForwardDrawsTracesWeightsAndReleases) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->shadingNormal = Vector(0, 0, 1);
    ProbeBRDF probe;
    probe.traceForward(*ctx, true);
    const std::vector<std::string> expected = {"new 0", "setup",  "dimmed", "new 1",
                                               "setup", "dimmed", "new 2",  "setup"};
    EXPECT_EQ(probe.calls, expected);
    // (1 * 1 + 2 * 1 + 0) / 3 from the dimmed colours (black traced plus one).
    EXPECT_FLOAT_EQ(ctx->resultColor.r, 1.0f);
    EXPECT_EQ(td.counters().spawned, 3);
    EXPECT_EQ(td.counters().live, 1); // the caller's own context
    td.releaseContext(ctx);
    EXPECT_EQ(td.counters().live, 0);
    EXPECT_EQ(td.releaseOutstanding(), 0);

    // Poisoned weights are dropped, not added.
    KovaContext* again = td.acquireContext(false);
    again->init(&td, &renderer);
    ProbeBRDF poisoned;
    poisoned.weights[0] = std::nanf("");
    poisoned.weights[1] = -1.0f;
    poisoned.weights[2] = 3.0f;
    uint64_t dropped = droppedDraws();
    poisoned.traceForward(*again, true);
    EXPECT_EQ(droppedDraws(), dropped + 2);
    EXPECT_FLOAT_EQ(again->resultColor.r, 1.0f); // only the weight-3 draw
    td.releaseContext(again);
    EXPECT_EQ(td.counters().live, 0);
}

TEST(ShadeLoop, MirrorAndGlassSendRaysWhereOpticsSays) {
    // Mirror: a ray down -z onto a plane tilted 45 degrees about x leaves along +y.
    Vector d(0, 0, -1), n(0, std::sqrt(0.5f), std::sqrt(0.5f));
    Vector r = reflect(d, n);
    EXPECT_NEAR(r.x, 0.0f, 1e-6f);
    EXPECT_NEAR(r.y, 1.0f, 1e-6f);
    EXPECT_NEAR(r.z, 0.0f, 1e-6f);
    // Glass: Snell's law, n1 sin(i) = n2 sin(t), and total internal reflection past the
    // critical angle.
    struct Case {
        float ior;
        float angleDegrees;
        bool entering;
    };
    const Case cases[] = {{1.5f, 0, true},   {1.5f, 30, true},  {1.5f, 60, true},
                          {1.33f, 45, true}, {1.5f, 30, false}, {1.5f, 45, false}};
    for (const Case& c : cases) {
        float a = c.angleDegrees * 3.14159265f / 180.0f;
        Vector in(std::sin(a), 0, -std::cos(a));
        float eta = c.entering ? 1.0f / c.ior : c.ior;
        Vector t;
        bool ok = refract(in, Vector(0, 0, 1), eta, t);
        float sinT = eta * std::sin(a);
        if (sinT > 1.0f) {
            EXPECT_FALSE(ok) << c.angleDegrees;
            continue;
        }
        ASSERT_TRUE(ok) << c.angleDegrees;
        EXPECT_NEAR(t.x, sinT, 1e-5f) << c.angleDegrees;
        EXPECT_LT(t.z, 0.0f);
    }
    EXPECT_NEAR(fresnel(1.0f, 1.0f / 1.5f), 0.04f, 1e-3f); // normal incidence, glass
}

// A sphere primitive with a material: the shadeable slot the loop asks.
class ShadedSphere final : public KUtils::testing::ShapePrimitive {
public:
    ShadedSphere(Vector c, float r, Shadeable* s) : ShapePrimitive(0, c, r, true), s_(s) {}
    Shadeable* getShadeable() override { return s_; }

private:
    Shadeable* s_;
};

struct SpheresScene {
    LambertMaterial ground{Color{0.5f, 0.5f, 0.5f}};
    MirrorMaterial mirror{Color{0.9f, 0.9f, 0.9f}};
    DielectricMaterial glass{1.5f};
    EmitterMaterial light{Color{4, 4, 4}};
    ShadedSphere mirrorBall{Vector(-1, 0, 1), 1.0f, &mirror};
    ShadedSphere glassBall{Vector(1.2f, 0, 1), 1.0f, &glass};
    ShadedSphere lamp{Vector(0, 0, 6), 1.5f, &light};
    TraceScene scene;
    KovaRenderer renderer{scene};
    RenderCamera camera;

    SpheresScene() {
        std::vector<Vector> v = {{-10, -10, 0}, {10, -10, 0}, {10, 10, 0}, {-10, 10, 0}};
        std::vector<TriangleIndices> t = {{{0, 1, 2}}, {{0, 2, 3}}};
        int plane = scene.addTriangleMesh(v, t);
        renderer.setMeshMaterial(plane, &ground);
        scene.addPrimitive(&mirrorBall);
        scene.addPrimitive(&glassBall);
        scene.addPrimitive(&lamp);
        scene.commit();
        renderer.background = Color{0.1f, 0.1f, 0.2f};
        std::string error;
        camera.setUp(true, {0, -8, 3}, {0, 0, 1}, {0, 0, 1}, 50, 1, 24, 16, error);
    }
};

TEST(RenderJob, DeterministicAtAnyThreadCountAndContextsBalance) {
    SpheresScene s;
    std::vector<float> first;
    for (int threads : {1, 3, 8}) {
        FrameBuffer fb(24, 16);
        RenderJobResult r = RenderJob(s.renderer, s.camera).run(fb, 4, threads);
        EXPECT_FALSE(r.aborted);
        EXPECT_EQ(r.contexts.live, 0) << threads;
        EXPECT_EQ(r.contexts.leaked, 0) << threads;
        EXPECT_EQ(r.contexts.spawned + 24 * 16 * 4, r.contexts.released) << threads;
        if (first.empty()) {
            first = fb.rgba();
        } else {
            EXPECT_TRUE(fb.rgba() == first) << threads << " threads differ from 1";
        }
    }
    // Something was lit, something was background.
    float brightest = 0;
    for (size_t i = 0; i < first.size(); i += 4) {
        brightest = std::max(brightest, first[i]);
    }
    EXPECT_GT(brightest, 0.2f);
}

// Aborted once n tiles are done; records the total it was given.
class AbortAfter final : public ProgressCallback {
public:
    explicit AbortAfter(int n) : n_(n) {}
    void reportProgress(int32_t items) override { done_ = items; }
    bool isAborted() override { return done_ >= n_; }
    int32_t total() { return getTotal(); }

private:
    int n_;
    int done_ = 0;
};

TEST(RenderJob, ProgressAbortsBetweenTiles) {
    SpheresScene s;
    FrameBuffer fb(64, 64); // 16 tiles
    std::string error;
    s.camera.setUp(true, {0, -8, 3}, {0, 0, 1}, {0, 0, 1}, 50, 1, 64, 64, error);
    AbortAfter abort(2);
    RenderJobResult r = RenderJob(s.renderer, s.camera).run(fb, 1, 1, &abort);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(abort.total(), 16);
    EXPECT_EQ(r.contexts.live, 0);
    // Tiles after the second are left empty.
    EXPECT_EQ(fb.pixel(63, 63).a, 0.0f);
}

// A BRDF that spawns a context and never releases it: the core releases it at the sample's end.
class LeakyMaterial final : public CoreMaterial {
public:
    class Leaky final : public BSDFSampler, public BRDFSampler {
    public:
        BRDFSampler* getBRDF(int) override { return this; }
        void traceForward(KovaContext& ctx, bool) override {
            ctx.newSpawnContext(kSpawnReflect, Color{1, 1, 1}, kRayReflect, ctx.shadingNormal, -1);
        }
    };
    BSDFSampler* newBSDF(const KovaContext&, int) override { return new Leaky; }
};

TEST(RenderJob, ForgottenSpawnsAreReleasedAndCounted) {
    LeakyMaterial leaky;
    struct Shaded final : KUtils::testing::ShapePrimitive {
        Shaded(Shadeable* s) : ShapePrimitive(0, Vector(0, 0, 0), 1.0f, true), s_(s) {}
        Shadeable* getShadeable() override { return s_; }
        Shadeable* s_;
    } shaded(&leaky);
    TraceScene scene;
    scene.addPrimitive(&shaded);
    scene.commit();
    KovaRenderer renderer(scene);
    RenderCamera cam;
    std::string error;
    ASSERT_TRUE(cam.setUp(false, {0, -5, 0}, {0, 0, 0}, {0, 0, 1}, 60, 1.0, 2, 2, error));
    FrameBuffer fb(2, 2);
    RenderJobResult r = RenderJob(renderer, cam).run(fb, 1, 1);
    EXPECT_EQ(r.contexts.live, 0);
    EXPECT_EQ(r.contexts.leaked, 4); // one per sample, every pixel hits the ball
}

TEST(KovaContext, ThePathsLightGoesToItsChildrenAndNotBackToThePool) {
    TraceScene scene;
    scene.commit();
    KovaRenderer renderer(scene);
    KovaThreadData td(0, 0);
    KovaContext* ctx = td.acquireContext(false);
    ctx->init(&td, &renderer);
    ctx->lightColor = Color{1, 2, 3};
    KovaContext* child = ctx->newSpawnContext(kRayGI, Color{1, 1, 1}, kRayGI, {0, 0, 1}, -1);
    KovaContext* grandchild = child->newSpawnContext(kRayGI, Color{1, 1, 1}, kRayGI, {0, 0, 1}, -1);
    KovaContext* same = child->newSameContext();
    EXPECT_EQ(child->lightColor, (Color{1, 2, 3}));
    EXPECT_EQ(grandchild->lightColor, (Color{1, 2, 3}));
    EXPECT_EQ(same->lightColor, (Color{1, 2, 3}));
    // Neither writer is inherited: spawned rays carry no store.
    EXPECT_EQ(child->channelData2, nullptr);
    ctx->releaseContext(same);
    child->releaseContext(grandchild);
    ctx->releaseContext(child);
    td.releaseContext(ctx);
    KovaContext* reused = td.acquireContext(false);
    reused->init(&td, &renderer);
    EXPECT_EQ(reused->lightColor, Color());
    td.releaseContext(reused);
}

TEST(EmitterMaterial, BlackBodyHasLuminanceOfItsIntensity) {
    for (float kelvin : {2000.0f, 6500.0f, 10000.0f}) {
        Color c = EmitterMaterial::blackBody(kelvin, 3.0f);
        EXPECT_NEAR(0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b, 3.0f, 1e-3f) << kelvin;
    }
    Color warm = EmitterMaterial::blackBody(2000.0f, 1.0f);
    EXPECT_GT(warm.r, warm.b);
}

} // namespace
