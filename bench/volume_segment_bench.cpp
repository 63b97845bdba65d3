// Segment shading over 1, 10, 100 and 1,000 overlapping smoke volumes along random segments,
// beside the floor of the same samples: every volume marched on its own with the ray march and
// the hit lists merged by distance and composited, written here. Above 10 volumes the instance
// tree finds the volumes.
#include "bench/volume_bench_grid.h"
#include "fluid/volume/illuminator.h"
#include "fluid/volume/segment_shading.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

using namespace TrnVolume;
using namespace volumeBench;

namespace {

// Times two ways of shading the same 10,000 segments through the same overlapping volumes.
// volumes() hands both benchmarks one cached scene per volume count, so shaders, flags and
// positions are shared, and the fixed seeds make runs repeatable. One benchmark gives the tree and
// the list to shadeSegment; the other clips the segment to each box, marches the part inside, then
// sorts and composites the hits. Items are segments, whatever the number of volumes.
constexpr int kSegments = 10000;

// The tree and list hold raw pointers to shaders owned by the shaders vector, and every shader is
// bound to the one frame. Members are destroyed in reverse order, so frame stays first and tree
// last.
struct Volumes {
    std::unique_ptr<TorvaneFrameData> frame;
    std::vector<std::unique_ptr<VolumeShader>> shaders;
    std::vector<const VolumeShader*> list;
    std::vector<Vector> corners;
    VolumeInstancesTree tree;

    explicit Volumes(int count) {
        frame = makeDenseFrame(16, 16, 16, {{2, [](int, int, int) { return 0.02f; }}});
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0.0f, 24.0f);
        tree.rebuild(1, true);
        for (int i = 0; i < count; ++i) {
            auto s = std::make_unique<VolumeShader>();
            setGrid(*s, 16, 16, 16);
            bindChannel(*s, kSlotTransparency, *frame, 2);
            s->flags &= ~(kVolFlagJitter | kVolFlagLightCache);
            s->flags |= kVolFlagDiffuse | kVolFlagVolumetric;
            s->params.stopTransp = 1e-6f;
            // Corners start in [0, 24) and boxes are 16 wide, so volumes stay within 0 to 40 and
            // overlap more as count grows. The transform subtracts the corner, taking that world
            // point to the grid's origin.
            const Vector at(u(rng), u(rng), u(rng));
            GridTM w2g;
            w2g.t = at * -1.0f;
            s->setTransforms(w2g, w2g, GridTM::identity());
            tree.addVolume(s.get(), KUtils::StaticBox(at, at + Vector(16, 16, 16)));
            list.push_back(s.get());
            corners.push_back(at);
            shaders.push_back(std::move(s));
        }
    }
};

struct Segment {
    Vector p0, p1;
};

const std::vector<Segment>& segments() {
    static const std::vector<Segment> s = [] {
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> u(-2.0f, 42.0f);
        std::vector<Segment> out;
        for (int i = 0; i < kSegments; ++i) {
            // The z range runs past both sides of the volumes, so a segment can miss a box only
            // sideways.
            out.push_back({{u(rng), u(rng), -2.0f}, {u(rng), u(rng), 44.0f}});
        }
        return out;
    }();
    return s;
}

// Looked up by count, so repeated runs do not rebuild the scene. The unique_ptr keeps returned
// references valid when made grows.
Volumes& volumes(int count) {
    static std::vector<std::unique_ptr<Volumes>> made;
    for (auto& v : made) {
        if (int(v->list.size()) == count) {
            return *v;
        }
    }
    made.push_back(std::make_unique<Volumes>(count));
    return *made.back();
}

void BM_ShadeSegment(benchmark::State& state) {
    Volumes& v = volumes(int(state.range(0)));
    VolumeShader::Illuminator il;
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Segment& s : segments()) {
            float colour[3] = {0, 0, 0}, alpha[3];
            VolumeInstancesTree::shadeSegment(&v.tree, s.p0, s.p1, colour, alpha, &il, 0.0f,
                                              v.list.data(), int(v.list.size()), false, 1.0f, 0);
            sum += alpha[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSegments);
}
BENCHMARK(BM_ShadeSegment)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The floor: each volume's hits on their own, merged by distance, composited.
void BM_MarchEachAndMerge(benchmark::State& state) {
    Volumes& v = volumes(int(state.range(0)));
    VolumeShader::Illuminator il;
    struct Hit {
        float t;
        float opacity;
        float emission;
    };
    std::vector<Hit> hits;
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Segment& s : segments()) {
            hits.clear();
            const Vector d = s.p1 - s.p0;
            const float L = length(d);
            // L is at least 46, the z span, so it is never zero. With u of unit length, t is a
            // world distance.
            const Vector u = d * (1.0f / L);
            for (size_t k = 0; k < v.list.size(); ++k) {
                const VolumeShader& sh = *v.list[k];
                // Shifting the origin by the corner reaches grid space without changing lengths,
                // so t values from different volumes can be merged directly.
                GridRay r = GridRay::make(s.p0 - v.corners[k], u, 0.0f, L);
                float t0 = 0.0f, t1 = L;
                for (int a = 0; a < 3; ++a) {
                    // With a corner at z = 10, the origin's z is -12; for a direction of 1 along
                    // z, the slab runs from t = 12 to 28.
                    float lo = (0.0f - r.origin[a]) * r.invDir[a],
                          hi = (16.0f - r.origin[a]) * r.invDir[a];
                    if (lo > hi) {
                        std::swap(lo, hi);
                    }
                    t0 = std::max(t0, lo);
                    t1 = std::min(t1, hi);
                }
                // Catches misses, where t1 is below t0, as well as grazing contacts.
                if (t1 - t0 < 1e-6f) {
                    continue;
                }
                r.tmin = t0;
                r.tmax = t1;
                MarchState st;
                initMarchState(st, r, &sh, true);
                st.flags = kMarchShading;
                // st carries the position from one hit to the next; first is true for the opening
                // call alone.
                for (bool first = true; sh.marchRay(st, &il, 0.0f, first, nullptr); first = false) {
                    hits.push_back({st.ray.tmin, st.opacity[0], st.emission[0]});
                }
            }
            // Hits arrive volume by volume, and compositing needs them front to back.
            std::sort(hits.begin(), hits.end(),
                      [](const Hit& a, const Hit& b) { return a.t < b.t; });
            float T = 1.0f, c = 0.0f;
            for (const Hit& h : hits) {
                // Emission is weighted by the transmittance in front of it, not by its own
                // opacity: two hits of emission 1 and opacity 0.5 give c = 1.5 and T = 0.25.
                c += h.emission * T;
                T *= 1.0f - h.opacity;
            }
            sum += c + T;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSegments);
}
BENCHMARK(BM_MarchEachAndMerge)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond);

} // namespace
