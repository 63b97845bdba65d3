#include "materials/scanned/kvscan/lookup.h"
#include "materials/scanned/kvscan/scan_model.h"
#include "materials/scanned/kvscan/testing/kvscan_builder.h"
#include "materials/scanned/util/testing/log_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using KovaScan::ColorKey;
using KovaScan::DataHolder;
using KovaScan::Img;
using KovaScan::LightInfo;
using KovaScan::LightShot;
using KovaScan::ScanSettings;
using KUtils::Color;
using KUtils::Vector;

namespace {

Img image(int w, int h, const std::function<Color(int, int)>& f) {
    Img img;
    EXPECT_TRUE(img.SetSize(w, h, false));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.data[int64_t(y) * w + x] = f(x, y);
        }
    }
    return img;
}
Img solid(int w, int h, Color c) {
    return image(w, h, [c](int, int) { return c; });
}

// A holder built in memory: lights with directions and symmetries, views, shots added later.
struct Memory : ::testing::Test {
    void setUp(const std::vector<std::pair<Vector, int>>& lights,
               const std::vector<Vector>& views) {
        h.lightCount = int(lights.size());
        h.lights.SetSize(h.lightCount, nullptr, true);
        for (int i = 0; i < h.lightCount; ++i) {
            h.lights[i] = LightInfo{lights[size_t(i)].first, 1.0f, 0.0f, lights[size_t(i)].second};
        }
        h.views.SetSize(int(views.size()), nullptr, true);
        for (size_t i = 0; i < views.size(); ++i) {
            h.views[int(i)] = views[i];
        }
    }
    LightShot& addShot() {
        h.lightShots.SetSize(h.lightShots.count + 1);
        return h.lightShots[h.lightShots.count - 1];
    }
    // Shots with the given first averages (one view), as a file's averages chunk gives them.
    void averages(const std::vector<Color>& colours) {
        for (const Color& c : colours) {
            LightShot& s = addShot();
            s.images.SetSize(1);
            s.images[0] = solid(1, 1, c);
            s.averageColors.SetSize(1);
            s.averageColors[0] = c;
        }
    }
    bool logHas(const std::string& text) const {
        return log.text().find(text) != std::string::npos;
    }

    scanTesting::LogFile log;
    DataHolder h;
};

void expectColor(const Color& a, const Color& b, double tolerance, const char* what = "") {
    EXPECT_NEAR(a.r, b.r, tolerance) << what;
    EXPECT_NEAR(a.g, b.g, tolerance) << what;
    EXPECT_NEAR(a.b, b.b, tolerance) << what;
}

// The generator of the sampled average, written from its description.
struct Replay {
    uint32_t s = 0xBDB16B92u;
    uint32_t next() {
        s = s * 1103515245u + 12345u;
        const uint32_t low = s >> 16;
        s = s * 1103515245u + 12345u;
        return low | (s & 0xFFFF0000u);
    }
};

} // namespace

TEST_F(Memory, CalcPlainAveragesTheImages) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    // 300 × 250 pixels (more than one block) of multiples of 1/64: every partial sum is exact.
    auto value = [](int x, int y) { return float((x * 7 + y * 3) % 64) / 64.0f; };
    LightShot& s = addShot();
    s.images.SetSize(2);
    s.images[0] = image(300, 250, [&](int x, int y) {
        return Color{value(x, y), value(y, x) * 0.5f, 0.25f};
    });
    s.images[1] = solid(3, 3, Color{0, 0.0005f, 2});
    h.CalcPlain(false, true);
    double r = 0, g = 0;
    for (int y = 0; y < 250; ++y) {
        for (int x = 0; x < 300; ++x) {
            r += value(x, y);
            g += value(y, x) * 0.5;
        }
    }
    r /= 75000;
    g /= 75000;
    ASSERT_EQ(s.averageColors.count, 2);
    EXPECT_NEAR(s.averageColors[0].r, r, 1e-6 * r);
    EXPECT_NEAR(s.averageColors[0].g, g, 1e-6 * g);
    EXPECT_EQ(s.averageColors[0].b, 0.25f);
    // The clamp raises channels below 0.001, and only those.
    expectColor(s.averageColors[1], Color{0.001f, 0.001f, 2}, 0);
    ASSERT_EQ(s.symmetricColors.count, 2);
    expectColor(s.symmetricColors[1], s.averageColors[1], 0);
}

