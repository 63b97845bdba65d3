/*
 * Checks the shading maps by evaluating them at coordinates the tests set by hand, and checks the
 * shade output's bookkeeping beside them. PointContext supplies the UVW and point that a map asks
 * for, and OceanContext adds a filter width to that. The last test shares one set of map objects
 * between eight threads, each with its own context, and demands exactly the values that a single
 * thread got.
 */
#include "platform/host/bitmap_map.h"
#include "platform/host/shade_context.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace KovaHost;

// A context with a settable UVW and point (world = camera here).
class PointContext : public ShadeContext {
public:
    Point3 UVW(int) override { return uvw; }
    Point3 P() override { return p; }
    Point3 uvw, p;
};

TEST(StdUVGen, TilingOffsetWrapMirrorAndClampThroughTheMaps) {
    // u' = u * 2 + 0.25, v' likewise.
    struct Case {
        float u, v;
        int tiling;
        float eu, ev; // expected mapped coordinates
        bool checkerOdd;
    };
    // Row 1: 0.1 * 2 + 0.25 = 0.45 and 0.2 * 2 + 0.25 = 0.65; halves 0 and 1 add up to an odd
    // cell. Row 3: 1.45 mirrors back to 2 - 1.45 = 0.55. Row 6: -0.35 wraps to 0.65.
    const Case cases[] = {
        {0.1f, 0.2f, U_WRAP | V_WRAP, 0.45f, 0.65f, true},
        {0.4f, 0.1f, U_WRAP | V_WRAP, 0.05f, 0.45f, false},
        {0.6f, 0.6f, U_MIRROR | V_MIRROR, 0.55f, 0.55f, false},
        {0.6f, 0.1f, U_MIRROR | V_WRAP, 0.55f, 0.45f, true},
        {0.6f, 0.05f, 0, 1.0f, 0.35f, false}, // clamped: floor(1 / 0.5) = 2, even
        {-0.3f, 0.7f, U_WRAP | V_WRAP, 0.65f, 0.65f, false},
    };
    for (const Case& c : cases) {
        UVEchoMap echo;
        CheckerMap checker;
        checker.color1 = Color(0.1f, 0.2f, 0.3f);
        checker.color2 = Color(0.9f, 0.8f, 0.7f);
        // Both generators get the same settings, so the echo map shows the very coordinates from
        // which the checker picks its colour.
        for (StdUVGen* g : {&echo.uvGen(), &checker.uvGen()}) {
            g->SetUScl(2);
            g->SetVScl(2);
            g->SetUOffs(0.25f);
            g->SetVOffs(0.25f);
            g->SetTextureTiling(c.tiling);
        }
        PointContext sc;
        sc.uvw = Point3(c.u, c.v, 0.5f);
        AColor e = echo.EvalColor(sc);
        EXPECT_NEAR(e.r, c.eu, 1e-6f) << c.u << "," << c.v;
        EXPECT_NEAR(e.g, c.ev, 1e-6f) << c.u << "," << c.v;
        // Scale, offset and tiling are set for U and V only, so W must come through unchanged.
        EXPECT_EQ(e.b, 0.5f);
        AColor k = checker.EvalColor(sc);
        // Odd cells show color2 and even ones color1; red alone tells them apart.
        EXPECT_EQ(k.r, c.checkerOdd ? 0.9f : 0.1f) << c.u << "," << c.v;
    }
    StdUVGen g;
    g.SetUScl(2);
    g.SetUOffs(0.25f);
    Matrix3 tm;
    g.GetUVTransform(tm);
    EXPECT_EQ(tm.GetRow(0).x, 2.0f);
    EXPECT_EQ(tm.GetTrans().x, 0.25f);
}

// Carries a class ID and a filter width that PointContext does not override, so the same map can
// be evaluated with and without filtering.
class OceanContext final : public PointContext, public OceanFilterWidth {
public:
    Class_ID ClassID() override { return OCEAN_SAMPLER_CLASS_ID; }
    float FilterWidth() const override { return width; }
    float width = -1.0f;
};

