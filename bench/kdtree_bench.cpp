// TrnKDTree beside Embree 3's BVH: builds over 1,000,000 random boxes (edges 0.001-0.01 in the
// unit cube) and over the 1,000,000 triangle boxes of a 1000 x 500 height field, serial and
// parallel beside rtcCommitScene of user geometry with the same boxes; 1,000,000 closest-hit
// rays with the same slab test in both, on one thread and on all threads; and brute force over
// 100,000 boxes x 1,000 rays as the floor. Counters: ns per ray and build ratios against
// Embree. Goals: build within 1.5x of Embree's, rays within 3x, and 50x faster than brute force
// at 100,000 boxes.
#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "fluid/util/kdtree_primitives.h"
#include "fluid/util/trn_kdtree.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <benchmark/benchmark.h>
#include <embree3/rtcore.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using TRNUtils::TrnKDTree;

constexpr int kPrimitives = 1000000;
constexpr int kRays = 1000000;

std::vector<KUtils::Box> randomBoxes(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), e(0.001f, 0.01f);
    std::vector<KUtils::Box> out(static_cast<size_t>(n));
    for (KUtils::Box& b : out) {
        // The low corner lies in the unit cube and the edges are added to it, so a box can stick
        // out slightly: a low x of 0.995 with an edge of 0.01 ends at 1.005.
        const KUtils::Vector lo(u(rng), u(rng), u(rng));
        const KUtils::Vector hi = lo + KUtils::Vector(e(rng), e(rng), e(rng));
        b = KUtils::Box{{lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}};
    }
    return out;
}

// The boxes of the two triangles of every cell of a 1000 x 500 height field.
std::vector<KUtils::Box> heightFieldBoxes() {
    constexpr int W = 1000, H = 500;
    auto height = [](int x, int y) {
        return 0.05f * std::sin(x * 0.013f) * std::cos(y * 0.021f) +
               0.02f * std::sin(x * 0.1f + y * 0.07f);
    };
    std::vector<KUtils::Box> out;
    out.reserve(size_t(W) * H * 2);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float x0 = x / float(W), x1 = (x + 1) / float(W);
            // y is divided by W as well, which keeps the cells square at 0.001 a side, so the
            // field ends at y = 0.5.
            const float y0 = y / float(W), y1 = (y + 1) / float(W);
            const float h00 = height(x, y), h10 = height(x + 1, y), h01 = height(x, y + 1),
                        h11 = height(x + 1, y + 1);
            // The diagonal runs from corner 10 to corner 01. Each of the two triangles touches all
            // four sides of its cell, so both boxes share the cell's x and y extent and differ
            // only in the z range of their three corners.
            out.push_back({{x0, y0, std::fmin(h00, std::fmin(h10, h01))},
                           {x1, y1, std::fmax(h00, std::fmax(h10, h01))}});
            out.push_back({{x0, y0, std::fmin(h10, std::fmin(h11, h01))},
                           {x1, y1, std::fmax(h10, std::fmax(h11, h01))}});
        }
    }
    return out;
}

std::vector<TrnKDTree::Ray> randomRays(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f);
    std::vector<TrnKDTree::Ray> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
        KUtils::Vector d(s(rng), s(rng), s(rng));
        const float l = std::sqrt(KUtils::dot(d, d));
        // Unit length makes ray parameters distances. A draw too close to the origin has no
        // reliable direction, so at a length of 0.001 or less +z is used instead and the division
        // is avoided.
        d = l > 1e-3f ? d * (1.0f / l) : KUtils::Vector(0, 0, 1);
        out.push_back(TRNUtils::makeKDRay({u(rng), u(rng), u(rng)}, d));
    }
    return out;
}

class BoxTree : public TrnKDTree {
public:
    // Borrowed, not owned: the vector has to be set before build and outlive the tree. The ray
    // benchmarks also read null as not built yet.
    const std::vector<KUtils::Box>* boxes = nullptr;
    void getBox(int i, KUtils::Box& b) override { b = (*boxes)[size_t(i)]; }
    int intersectPrimitive(int i, Ray& ray, uint32_t) override {
        // Only min is passed, so the test relies on max following it directly in Box. A hit
        // shortens ray.tmax, which is how the nearest distance reaches the caller.
        return TRNUtils::rayBoxHit((*boxes)[size_t(i)].min, ray);
    }
};

// Embree user geometry over the same boxes, intersected with the same slab test.
struct EmbreeScene {
    // "threads=1" gives Embree's build one thread, beside the tree's serial build.
    explicit EmbreeScene(const char* config = nullptr) : device(rtcNewDevice(config)) {}
    RTCDevice device;
    RTCScene scene = nullptr;
    const std::vector<KUtils::Box>* boxes = nullptr;