TEST_F(Memory, CalcPlainSamplesThroughTheEnlargementMap) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    LightShot& s = addShot();
    s.images.SetSize(1);
    s.images[0] = image(50, 40, [](int x, int y) {
        return Color{float(x) / 50, float(y) / 40, float((x * y) % 7)};
    });
    for (int shortCells : {0, 1}) {
        SCOPED_TRACE(shortCells);
        const int W = 37, H = 23;
        ASSERT_TRUE(h.enlargementMap.SetSize(W, H, true));
        h.enlargementMap.mode = shortCells;
        std::vector<uint32_t> cells(size_t(W * H));
        uint32_t seed = 12345;
        for (int i = 0; i < W * H; ++i) {
            seed = seed * 69069u + 1u;
            cells[size_t(i)] = shortCells ? (seed >> 8) % 2000 : seed;
            if (shortCells) {
                reinterpret_cast<uint16_t*>(h.enlargementMap.data)[i] = uint16_t(cells[size_t(i)]);
            } else {
                h.enlargementMap.data[i] = int32_t(cells[size_t(i)]);
            }
        }
        h.CalcPlain(false, false);
        Replay g;
        // Summed in float in the draw's order: the same sum, not an estimate of it.
        Color sum;
        const Img& img = s.images[0];
        for (int k = 0; k < 10000; ++k) {
            const uint32_t cell = cells[g.next() % uint32_t(W * H)];
            Color c;
            if (shortCells) {
                c = img.data[cell];
            } else {
                c = img.sampleBilinear(float(cell & 0xFFFF) / 65536 * 50,
                                       float(cell >> 16) / 65536 * 40);
            }
            sum.r += c.r;
            sum.g += c.g;
            sum.b += c.b;
        }
        const Color a = s.averageColors[0];
        EXPECT_NEAR(a.r, sum.r * 0.0001f, 1e-6 * a.r);
        EXPECT_NEAR(a.g, sum.g * 0.0001f, 1e-6 * a.g);
        EXPECT_NEAR(a.b, sum.b * 0.0001f, 1e-6 * a.b);
    }
}

TEST(ColorKeys, Table) {
    struct Case {
        Color d;
        int maxChannel, minChannel;
    };
    const Case cases[] = {
        {{1, 1, 1}, 0, 0},  // ties keep red for both
        {{1, -2, 0}, 1, 1}, // magnitude picks green; the smallest value too
        {{2, 2, 1}, 0, 2},  // green is not strictly larger; blue is the smallest
        {{-3, 1, 2}, 0, 0}, // a negative red is the largest magnitude and the smallest value
        {{0.5, 0.5, 0.5}, 0, 0}, {{0.1, 0.3, 0.3}, 1, 0},
        {{0.3, 0.1, 0.1}, 0, 1}, // blue equal to green: green stays the smallest
    };
    for (const Case& c : cases) {
        ColorKey k;
        k.init(c.d, 1);
        const float ch[3] = {c.d.r, c.d.g, c.d.b};
        EXPECT_EQ(k.maxChannel, c.maxChannel) << c.d.r << " " << c.d.g << " " << c.d.b;
        EXPECT_EQ(k.minChannel, c.minChannel) << c.d.r << " " << c.d.g << " " << c.d.b;
        const float range = ch[c.maxChannel] - ch[c.minChannel];
        EXPECT_FLOAT_EQ(k.range, range);
        const double q = 0.1 * ch[c.maxChannel] / (0.1 * ch[c.maxChannel] + range);
        EXPECT_NEAR(k.softness, 0.3 * q * q, 1e-6);
        EXPECT_EQ(k.mode, 1);
    }
}

