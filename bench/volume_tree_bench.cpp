// The volume tree over random boxes: builds of 10^2, 10^4 and 10^6 boxes with each builder,
// closest-hit and any-hit queries at 1 and 8 threads and collection, beside Embree 3's BVH over
// the same boxes as user geometry with the same slab intersection, in the same program.
#include "fluid/volume/quasi_nd_tree.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using KUtils::RaycastQuery;
using KUtils::StaticBox;
using KUtils::Vector;
using TRNUtils::QuasiNDTree::Tree;

// Compares building and querying a Tree with Embree over identical boxes. boxes() and rays()
// generate repeatable input, and slabHit() decides hits on both sides, through Box::intersect for
// the tree and through static callbacks for Embree, so the primitive test is the same arithmetic.
// The build benchmarks construct everything anew in each iteration, while queries() builds both
// structures once and then deals the rays to threads according to a kind: 0 closest, 1 any hit, 2
// collect.
constexpr int kRays = 1000000;

// Narrows [lo, hi] by the three slabs and returns the entry distance in t, which is lo when the
// origin is already inside. Touching counts as a hit, and t is written even on a miss.
bool slabHit(const StaticBox& b, const Vector& o, const Vector& inv, float lo, float hi, float& t) {
    float tn = lo, tf = hi;
    for (int k = 0; k < 3; ++k) {
        float t0 = (b.min[k] - o[k]) * inv[k], t1 = (b.max[k] - o[k]) * inv[k];
        // A negative direction reverses the planes: from 1 with inv -1, a slab of 0.2 to 0.4 gives
        // 0.8 and 0.6, swapped to 0.6 and 0.8.
        if (t0 > t1) {
            std::swap(t0, t1);
        }
        tn = std::max(tn, t0);
        tf = std::min(tf, t1);
    }
    t = tn;
    return tn <= tf;
}

class Box : public KUtils::StaticPrimitive {
public:
    explicit Box(StaticBox b) : box(b) {}
    int intersect(RaycastQuery& q) override {
        float t = 0.0f;
        // Capping the range at hitDistance rejects boxes that start beyond the closest hit so far.
        if (!slabHit(box, q.origin, q.invDirection, q.tMin, std::min(q.tMax, q.hitDistance), t)) {
            return 0;
        }
        // Collecting counts the box but reports no hit and leaves hitDistance alone, so the boxes
        // behind it are not cut off.
        if (q.collector) {
            ++q.collector->count;
            return 0;
        }
        q.hitDistance = t;
        q.hitPrimitive = this;
        return 1;
    }
    StaticBox computeBounds() override { return box; }
    StaticBox box;
};

std::vector<std::unique_ptr<Box>> boxes(int n) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), e(0.001f, 0.01f);
    // Edges grow as the count falls, keeping the summed box volume about the same: a million boxes
    // have edges of 0.001 to 0.01, while 100 have scale 0.046 and edges of about 0.02 to 0.2.
    const float scale = std::cbrt(float(n) / 1e6f);
    std::vector<std::unique_ptr<Box>> out;
    for (int i = 0; i < n; ++i) {
        const Vector lo(u(rng), u(rng), u(rng));
        out.push_back(std::make_unique<Box>(
            StaticBox(lo, lo + Vector(e(rng), e(rng), e(rng)) * (1.0f / scale))));
    }
    return out;
}

struct Ray {
    Vector o, d;
};

const std::vector<Ray>& rays() {
    static const std::vector<Ray> r = [] {
        std::mt19937 rng(2);
        std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f);
        std::vector<Ray> out;
        for (int i = 0; i < kRays; ++i) {
            Vector d(s(rng), s(rng), s(rng));
            // The floor of 1e-3 avoids dividing by zero for a near-zero draw; such a direction
            // stays shorter than unit length.
            d = d * (1.0f / std::max(1e-3f, std::sqrt(KUtils::dot(d, d))));
            out.push_back({Vector(u(rng), u(rng), u(rng)), d});
        }
        return out;
    }();
    return r;
}

// Indexed by the second benchmark argument, so the order and number must match the {0, 1, 2} list
// in ArgsProduct.
const char* const kBuilders[] = {"sah", "morton", "even"};