    // Embree takes plain function pointers, so the callbacks are static and get their object back
    // from the user pointer set in build; primID is the index into boxes.
    static void bounds(const RTCBoundsFunctionArguments* args) {
        const auto* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
        const KUtils::Box& b = (*self->boxes)[args->primID];
        args->bounds_o->lower_x = b.min[0], args->bounds_o->lower_y = b.min[1];
        args->bounds_o->lower_z = b.min[2], args->bounds_o->upper_x = b.max[0];
        args->bounds_o->upper_y = b.max[1], args->bounds_o->upper_z = b.max[2];
    }
    static void intersect(const RTCIntersectFunctionNArguments* args) {
        const auto* self = static_cast<const EmbreeScene*>(args->geometryUserPtr);
        if (!args->valid[0]) {
            return;
        }
        // The cast holds only for a packet of one ray, which is what trace's rtcIntersect1
        // produces; a wider query would lay the fields out differently. valid[0] is that single
        // ray's mask.
        RTCRayHit* rh = reinterpret_cast<RTCRayHit*>(args->rayhit);
        RTCRay& r = rh->ray;
        // Rebuilt for each candidate box from Embree's current tnear and tfar, so that a box
        // beyond the nearest hit so far is rejected. The conversion is part of the measured cost.
        TrnKDTree::Ray ray = TRNUtils::makeKDRay({r.org_x, r.org_y, r.org_z},
                                                 {r.dir_x, r.dir_y, r.dir_z}, r.tnear, r.tfar);
        if (TRNUtils::rayBoxHit((*self->boxes)[args->primID].min, ray)) {
            r.tfar = ray.tmax;
            rh->hit.primID = args->primID;
            rh->hit.geomID = args->geomID;
        }
    }

    void build(const std::vector<KUtils::Box>& b) {
        boxes = &b;
        // A benchmark loop calls build repeatedly, so from the second call on the previous scene
        // is dropped here, inside the timed region.
        if (scene) {
            rtcReleaseScene(scene);
        }
        scene = rtcNewScene(device);
        RTCGeometry g = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_USER);
        rtcSetGeometryUserPrimitiveCount(g, unsigned(b.size()));
        rtcSetGeometryUserData(g, this);
        rtcSetGeometryBoundsFunction(g, &EmbreeScene::bounds, this);
        rtcSetGeometryIntersectFunction(g, &EmbreeScene::intersect);
        rtcCommitGeometry(g);
        rtcAttachGeometry(scene, g);
        // Attaching gave the scene its own reference, so the local one can go. The BVH itself is
        // built by the scene commit that follows, and only then can the scene be traced.
        rtcReleaseGeometry(g);
        rtcCommitScene(scene);
    }
    float trace(const TrnKDTree::Ray& q) const {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh{};
        rh.ray.org_x = q.origin[0], rh.ray.org_y = q.origin[1], rh.ray.org_z = q.origin[2];
        rh.ray.dir_x = q.dir[0], rh.ray.dir_y = q.dir[1], rh.ray.dir_z = q.dir[2];
        rh.ray.tnear = q.tmin;
        rh.ray.tfar = q.tmax;
        rh.ray.mask = 0xFFFFFFFFu;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &rh);
        // After a miss this is still q.tmax, the same convention as the tree's ray.tmax, so
        // traceRays can count hits for both in one way.
        return rh.ray.tfar;
    }
    ~EmbreeScene() {
        if (scene) {
            rtcReleaseScene(scene);
        }
        rtcReleaseDevice(device);
    }
};

const std::vector<KUtils::Box>& scene(int which) {
    // Both lists are made on the first call, whichever one is asked for, and stay at fixed
    // addresses until exit, which the borrowed pointers in BoxTree and EmbreeScene need.
    static const std::vector<KUtils::Box> random = randomBoxes(kPrimitives, 1);
    static const std::vector<KUtils::Box> field = heightFieldBoxes();
    return which == 0 ? random : field;
}

const std::vector<TrnKDTree::Ray>& rays() {
    static const std::vector<TrnKDTree::Ray> r = randomRays(kRays, 2);
    return r;
}

struct GlobalPool {
    // Constructed before the constructor body hands out its address, and still alive during the
    // release call in the destructor body.
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    GlobalPool() { TRNUtils::setGlobalThreadManager(&manager); }
    ~GlobalPool() { TRNUtils::releaseGlobalThreadManager(); }
};

GlobalPool& pool() {
    static GlobalPool p;
    return p;
}