TEST_F(Memory, KeyLightAndColourKeysFromGivenAverages) {
    setUp({{Vector{0, 0, 1}, 0}, {Vector{0, 0, 1}, 0}, {Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    // Lights 1 and 2 are equally saturated: the lower index is the key light.
    averages({{1, 1, 1}, {1, 0.5f, 0.5f}, {0.5f, 1, 0.5f}, {0.5f, 0.5f, 0.5f}});
    h.CalcPlain(true, true);
    EXPECT_EQ(h.keyLight, 1);
    // D = k × 2 (s sum) / (k sum) = (1, 0.5, 0.5) × 1.5.
    expectColor(h.colorKey.color, Color{1.5f, 0.75f, 0.75f}, 1e-6);
    EXPECT_EQ(h.colorKey.maxChannel, 0);
    EXPECT_EQ(h.colorKey.minChannel, 1);
    EXPECT_FLOAT_EQ(h.colorKey.range, 0.75f);
    EXPECT_NEAR(h.colorKey.softness, 0.3 / 36, 1e-7);
    EXPECT_EQ(h.colorKey.mode, 0);
    EXPECT_EQ(h.colorKey2.mode, 1);
    EXPECT_EQ(h.colorKey2.softness, h.colorKey.softness);
    // Symmetry 0 everywhere: every symmetric colour is a copy (the reference shot's too).
    for (int i = 0; i < h.lightShots.count; ++i) {
        ASSERT_EQ(h.lightShots[i].symmetricColors.count, 1);
        expectColor(h.lightShots[i].symmetricColors[0], h.lightShots[i].averageColors[0], 0);
    }
}

TEST_F(Memory, ColourKeyOfAZeroSumKeyIsBlack) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    averages({{1, -1, 0}, {0.5f, 0.5f, 0.5f}});
    h.CalcPlain(true, true);
    expectColor(h.colorKey.color, Color{0, 0, 0}, 0);
    EXPECT_TRUE(std::isfinite(h.colorKey.softness));
    EXPECT_TRUE(std::isfinite(h.colorKey2.range));
}

TEST_F(Memory, ColourKeyWithoutAReferenceShotIsTheKeyLight) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    averages({{0.2f, 0.4f, 0.1f}});
    h.CalcPlain(true, true);
    expectColor(h.colorKey.color, Color{0.2f, 0.4f, 0.1f}, 0);
}

TEST_F(Memory, SymmetryBucketsAndAnisotropy) {
    // Lights 0 and 1 share class 1; light 2's class 101 fills no bucket; light 3 has none.
    setUp(
        {{Vector{0, 0, 1}, 1}, {Vector{0, 0, 1}, 1}, {Vector{0, 0, 1}, 101}, {Vector{0, 0, 1}, 0}},
        {Vector{0, 0, 1}});
    averages({{0.2f, 0.2f, 0.2f}, {0.4f, 0.4f, 0.4f}, {1, 0, 0}, {0.1f, 0.2f, 0.3f}});
    h.CalcPlain(true, true);
    expectColor(h.lightShots[0].symmetricColors[0], Color{0.3f, 0.3f, 0.3f}, 1e-6);
    expectColor(h.lightShots[1].symmetricColors[0], Color{0.3f, 0.3f, 0.3f}, 1e-6);
    expectColor(h.lightShots[3].symmetricColors[0], Color{0.1f, 0.2f, 0.3f}, 0);
    // Class 101 lands beyond the 100 buckets of a single view.
    EXPECT_TRUE(logHas("Error in the symmetrization of light 2 spot:0 sym:0 conf:100\n"))
        << log.text();
    // q = mean squared length 0.3, |m|^2 = 0.27: 2 (0.03 / 0.57).
    char line[64];
    std::snprintf(line, sizeof line, "#anisotropy: %f time:", 2 * (0.3 - 0.27) / 0.57);
    EXPECT_TRUE(logHas(line)) << log.text();
}

TEST_F(Memory, SymmetryViewTable) {
    // Five views (half = 2); light 2 has symmetry 0 and is the last: n = 2.
    setUp({{Vector{0, 0, 1}, 1}, {Vector{0, 0, 1}, -1}, {Vector{0, 0, 1}, 0}},
          {Vector{0, 0, 1}, Vector{0.6f, 0, 0.8f}, Vector{0, 0.6f, 0.8f}, Vector{-0.6f, 0, 0.8f},
           Vector{0, -0.6f, 0.8f}});
    struct Case {
        int light, view, want;
    };
    const Case cases[] = {
        {0, 0, 0},
        {0, 1, 1},
        {0, 2, 2},
        // light 0, second half: mirrored; (-0.6, 0, 0.8) with y negated is nearest to view 0
        {0, 3, 0},
        // (0, 0.6, 0.8) is view 2 itself
        {0, 4, 2},
        // light 1 (symmetry -1 against light 0's 1): mirrored in the first half, x negated
        {1, 0, 0},
        {1, 1, 0},
        {1, 2, 2},
        // second half: the two mirrors cancel
        {1, 3, 1},
        {1, 4, 2},
        // light 2 wraps to light 0 (2 mod n), which is not below n: never mirrored by half
        {2, 1, 1},
        {2, 3, 1},
        {2, 4, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(h.symmetryView(c.light, c.view), c.want) << c.light << " " << c.view;
    }
    // The nearest-view search: (-0.6, 0, 0.8) is 1.2 from views 1 and 2, the lower index wins;
    // a nearer view 2 wins.
    h.views[0] = Vector{0, 0, -1};
    h.views[2] = Vector{-0.6f, 1.2f, 0.8f};
    EXPECT_EQ(h.symmetryView(0, 3), 1);
    h.views[2] = Vector{-0.6f, 1.1f, 0.8f};
    EXPECT_EQ(h.symmetryView(0, 3), 2);
    // A single light of symmetry 0: n = 0.
    DataHolder one;
    one.lightCount = 1;
    one.lights.SetSize(1, nullptr, true);
    one.lights[0] = LightInfo{Vector{0, 0, 1}, 1, 0, 0};
    one.views.SetSize(3, nullptr, true);
    EXPECT_EQ(one.symmetryView(0, 2), 0);
}

TEST_F(Memory, MakeCompact) {
    auto build = [&](int firstSide) {
        h.Reset();
        setUp({{Vector{0, 0, 1}, 1}, {Vector{0, 0, 1}, 1}, {Vector{0, 0, 1}, 0}},
              {Vector{0, 0, 1}});
        for (int i = 0; i < 3; ++i) {
            LightShot& s = addShot();
            s.images.SetSize(1);
            const int side = i == 0 ? firstSide : 1;
            s.images[0] = solid(side, side, Color{float(i + 1), 0, 0});
        }
    };
    build(4);
    h.MakeCompact(false);
    EXPECT_TRUE(h.compactViews());
    EXPECT_EQ(h.lightShots[0].images[0].width, 4);
    EXPECT_EQ(h.lightShots[0].images[0].source, nullptr);
    EXPECT_EQ(h.lightShots[1].images[0].source, &h.lightShots[0].images[0]);
    EXPECT_EQ(h.lightShots[1].images[0].width, 4);
    EXPECT_EQ(h.lightShots[1].images[0].data[5].r, 1.0f);
    // Symmetry 0 is never redirected.
    EXPECT_EQ(h.lightShots[2].images[0].source, nullptr);
    EXPECT_TRUE(logHas("Make Compact\n"));
    EXPECT_TRUE(logHas("Make Compact - done\n"));
    EXPECT_FALSE(logHas("WARNING9!!! (MakeCompact)"));

    // The root's own 1 × 1 image is its own target.
    build(1);
    h.MakeCompact(false);
    EXPECT_TRUE(logHas(
        "WARNING9!!! (MakeCompact) Light Shot 0 view 0 is compact, but no root can be found\n"));

    // Forced: every image of the class is redirected and the averages are recomputed.
    build(4);
    h.CalcPlain(false, true);
    EXPECT_EQ(h.lightShots[1].averageColors[0].r, 2.0f);
    h.lightShots[1].images[0] = solid(2, 2, Color{2, 0, 0});
    h.MakeCompact(true);
    EXPECT_EQ(h.lightShots[1].images[0].source, &h.lightShots[0].images[0]);
    EXPECT_EQ(h.lightShots[1].averageColors[0].r, 1.0f);
    EXPECT_EQ(h.lightShots[2].averageColors[0].r, 3.0f);
}

TEST_F(Memory, MakeCompactKeepsPixelsThatOthersShow) {
    // Light 1 roots class 2 and is mirrored: its view 0 shows its view 1, then its view 1 is
    // redirected to its view 0. The pixels both now show must stay alive.
    setUp({{Vector{0, 0, 1}, 1}, {Vector{0, 0, 1}, -2}, {Vector{0, 0, 1}, 0}},
          {Vector{0.6f, 0, 0.8f}, Vector{-0.6f, 0, 0.8f}, Vector{0, 0, 1}});
    for (int i = 0; i < 3; ++i) {
        LightShot& s = addShot();
        s.images.SetSize(3);
        for (int v = 0; v < 3; ++v) {
            s.images[v] = solid(2, 2, Color{float(10 * i + v), 0, 0});
        }
    }
    h.MakeCompact(true);
    for (int i = 0; i < 2; ++i) {
        for (int v = 0; v < 3; ++v) {
            const Img& img = h.lightShots[i].images[v];
            ASSERT_NE(img.data, nullptr);
            EXPECT_EQ(img.data[3].r, img.data[0].r); // readable (ASan checks the memory)
        }
    }
    EXPECT_EQ(h.lightShots[1].images[1].data[0].r, 11.0f);
    EXPECT_TRUE(logHas("WARNING8!!! (MakeCompact) Light Shot 1 view 1 is redirected to another "
                       "compact view\n"));
}

TEST_F(Memory, CheckSparksAndSmoothColour) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    LightShot& s = addShot();
    s.images.SetSize(1);
    s.images[0] = solid(16, 16, Color{0.5f, 0.5f, 0.5f});
    h.CalcPlain(false, true);
    EXPECT_EQ(h.CheckSparks(50), 0);
    EXPECT_TRUE(logHas("Spark check: 0 bad images found\n"));
    EXPECT_FALSE(logHas("WARNING6"));
    s.images[0].data[5] = Color{200, 200, 200};
    h.CalcPlain(false, true);
    EXPECT_EQ(h.CheckSparks(50), 1);
    EXPECT_TRUE(logHas("Light 0 has 1 bad images\n"));
    EXPECT_TRUE(logHas("Spark check: 1 bad images found\n"));
    EXPECT_TRUE(logHas("WARNING6!!! The material contains overbright pixels ("));
    EXPECT_TRUE(logHas(" in 0 0)\n"));

    // Two zones: nothing checked.
    h.smoothModel.zones.SetSize(2);
    EXPECT_FALSE(h.CheckSmoothColor());
    EXPECT_FALSE(logHas("Smooth BRDF color consistency check"));
    // One zone whose empty table evaluates black against a bright material.
    h.smoothModel.zones.SetSize(1);
    EXPECT_EQ(h.smoothModel.zones[0].model, 1);
    EXPECT_TRUE(h.CheckSmoothColor());
    EXPECT_TRUE(logHas("Smooth BRDF color consistency check\nmat:"));
    EXPECT_TRUE(logHas("inconsistent color of the material and smooth brdf!\n"));
}

TEST_F(Memory, InitCcnStopsWithoutACurve) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    h.ccs.Add(KovaScan::PointF{0.1f, 1});
    h.InitCCN();
    EXPECT_EQ(h.ccn.cells(), 0);
    h.ccs.Add(KovaScan::PointF{10, 1});
    ASSERT_TRUE(h.heightMap.SetSize(2, 2, true));
    h.InitCCN();
    EXPECT_EQ(h.ccn.cells(), 0);
    h.heightMap.Clear();
    h.ccs.Add(KovaScan::PointF{1, 2});
    h.InitCCN();
    ASSERT_EQ(h.ccn.width, 1024);
    ASSERT_EQ(h.ccn.height, 1024);
    // Sorted by wavelength and logged.
    EXPECT_EQ(h.ccs[0].x, 0.1f);
    EXPECT_EQ(h.ccs[1].x, 1.0f);
    EXPECT_EQ(h.ccs[2].x, 10.0f);
    EXPECT_TRUE(logHas("Init CCN from 3 lines\n"));
    EXPECT_TRUE(logHas("0.100000 1.000000\n1.000000 2.000000\n10.000000 1.000000\n"));
    EXPECT_TRUE(logHas("~Init CCN\n"));
    // Element (0, 0) of the spectrum is 0: the slopes sum to 0.
    double sx = 0, sy = 0, ax = 0;
    for (int64_t i = 0; i < h.ccn.cells(); ++i) {
        sx += h.ccn.data[i].x;
        sy += h.ccn.data[i].y;
        ax += std::fabs(h.ccn.data[i].x);
    }
    EXPECT_GT(ax, 0.0);
    EXPECT_LT(std::fabs(sx), 1e-4 * ax);
    EXPECT_LT(std::fabs(sy), 1e-4 * ax);
}

