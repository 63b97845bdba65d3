// The scanned material's sample lookups on a 60-light, 9-view scan of 256 × 256 palette images
// at random (u, v, L, V), against the anchor measured here: the lookup of a tabulated isotropic
// measured BRDF in the half-angle / difference-angle layout (90 × 90 × 180 cells: the angle
// conversion and one table read). Goal: the stochastic lookup within 4× of the anchor per call.
#include "materials/scanned/kvscan/lookup.h"
#include "materials/scanned/util/module_log.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using KovaScan::DataHolder;
using KUtils::Vector;

// An image is kSide * kSide = 65,536 palette indices, and scan() fills 60 × 9 = 540 such images.
constexpr int kSide = 256;

// Each cell's two nearest directions, weighted by closeness.
void nearestTable(KovaScan::BlendTable& t, const std::vector<Vector>& dirs) {
    std::vector<KovaScan::WTBL> entries;
    t.cellStart.SetSize(KovaScan::kDirectionCells, nullptr, true);
    for (int c = 0; c < KovaScan::kDirectionCells; ++c) {
        // Entries are packed in cell order, so a cell starts at the number written so far: with
        // two a cell that is 0, 2, 4 and so on.
        t.cellStart[c] = int(entries.size());
        // The low 10 bits of c are the azimuth column, the bits above them the elevation row.
        // 1,024 columns of π/512 make a full turn; a row is taken at its middle, so row 0 lies
        // about 0.18° above the horizon.
        const double e = ((c >> 10) + 0.5) * M_PI / 512, f = (c & 1023) * M_PI / 512;
        const Vector d{float(std::cos(f) * std::cos(e)), float(std::sin(f) * std::cos(e)),
                       float(std::sin(e))};
        // a is the nearest direction so far and b the runner-up. Starting from 0 and 1 means dirs
        // must hold at least two directions.
        int a = 0, b = 1;
        if (dot(dirs[1], d) > dot(dirs[0], d)) {
            std::swap(a, b);
        }
        for (int i = 2; i < int(dirs.size()); ++i) {
            if (dot(dirs[size_t(i)], d) > dot(dirs[size_t(a)], d)) {
                // The old nearest becomes the runner-up before a is overwritten; in the other
                // order both would name the same direction.
                b = a;
                a = i;
            } else if (dot(dirs[size_t(i)], d) > dot(dirs[size_t(b)], d)) {
                b = i;
            }
        }
        // Distance is 1 - cosine, with a small term that keeps the sum off zero when both
        // directions coincide with d. Each weight uses the other's distance, so the nearer one
        // gets more: da = 0.1 and db = 0.3 give wa = 65000 * 0.3 / 0.4 = 48750.
        const double da = 1.0 - dot(dirs[size_t(a)], d) + 1e-6,
                     db = 1.0 - dot(dirs[size_t(b)], d) + 1e-6;
        const uint16_t wa = uint16_t(65000 * db / (da + db));
        entries.push_back({wa, uint8_t(a), 0});
        // The remainder rather than a second rounding, so a cell's two weights add up to exactly
        // 65000.
        entries.push_back({uint16_t(65000 - wa), uint8_t(b), 0});
    }
    t.entries.SetSize(int(entries.size()), nullptr, true);
    std::copy(entries.begin(), entries.end(), t.entries.data);
}

// Built in memory on the first call and shared by both lookup benchmarks, which call it ahead of
// their timed loops.
DataHolder& scan() {
    static std::unique_ptr<DataHolder> holder = [] {
        KovaScan::setLogFilePath(nullptr);
        auto h = std::make_unique<DataHolder>();
        std::vector<Vector> lights, views;
        // Five rings at 10°, 25°, 40°, 55° and 70° from +z with twelve lights each; light ring *
        // 12 + a sits at azimuth a * 30°.
        for (int ring = 0; ring < 5; ++ring) {
            for (int a = 0; a < 12; ++a) {
                const double t = std::cos((10 + 15 * ring) * M_PI / 180), s = std::sqrt(1 - t * t);
                const double p = a * 30 * M_PI / 180;
                lights.push_back({float(std::cos(p) * s), float(std::sin(p) * s), float(t)});
            }
        }
        for (int i = 0; i < 9; ++i) {
            // View 0 looks along +z; s = 0.5 tilts the other eight by 30°, at azimuths 40° to
            // 320°.
            const double p = i * 40 * M_PI / 180, s = i == 0 ? 0 : 0.5;
            views.push_back(
                {float(std::cos(p) * s), float(std::sin(p) * s), float(std::sqrt(1 - s * s))});
        }
        nearestTable(h->lightBlendTable, lights);
        nearestTable(h->viewBlendTable, views);
        h->lightCount = 60;
        // Ten more lights than lightCount: 60 to 69 keep what defaultLight gives them, and only
        // the first 60 get a ring direction.
        h->lights.SetSize(70, nullptr, true);
        for (int i = 0; i < 70; ++i) {
            h->lights[i] = h->defaultLight(i);
            if (i < 60) {
                h->lights[i].direction = lights[size_t(i)];
            }
        }
        h->views.SetSize(9, nullptr, true);
        std::copy(views.begin(), views.end(), h->views.data);
        h->lightShots.SetSize(60, nullptr, true);
        std::mt19937 rng(1);
        for (int l = 0; l < 60; ++l) {
            KovaScan::LightShot& shot = h->lightShots[l];
            shot.images.SetSize(9, nullptr, true);
            for (int v = 0; v < 9; ++v) {
                KovaScan::Img& img = shot.images[v];
                // For a palette image, data holds 256 colours instead of one a pixel, and indices
                // holds a palette entry for each pixel.
                img.data = KUtils::allocOrNull<KUtils::Color>(256);
                img.indices = KUtils::allocOrNull<KovaScan::uchar>(size_t(kSide) * kSide);
                img.width = img.height = kSide;
                for (int i = 0; i < 256; ++i) {
                    img.data[i] = {i / 255.0f * lights[size_t(l)].z, 0.5f, 0.25f};
                }
                for (int i = 0; i < kSide * kSide; ++i) {
                    // The cast keeps the low byte, so an index can't run past the 256 colours.
                    img.indices[i] = KovaScan::uchar(rng());
                }
            }
        }
        return h;
    }();
    return *holder;
}