void KDTreeBuild(benchmark::State& state) {
    const bool parallel = state.range(1) != 0;
    pool();
    BoxTree tree;
    tree.boxes = &scene(int(state.range(0)));
    for (auto _ : state) {
        tree.build(int(tree.boxes->size()), false, parallel, false);
    }
    state.SetLabel(state.range(0) == 0 ? "random boxes" : "height field");
}

// range(1) as KDTreeBuild's: 0 one thread, 1 as many threads as the tree's parallel build is
// given (its default thread count), so that both sides build on the same number.
void EmbreeBuild(benchmark::State& state) {
    const std::string threads = "threads=" + std::to_string(KUtils::getDefaultThreadCount());
    EmbreeScene e(state.range(1) == 0 ? "threads=1" : threads.c_str());
    for (auto _ : state) {
        e.build(scene(int(state.range(0))));
    }
    state.SetLabel(state.range(0) == 0 ? "random boxes" : "height field");
}

// Rays over the random boxes, on one thread or split over all hardware threads.
template <class Trace>
void traceRays(benchmark::State& state, Trace trace) {
    const int threads = state.range(0) ? int(std::thread::hardware_concurrency()) : 1;
    for (auto _ : state) {
        std::atomic<int64_t> hits{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                int64_t h = 0;
                // Each worker strides through the rays: with 4 threads, worker 1 takes rays 1, 5,
                // 9 and so on, so every ray is traced exactly once per iteration without a shared
                // queue. Starting and joining the threads counts towards the time.
                for (size_t i = size_t(t); i < rays().size(); i += size_t(threads)) {
                    h += trace(rays()[i]) < 1e18f;
                }
                hits += h;
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        benchmark::DoNotOptimize(hits.load());
    }
    // A rate inverted is seconds per ray: 1,000,000 rays in 0.2 s give 2e-7, printed as 200n.
    state.counters["ns_per_ray"] =
        benchmark::Counter(double(state.iterations()) * double(kRays),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void KDTreeRays(benchmark::State& state) {
    // The library may call this function several times while it settles the iteration count, and
    // again for the second argument; the static keeps the tree, so the untimed serial build
    // happens once.
    static BoxTree tree;
    if (!tree.boxes) {
        tree.boxes = &scene(0);
        tree.build(kPrimitives, false, false, false);
    }
    traceRays(state, [](const TrnKDTree::Ray& r) {
        // intersect shortens the ray it is given, so it works on a copy and the shared list stays
        // intact for later iterations and other threads.
        TrnKDTree::Ray ray = r;
        tree.intersect(ray, nullptr, 0, nullptr);
        return ray.tmax;
    });
}

void EmbreeRays(benchmark::State& state) {
    static EmbreeScene e;
    if (!e.scene) {
        e.build(scene(0));
    }
    traceRays(state, [](const TrnKDTree::Ray& r) { return e.trace(r); });
}

// 100,000 boxes x 1,000 rays: the tree against the loop over every box.
const std::vector<KUtils::Box>& smallScene() {
    static const std::vector<KUtils::Box> b = randomBoxes(100000, 3);
    return b;
}

void BruteForce100k(benchmark::State& state) {
    const auto& boxes = smallScene();
    for (auto _ : state) {
        float sum = 0;
        for (int r = 0; r < 1000; ++r) {
            TrnKDTree::Ray ray = rays()[size_t(r)];
            for (const KUtils::Box& b : boxes) {
                // The return value isn't needed: a hit pulls ray.tmax in, so after all 100,000
                // boxes it holds the nearest distance.
                TRNUtils::rayBoxHit(b.min, ray);
            }
            sum += ray.tmax;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_ray"] =
        benchmark::Counter(double(state.iterations()) * 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void KDTree100k(benchmark::State& state) {
    static BoxTree tree;
    if (!tree.boxes) {
        tree.boxes = &smallScene();
        // The count must equal the size of smallScene's list, since getBox indexes it unchecked.
        tree.build(100000, false, false, false);
    }
    for (auto _ : state) {
        float sum = 0;
        for (int r = 0; r < 1000; ++r) {
            // The same first 1,000 rays as in BruteForce100k, so the two times divide directly
            // into the speedup.
            TrnKDTree::Ray ray = rays()[size_t(r)];
            tree.intersect(ray, nullptr, 0, nullptr);
            sum += ray.tmax;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns_per_ray"] =
        benchmark::Counter(double(state.iterations()) * 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

} // namespace

// Four runs, each scene serial and parallel. Wall time is needed because work on other threads
// doesn't show in the calling thread's CPU time; the two single-threaded benchmarks at the end do
// without it.
BENCHMARK(KDTreeBuild)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EmbreeBuild)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KDTreeRays)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EmbreeRays)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BruteForce100k)->Unit(benchmark::kMillisecond);
BENCHMARK(KDTree100k)->Unit(benchmark::kMillisecond);