TEST_F(Memory, InitCcnGivesNoAmplitudeAtTheLastWavelength) {
    setUp({{Vector{0, 0, 1}, 0}}, {Vector{0, 0, 1}});
    // The curve ends at the wavelength of frequency 1/1024 (spectrum element (1, 0)); element
    // (2, 0) lies inside the curve.
    const float last = h.texelSize * 10.0f / (1.0f / 1024.0f);
    h.ccs.Add(KovaScan::PointF{0, 1});
    h.ccs.Add(KovaScan::PointF{last, 1});
    h.InitCCN();
    ASSERT_EQ(h.ccn.cells(), 1024 * 1024);
    // The field is the unscaled inverse transform: F(k) = mean of field x e^(+2 pi i k.x / n).
    std::vector<std::complex<double>> turn(1024);
    for (int m = 0; m < 1024; ++m) {
        turn[size_t(m)] = std::polar(1.0, 2 * M_PI * m / 1024);
    }
    auto coefficient = [&](int kx, int ky) {
        std::complex<double> sum = 0;
        for (int y = 0; y < 1024; ++y) {
            for (int x = 0; x < 1024; ++x) {
                const KovaScan::PointF p = h.ccn.data[y * 1024 + x];
                sum += std::complex<double>(p.x, p.y) * turn[size_t((kx * x + ky * y) & 1023)];
            }
        }
        return std::abs(sum) / (1024.0 * 1024.0);
    };
    const double inside = coefficient(2, 0);
    const float w2 = h.texelSize * 10.0f / (2.0f / 1024.0f);
    EXPECT_NEAR(inside, 0.001 / (1024.0 * w2), 1e-3 * inside);
    EXPECT_LT(coefficient(1, 0), 1e-4 * inside);
    EXPECT_LT(coefficient(0, 1), 1e-4 * inside);
}