// One lookup's inputs, drawn ahead of time so that the timed loops pay nothing for random numbers
// or trigonometry.
struct Query {
    float u, v;
    Vector L, V;
    float random;
};

const std::vector<Query>& queries() {
    static const std::vector<Query> q = [] {
        std::vector<Query> out;
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> uni(0, 1);
        auto hemisphere = [&] {
            // A uniform z gives directions uniform over solid angle; the 0.02 offset keeps them
            // just above the horizon.
            const float z = uni(rng) * 0.98f + 0.02f, p = uni(rng) * 6.2831853f;
            const float s = std::sqrt(1 - z * z);
            return Vector{std::cos(p) * s, std::sin(p) * s, z};
        };
        // 4,096 is a power of two, so the benchmarks wrap around the list with & 4095; a new count
        // needs a new mask.
        for (int i = 0; i < 4096; ++i) {
            out.push_back({uni(rng) * 4, uni(rng) * 4, hemisphere(), hemisphere(), uni(rng)});
        }
        return out;
    }();
    return q;
}

void BM_StochasticLookup(benchmark::State& state) {
    const DataHolder& h = scan();
    const std::vector<Query>& q = queries();
    size_t i = 0;
    for (auto _ : state) {
        const Query& a = q[i++ & 4095];
        KUtils::Color c;
        h.sampleStochastic(c, a.u, a.v, a.L, a.V, 0, a.random, nullptr, 1);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_StochasticLookup);

void BM_DeterministicLookup(benchmark::State& state) {
    const DataHolder& h = scan();
    const std::vector<Query>& q = queries();
    size_t i = 0;
    for (auto _ : state) {
        const Query& a = q[i++ & 4095];
        KUtils::Color c;
        h.sampleDeterministic(c, a.u, a.v, a.L, a.V, 0, nullptr, 1);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_DeterministicLookup);

// The anchor: a tabulated isotropic BRDF, 90 half-angle × 90 difference-angle × 180 azimuth
// cells of three doubles, read at the cell of (L, V) after the angle conversion.
void BM_TabulatedBrdfAnchor(benchmark::State& state) {
    static std::vector<double> table = [] {
        std::vector<double> t(size_t(90) * 90 * 180 * 3);
        for (size_t i = 0; i < t.size(); ++i) {
            t[i] = double(i % 977) / 977.0;
        }
        return t;
    }();
    const std::vector<Query>& q = queries();
    size_t i = 0;
    for (auto _ : state) {
        const Query& a = q[i++ & 4095];
        // L and V both have z of at least 0.02, so their sum is never zero and can be normalised.
        Vector H = a.L + a.V;
        H = H * (1.0f / std::sqrt(dot(H, H)));
        // Rounding can push H.z slightly above 1, where acos would return NaN.
        const double thetaH = std::acos(std::min(1.0f, H.z));
        const double phiH = std::atan2(H.y, H.x);
        // The light in the frame of the half vector: rotate by -phiH about z, -thetaH about y.
        const double cp = std::cos(-phiH), sp = std::sin(-phiH);
        const double x1 = a.L.x * cp - a.L.y * sp, y1 = a.L.x * sp + a.L.y * cp, z1 = a.L.z;
        const double ct = std::cos(-thetaH), st = std::sin(-thetaH);
        const double x2 = x1 * ct + z1 * st, z2 = -x1 * st + z1 * ct;
        const double thetaD = std::acos(std::clamp(z2, -1.0, 1.0));
        double phiD = std::atan2(y1, x2);
        // Opposite azimuths share a cell, so a negative angle moves up by half a turn: -π/2
        // becomes π/2.
        if (phiD < 0) {
            phiD += M_PI;
        }
        // The square root gives small half angles finer cells: π/8 lands in cell 45, not 22. The
        // clamp takes in the end of the range, since π/2 itself would give 90.
        const int ih = std::clamp(int(std::sqrt(thetaH / (M_PI / 2)) * 90), 0, 89);
        const int id = std::clamp(int(thetaD / (M_PI / 2) * 90), 0, 89);
        const int ip = std::clamp(int(phiD / M_PI * 180), 0, 179);
        // Azimuth varies fastest, then difference angle. Cells ih = 45, id = 45, ip = 90 give (45
        // * 90 + 45) * 180 + 90 = 737,190; the other two channels lie one and two whole blocks of
        // 1,458,000 doubles further on.
        const size_t cell = (size_t(ih) * 90 + size_t(id)) * 180 + size_t(ip);
        KUtils::Color c{float(table[cell]), float(table[cell + 90 * 90 * 180]),
                        float(table[cell + 2 * 90 * 90 * 180])};
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_TabulatedBrdfAnchor);

} // namespace