void BM_TreeBuild(benchmark::State& state) {
    setenv("KOVA_DOZ_BUILDER", kBuilders[state.range(1)], 1);
    const auto b = boxes(int(state.range(0)));
    for (auto _ : state) {
        // The tree lives inside the loop, so its destruction is timed along with filling and
        // building.
        Tree t;
        t.reset(1, nullptr, nullptr);
        for (const auto& p : b) {
            t.addPrimitive(0, p.get(), nullptr, 0);
        }
        t.build(nullptr, true);
        benchmark::DoNotOptimize(t.root);
    }
    state.SetLabel(kBuilders[state.range(1)]);
}
BENCHMARK(BM_TreeBuild)
    ->ArgsProduct({{100, 10000, 1000000}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// Embree keeps this object's address as user data, and b refers to the caller's vector, so neither
// may move or go away while the scene is in use.
struct EmbreeBoxes {
    RTCDevice device = rtcNewDevice(nullptr);
    RTCScene scene = nullptr;
    const std::vector<std::unique_ptr<Box>>* b = nullptr;
    static void bounds(const RTCBoundsFunctionArguments* a) {
        const auto* self = static_cast<const EmbreeBoxes*>(a->geometryUserPtr);
        const StaticBox& x = (*self->b)[a->primID]->box;
        a->bounds_o->lower_x = x.min[0], a->bounds_o->lower_y = x.min[1];
        a->bounds_o->lower_z = x.min[2], a->bounds_o->upper_x = x.max[0];
        a->bounds_o->upper_y = x.max[1], a->bounds_o->upper_z = x.max[2];
    }
    static void intersect(const RTCIntersectFunctionNArguments* a) {
        // Only element 0 is handled, and the casts below assume a packet of one. That holds
        // because queries() calls only the single-ray functions rtcIntersect1 and rtcOccluded1.
        if (!a->valid[0]) {
            return;
        }
        const auto* self = static_cast<const EmbreeBoxes*>(a->geometryUserPtr);
        RTCRayHit* rh = reinterpret_cast<RTCRayHit*>(a->rayhit);
        const Vector o(rh->ray.org_x, rh->ray.org_y, rh->ray.org_z);
        const Vector inv(1.0f / rh->ray.dir_x, 1.0f / rh->ray.dir_y, 1.0f / rh->ray.dir_z);
        float t = 0.0f;
        if (slabHit((*self->b)[a->primID]->box, o, inv, rh->ray.tnear, rh->ray.tfar, t)) {
            // Shortening tfar makes Embree discard anything farther. Only the ids are filled in,
            // since queries() looks at geomID alone.
            rh->ray.tfar = t;
            rh->hit.primID = a->primID;
            rh->hit.geomID = a->geomID;
        }
    }
    static void occluded(const RTCOccludedFunctionNArguments* a) {
        if (!a->valid[0]) {
            return;
        }
        const auto* self = static_cast<const EmbreeBoxes*>(a->geometryUserPtr);
        RTCRay* r = reinterpret_cast<RTCRay*>(a->ray);
        const Vector o(r->org_x, r->org_y, r->org_z);
        const Vector inv(1.0f / r->dir_x, 1.0f / r->dir_y, 1.0f / r->dir_z);
        float t = 0.0f;
        if (slabHit((*self->b)[a->primID]->box, o, inv, r->tnear, r->tfar, t)) {
            // Negative infinity is Embree's mark for an occluded ray; queries() tests for it with
            // tfar < 0.
            r->tfar = -INFINITY;
        }
    }
    void build(const std::vector<std::unique_ptr<Box>>& boxes) {
        b = &boxes;
        scene = rtcNewScene(device);
        rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_MEDIUM);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(g, unsigned(boxes.size()));
        rtcSetGeometryUserData(g, this);
        rtcSetGeometryBoundsFunction(g, &EmbreeBoxes::bounds, this);
        rtcSetGeometryIntersectFunction(g, &EmbreeBoxes::intersect);
        rtcSetGeometryOccludedFunction(g, &EmbreeBoxes::occluded);
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        // The attached scene holds its own reference, so the local one can go. Committing the
        // scene afterwards is what builds the BVH.
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
    }
    ~EmbreeBoxes() {
        // The scene stays null if build() was never called.
        if (scene) {
            rtcReleaseScene(scene);
        }
        rtcReleaseDevice(device);
    }
};

void BM_EmbreeBuild(benchmark::State& state) {
    const auto b = boxes(int(state.range(0)));
    for (auto _ : state) {
        // Each iteration also creates and releases the Embree device, so that cost is part of the
        // time.
        EmbreeBoxes e;
        e.build(b);
        benchmark::DoNotOptimize(e.scene);
    }
}
BENCHMARK(BM_EmbreeBuild)->Arg(100)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// Queries of each kind over 10^6 boxes, the rays dealt to the threads.
void queries(benchmark::State& state, int kind, bool embree) {
    static const auto b = boxes(1000000);
    // Built on the first call, before the timed loop, and never deleted, so later benchmarks reuse
    // it. The 8 matches the largest thread argument registered below.
    static Tree* tree = [] {
        auto* t = new Tree;
        t->reset(8, nullptr, nullptr);
        for (const auto& p : b) {
            t->addPrimitive(0, p.get(), nullptr, 0);
        }
        t->build(nullptr, true);
        return t;
    }();
    static EmbreeBoxes* e = [] {
        auto* x = new EmbreeBoxes;
        x->build(b);
        return x;
    }();
    const int threads = int(state.range(0));
    const std::vector<Ray>& r = rays();
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int k = 0; k < threads; ++k) {
            // k is captured by value because the loop changes it while earlier threads are still
            // running.
            pool.emplace_back([&, k] {
                int64_t hits = 0;
                // Rays are interleaved: with 8 threads, thread 3 takes rays 3, 11, 19 and so on,
                // 125,000 in all.
                for (size_t i = size_t(k); i < r.size(); i += size_t(threads)) {
                    if (embree) {
                        RTCIntersectContext c;
                        rtcInitIntersectContext(&c);
                        RTCRayHit rh{};
                        rh.ray.org_x = r[i].o.x, rh.ray.org_y = r[i].o.y, rh.ray.org_z = r[i].o.z;
                        rh.ray.dir_x = r[i].d.x, rh.ray.dir_y = r[i].d.y, rh.ray.dir_z = r[i].d.z;
                        // A reach of 2 exceeds the unit cube's diagonal of about 1.73, so a
                        // unit-length ray can cross the whole set. The tree query uses the same
                        // range.
                        rh.ray.tfar = 2.0f;
                        rh.ray.mask = ~0u;
                        // Must be set before the query, since zero initialisation leaves a valid
                        // id and a miss would count as a hit.
                        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                        if (kind == 1) {
                            rtcOccluded1(e->scene, &c, &rh.ray);
                            hits += rh.ray.tfar < 0;
                        } else {
                            rtcIntersect1(e->scene, &c, &rh);
                            hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
                        }
                        continue;
                    }
                    RaycastQuery q;
                    q.setRay(r[i].o, r[i].d, 0.0f, 2.0f);
                    q.threadIndex = uint32_t(k);
                    KUtils::IntersectCollector c;
                    if (kind == 1) {
                        q.queryFlags = KUtils::kQueryAnyHit;
                    } else if (kind == 2) {
                        q.collector = &c;
                    }
                    // In a collecting query Box::intersect returns 0, so the boxes found arrive
                    // through c.count.
                    hits += tree->runQuery(q) + c.count;
                }
                benchmark::DoNotOptimize(hits);
            });
        }
        for (auto& t : pool) {
            t.join();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRays);
}

void BM_TreeClosest(benchmark::State& s) {
    queries(s, 0, false);
}
void BM_EmbreeClosest(benchmark::State& s) {
    queries(s, 0, true);
}
void BM_TreeAnyHit(benchmark::State& s) {
    queries(s, 1, false);
}
void BM_EmbreeAnyHit(benchmark::State& s) {
    queries(s, 1, true);
}
void BM_TreeCollect(benchmark::State& s) {
    queries(s, 2, false);
}
// Wall time is used because the work runs in spawned threads, and the main thread's CPU time would
// show little beyond starting and joining them.
BENCHMARK(BM_TreeClosest)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbreeClosest)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeAnyHit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbreeAnyHit)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeCollect)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