TEST_F(Memory, ZoneDivisorsDirectPath) {
    setUp({{Vector{0, 0.6f, 0.8f}, 0}, {Vector{0.6f, 0, 0.8f}, 0}},
          {Vector{0, 0, 1}, Vector{0.6f, 0, 0.8f}});
    for (int i = 0; i < 2; ++i) {
        LightShot& s = addShot();
        s.images.SetSize(2);
        s.averageColors.SetSize(2);
        for (int v = 0; v < 2; ++v) {
            s.images[v] = solid(2, 2, Color{1, 1, 1});
            s.averageColors[v] = Color{float(i + 1), float(v + 1), 0.001f};
        }
    }
    averages({{0.25f, 0.5f, 0.125f}}); // the reference shot
    h.smoothModel.zones.SetSize(1);
    for (int mode : {1, 2, 5}) {
        SCOPED_TRACE(mode);
        h.settings.setI(ScanSettings::zoneMode, mode);
        h.smoothModel.CalcContDivizor(h, true);
        const Img& d = h.smoothModel.zones[0].divisor;
        ASSERT_EQ(d.width, 2);
        ASSERT_EQ(d.height, 2);
        EXPECT_EQ(h.smoothModel.zones[0].holder, &h);
        for (int a = 0; a < 2; ++a) {
            for (int v = 0; v < 2; ++v) {
                const Color want = mode == 2 ? Color{0.5f, 1, 0.25f}
                                             : Color{float(a + 1), float(v + 1),
                                                     0.03f * float(std::max(a, v) + 1)};
                expectColor(d.data[a + 2 * v], want, 1e-6);
            }
        }
    }
    EXPECT_TRUE(logHas("CalcContDivizor, forced:1\n"));
    EXPECT_FALSE(logHas("CalcContDivisor zones"));

    // Not forced: a well-sized divisor stays (its floor too); a mis-sized one is recomputed.
    h.settings.setI(ScanSettings::zoneMode, 1);
    KovaScan::ZONE& z = h.smoothModel.zones[0];
    z.divisor.data[0] = Color{1, 0, 0};
    h.smoothModel.CalcContDivizor(h, false);
    expectColor(z.divisor.data[0], Color{1, 0, 0}, 0);
    ASSERT_TRUE(z.divisor.SetSize(3, 1, true));
    h.smoothModel.CalcContDivizor(h, false);
    ASSERT_EQ(z.divisor.width, 2);
    expectColor(z.divisor.data[0], Color{1, 1, 0.03f}, 1e-6);
}