TEST(OceanMap, FilterWidthDropsTheShorterWaves) {
    OceanMap eight, one;
    ASSERT_TRUE(eight.setWaves(8, 1.0f, 10.0f, 7));
    ASSERT_TRUE(one.setWaves(1, 1.0f, 10.0f, 7)); // the same first wave
    EXPECT_FALSE(eight.setWaves(65, 1.0f, 10.0f, 7));
    EXPECT_FALSE(eight.setWaves(0, 1.0f, 10.0f, 7));
    EXPECT_FALSE(eight.setWaves(4, 1.0f, 0.0f, 7));
    // The three refused calls must leave the earlier eight waves in place, as the loop below
    // relies on them.
    EXPECT_EQ(eight.waves(), 8);
    OceanContext sc;
    PointContext plain;
    for (Point3 p : {Point3(0.3f, 1.7f, 0), Point3(-4, 2, 0), Point3(12.5f, -3, 0)}) {
        sc.p = plain.p = p;
        // A negative width means no filtering: the result must match the context without a width.
        sc.width = -1.0f;
        float full = eight.EvalMono(sc);
        EXPECT_FLOAT_EQ(full, eight.EvalMono(plain));
        // Only the first wave, of length 10, is longer than 6, so the one-wave map must give the
        // same value.
        sc.width = 6.0f; // waves 2..8 have wavelengths 5 .. 1.25
        EXPECT_FLOAT_EQ(eight.EvalMono(sc), one.EvalMono(plain));
        // Wider than the longest wave, so nothing remains and the sum is exactly zero.
        sc.width = 100.0f;
        EXPECT_EQ(eight.EvalMono(sc), 0.0f);
    }
}

TEST(ShadeOutput, ResetMixAndCopyKeepTheElementsInUse) {
    ShadeOutput a, b;
    a.Reset(3);
    b.Reset(3);
    a.c = Color(1, 0, 0);
    b.c = Color(0, 1, 0);
    a.elementVals[2] = AColor(1, 1, 1, 1);
    b.gbufId = 7;
    // The weight belongs to b: red becomes 1 * 0.75 + 0 * 0.25, green 0 * 0.75 + 1 * 0.25. Element
    // 2 drops to 0.75 because Reset left b's at zero.
    a.MixIn(b, 0.25f);
    EXPECT_FLOAT_EQ(a.c.r, 0.75f);
    EXPECT_FLOAT_EQ(a.c.g, 0.25f);
    EXPECT_FLOAT_EQ(a.elementVals[2].r, 0.75f);
    // Never Reset, so the assignment has to bring the element count along with the values.
    ShadeOutput copy;
    copy = a;
    EXPECT_EQ(copy.nElements, 3);
    EXPECT_FLOAT_EQ(copy.elementVals[2].r, 0.75f);
    ShadeContext sc;
    sc.SetGBufferID(5);
    EXPECT_EQ(sc.out.gbufId, 5);
    EXPECT_EQ(sc.GetIOR(), 1.0f);
    EXPECT_TRUE(sc.shadow);
    EXPECT_EQ(sc.Light(0), nullptr);
}

TEST(StandInMaps, ManyThreadsGetTheSingleThreadedAnswers) {
    ConstantMap constant;
    CheckerMap checker;
    checker.uvGen().SetUScl(3);
    UVEchoMap echo;
    PointFunctionMap bands;
    bands.frequency = 2.0f;
    OceanMap ocean;
    ASSERT_TRUE(ocean.setWaves(8, 0.5f, 4.0f, 3));
    // A 3 x 2 image of distinct pixels, read once before the threads start.
    const std::string path =
        (std::filesystem::temp_directory_path() / "kova-host-thread.ppm").string();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Update reads it. The length 18 is 3 * 2 pixels of three bytes.
    std::ofstream(path, std::ios::binary)
        << std::string("P6 3 2 255\n") + std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90"
                                                     "\xa0\xb0\xc0\xd0\xe0\xf0\x01\x02\x03",
                                                     18);
    BitmapMap bitmap;
    bitmap.path = std::u16string(path.begin(), path.end());
    Interval valid = FOREVER;
    bitmap.Update(0, valid);
    ASSERT_TRUE(bitmap.GetBitmap(0));
    std::vector<Texmap*> maps = {&constant, &checker, &echo, &bands, &ocean, &bitmap};
    const int n = 10000;
    std::vector<Point3> points(n);
    // A fixed seed gives the same points on each run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-5.0f, 5.0f);
    for (Point3& p : points) {
        p = Point3(d(rng), d(rng), d(rng));
    }
    // The context is local to the call, so threads share just the maps and the points.
    auto evaluate = [&](std::vector<float>& out) {
        PointContext sc;
        for (Texmap* m : maps) {
            for (const Point3& p : points) {
                sc.uvw = sc.p = p;
                AColor c = m->EvalColor(sc);
                // Unequal weights make swapped channels change the sum.
                out.push_back(c.r + 3 * c.g + 7 * c.b + m->EvalMono(sc));
            }
        }
    };
    std::vector<float> single;
    evaluate(single);
    // Sized before any thread starts: the threads hold references to these elements, which growing
    // the vector would invalidate.
    std::vector<std::vector<float>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&evaluate, &r] { evaluate(r); });
    }
    // All threads must be joined before results are read, and destroying a joinable thread would
    // end the program.
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& r : results) {
        // Exact comparison of 60000 floats is fair here, since each thread repeats the same
        // arithmetic in the same order.
        EXPECT_EQ(r, single);
    }
}

} // namespace