TEST_F(Memory, ZoneDivisorsMeasuredPath) {
    // Two lights (the second at z = 0.5), one view; a 40 × 30 zone map: zone 1 on 7 texels.
    setUp({{Vector{0, 0, 1}, 0}, {Vector{0.866025f, 0, 0.5f}, 0}}, {Vector{0, 0, 1}});
    for (int i = 0; i < 2; ++i) {
        LightShot& s = addShot();
        s.images.SetSize(1);
        s.images[0] = image(40, 30, [i](int x, int y) {
            return Color{float(x) + 0.5f * float(i), float(y), 1};
        });
    }
    averages({{0.5f, 0.5f, 0.5f}});
    h.smoothModel.zones.SetSize(2);
    ASSERT_TRUE(h.smoothModel.zoneMap.SetSize(40, 30, true));
    const std::vector<std::pair<int, int>> texels = {{3, 2},  {10, 2},  {0, 5}, {39, 5},
                                                     {7, 13}, {20, 22}, {1, 29}};
    for (auto [x, y] : texels) {
        h.smoothModel.zoneMap.data[y * 40 + x] = 1;
    }
    // Mode 0: the direct path, no job.
    h.settings.setI(ScanSettings::zoneMode, 0);
    h.smoothModel.CalcContDivizor(h, true);
    EXPECT_FALSE(logHas("CalcContDivisor zones"));

    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        h.settings.setI(ScanSettings::zoneMode, mode);
        h.smoothModel.CalcContDivizor(h, true);
        const Img& d = h.smoothModel.zones[1].divisor;
        ASSERT_EQ(d.width, 2);
        // Fewer than 1000 texels: every one, the bilinear lookup at the texel's own pixel.
        Color want[2];
        for (int a = 0; a < 2; ++a) {
            const double f = mode == 2 ? 1.0 / h.lights[a].direction.z : 1.0;
            double r = 0, g = 0, b = 0;
            for (auto [x, y] : texels) {
                r += (x + 0.5 * a) * f;
                g += y * f;
                b += f;
            }
            want[a] = Color{float(r / 7), float(g / 7), float(b / 7)};
            if (mode == 1) {
                expectColor(d.data[a], want[a], 1e-4, "per light");
            }
        }
        if (mode == 2) {
            // Mode 2: every cell the mean of the cells.
            const Color mean{(want[0].r + want[1].r) / 2, (want[0].g + want[1].g) / 2,
                             (want[0].b + want[1].b) / 2};
            expectColor(d.data[0], mean, 1e-4, "mean");
            expectColor(d.data[1], mean, 1e-4, "mean");
        }
    }
    EXPECT_TRUE(logHas("CalcContDivisor zones2 mode:1\n"));
    EXPECT_TRUE(logHas("with 7 zmap pixels found\n"));
    // Zone 0 has the other 1193 texels, fewer than 1000 in each of the 8 slices.
    EXPECT_TRUE(logHas("with 1193 zmap pixels found\n"));
}

// Files through the whole loader.

namespace {

using kvscanTesting::Builder;
using kvscanTesting::Calibration;
using kvscanTesting::Rgb;

struct Loaded : ::testing::Test {
    bool load(const Builder& b) {
        const std::string path = (log.folder / "a.kvscan").string();
        EXPECT_TRUE(b.write(path));
        holder = std::make_unique<DataHolder>();
        return holder->Load(path.c_str());
    }
    bool logHas(const std::string& text) const {
        return log.text().find(text) != std::string::npos;
    }
    size_t logAt(const std::string& text) const { return log.text().find(text); }

    scanTesting::LogFile log;
    std::unique_ptr<DataHolder> holder;
};

// n lights: the elevation band e / (256 / n) of every cell names light (band); one view.
Calibration bands(int n) {
    Calibration c;
    c.lightEntries.clear();
    c.lightCells.clear();
    for (int cell = 0; cell < KovaScan::kDirectionCells; ++cell) {
        c.lightCells.push_back(cell);
        c.lightEntries.push_back({65000, uint8_t((cell >> 10) / (256 / n))});
    }
    c.viewEntries.clear();
    c.viewCells.clear();
    for (int cell = 0; cell < KovaScan::kDirectionCells; ++cell) {
        c.viewCells.push_back(cell);
        c.viewEntries.push_back({65000, 0});
    }
    return c;
}

} // namespace

TEST_F(Loaded, InverseTablesOfElevationBands) {
    Builder b;
    b.calibration(bands(4));
    b.shots({{{0.2f, 0.2f, 0.2f}},
             {{0.4f, 0.3f, 0.2f}},
             {{0.1f, 0.5f, 0.1f}},
             {{0.3f, 0.3f, 0.6f}},
             {{0.25f, 0.25f, 0.25f}}},
            2, 2);
    b.endTag();
    ASSERT_TRUE(load(b)) << log.text();
    ASSERT_EQ(holder->lightCount, 4);
    ASSERT_EQ(holder->lightProbabilityBuffer.count, 4 * KovaScan::kDirectionCells);
    for (int j = 0; j < 4; ++j) {
        SCOPED_TRACE(j);
        const KovaScan::iArray<KovaScan::PAIR>& t = holder->lightShots[j].inverseTable;
        ASSERT_EQ(t.count, 65536);
        double sum = 0;
        for (int k = 0; k < t.count; ++k) {
            ASSERT_EQ(t[k].cell, j * 65536 + k);
            const double e = double(t[k].cell >> 10) * M_PI / 512;
            const double w =
                (2 * std::cos(e) * M_PI / 512 - std::sin(e) * std::pow(M_PI / 512, 2) / 2) / 2048;
            sum += 65000 * w;
            if (k > 0) {
                ASSERT_GE(t[k].weight, t[k - 1].weight);
            }
        }
        EXPECT_NEAR(t[t.count - 1].weight, 1.0f, 1e-6);
        EXPECT_NEAR(holder->lightShots[j].inverseNorm, 1 / sum, 1e-5 / sum);
        ASSERT_EQ(holder->lightShots[j].transferColors.count, 4);
    }
    // The probabilities of a cell are its truncated cumulative distribution.
    for (const Vector& d : {Vector{0, 0, 1}, Vector{0.6f, 0, 0.8f}, Vector{0, 0.8f, 0.6f}}) {
        float cdf[300], p[4];
        holder->lightCdf(d, cdf);
        holder->lightProbabilities(d, p);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(p[j], float(uint16_t(cdf[j] * 65534.9f)) * 1.525902e-5f) << j;
        }
    }
    // The loader's lines in their order.
    const size_t plain = logAt("calc plain:"), rotation = logAt("Sample rotation:"),
                 inverse = logAt("build inv:"), fade = logAt("LightFade: "),
                 total = logAt("total load:");
    ASSERT_NE(plain, std::string::npos);
    EXPECT_LT(plain, rotation);
    EXPECT_LT(rotation, inverse);
    EXPECT_LT(inverse, fade);
    EXPECT_LT(fade, total);
    EXPECT_LT(logAt("CalcContDivizor, forced:0"), inverse);
    // The grazing cell (0.999, 0, 0.001) is covered by light 0's band.
    EXPECT_EQ(holder->lightFade, 1u);
    EXPECT_TRUE(logHas("LightFade: 1\n"));
}

TEST_F(Loaded, AbsorptionWarningAndNoSparkCheckUnlessCompact) {
    for (float reference : {0.4f, 0.6f}) {
        SCOPED_TRACE(reference);
        Calibration c;
        Builder b;
        b.calibration(c);
        // Not compact: no spark check.
        b.shots({{{0.3f, 0.3f, 0.3f}}, {{reference, reference, reference}}}, 2, 2);
        b.endTag();
        ASSERT_TRUE(load(b)) << log.text();
        EXPECT_EQ(logHas("WARNING9!!! The material absorption is negative, but no indirect "
                         "multiplier is applied!\n"),
                  2 * reference > 1);
        EXPECT_FALSE(logHas("Spark check:"));
    }
}

TEST_F(Loaded, CompactFileChecksItsSparks) {
    Calibration c;
    c.lightEntries = {{65000, 0}, {65000, 1}};
    Builder b;
    b.calibration(c);
    // Shot 1's single pixel against shot 0's 16 makes the file compact.
    const size_t at = b.begin(6);
    b.u32(3);
    b.shot({{0.3f, 0.3f, 0.3f}}, 4, 4);
    b.shot({{0.2f, 0.2f, 0.2f}}, 1, 1);
    b.shot({{0.25f, 0.25f, 0.25f}}, 4, 4);
    b.end(at);
    b.endTag();
    ASSERT_TRUE(load(b)) << log.text();
    EXPECT_TRUE(holder->compactViews());
    EXPECT_TRUE(logHas("Make Compact\n"));
    EXPECT_TRUE(logHas("Spark check: 0 bad images found\n"));
    EXPECT_FALSE(logHas(" bad images\n"));
    EXPECT_FALSE(logHas("WARNING6!!! The material contains overbright pixels"));
    EXPECT_LT(logAt("calc plain:"), logAt("Spark check:"));
}
