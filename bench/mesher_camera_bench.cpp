// The mesher cameras' per-point and per-pixel queries: MesherCameraDefault and the override on
// the sphere model, beside the same pinhole projection written plainly (a 3x3 matrix product
// and a divide), the floor. Each reports the allocations it made (expected 0).
#include "fluid/mesher/camera/mesher_camera.h"
#include "platform/kova/valloc_testing.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

using KUtils::Vector;

constexpr int kSide = 100; // 10^6 grid points: 100^3; 10^6 pixels: 1000 x 1000

MesherCameraDesc benchDesc() {
    MesherCameraDesc d;
    d.width = 1000;
    d.height = 1000;
    d.setTransform(KUtils::RowMatrix34::identity());
    // right is the cross product with +z, so it is horizontal, and forward must not be parallel to
    // z. Forward and right are perpendicular unit vectors, so right × forward is a unit up vector
    // as it stands.
    const Vector fwd = KUtils::normaliseOrKeep(Vector(1, 1, -0.3f));
    const Vector right = KUtils::normaliseOrKeep(KUtils::cross(fwd, {0, 0, 1}));
    // From this position all points of the 0 to 99 grid are in front of the camera: the nearest in
    // depth, (0, 0, 99), is still about 19.6 units away. The projections never divide by a depth
    // near zero.
    d.setFrame({-20, -20, 60}, fwd, KUtils::cross(right, fwd), right,
               KUtils::RowMatrix34::identity());
    d.setFov(1.0f);
    return d;
}

// The allocation total only grows, so the caller reads it before its loop and the difference is
// what was made since. It covers all iterations, not one.
void reportAllocations(benchmark::State& state, int64_t before) {
    state.counters["allocations"] =
        double(KUtils::vallocTesting::figures().totalAllocations - before);
}

// Both cameras go through this one loop by way of the base class, so their times differ only by
// what project costs.
void projectGrid(benchmark::State& state, const MesherCamera& cam) {
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        float sum = 0;
        for (int z = 0; z < kSide; ++z) {
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x) {
                    const Vector s = cam.project({float(x), float(y), float(z)});
                    // Both coordinates feed the sum handed to DoNotOptimize, which keeps the
                    // compiler from dropping the calls.
                    sum += s.x + s.y;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * kSide * kSide * kSide);
}

void planeHits(benchmark::State& state, const MesherCamera& cam) {
    const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
    for (auto _ : state) {
        int hits = 0;
        Vector out;
        // The loop bounds match the 1000 × 1000 image of benchDesc and have to change with it.
        for (int y = 0; y < 1000; ++y) {
            for (int x = 0; x < 1000; ++x) {
                hits += cam.intersectAxisPlane(float(x), float(y), 10.0f, 2, out);
            }
        }
        benchmark::DoNotOptimize(hits);
    }
    reportAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * 1000000);
}

void BM_DefaultProject(benchmark::State& state) {
    MesherCameraDefault cam;
    cam.setView(benchDesc());
    projectGrid(state, cam);
}

// The floor: world-to-camera rows applied by hand and divided by depth.
void BM_PlainPinholeProject(benchmark::State& state) {
    MesherCameraDefault cam;
    cam.setView(benchDesc());
    // The matrix and half sizes come from a camera set up with the same description, so the floor
    // does the same projection. Local copies keep the camera object out of the loop.
    const KUtils::RowMatrix34 m = cam.frameToScreen;
    const float hw = cam.halfWidth, hh = cam.halfHeight;
    for (auto _ : state) {
        float sum = 0;
        for (int z = 0; z < kSide; ++z) {
            for (int y = 0; y < kSide; ++y) {
                for (int x = 0; x < kSide; ++x) {
                    const float px = float(x), py = float(y), pz = float(z);
                    // The point is a row vector: each of its coordinates scales one row, and row 3
                    // adds the translation.
                    const float qx =
                        px * m.row[0].x + py * m.row[1].x + pz * m.row[2].x + m.row[3].x;
                    const float qy =
                        px * m.row[0].y + py * m.row[1].y + pz * m.row[2].y + m.row[3].y;
                    const float qz =
                        px * m.row[0].z + py * m.row[1].z + pz * m.row[2].z + m.row[3].z;
                    // The absolute value keeps the sign of qx and qy whatever the sign of depth.
                    // With qx = 5, qz = 10 and hw = 500, x comes to 5 * 0.1 + 500 = 500.5.
                    const float inv = 1.0f / std::fabs(qz);
                    sum += qx * inv + hw + qy * inv + hh;
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide * kSide);
}

// Made on the first call and kept for the rest of the run, as both sphere benchmarks use it.
MesherCameraKovaOverride* sphereOverride() {
    static MesherCameraKovaOverride* cam = [] {
        auto* c = new MesherCameraKovaOverride(false);
        // The description is set first because the model takes its frame and field of view from
        // it; the model is attached once it is fully set up.
        c->desc = benchDesc();
        auto* model = new KUtils::SphereCamera;
        model->setFrame(KUtils::Vec4(c->desc.position), KUtils::Vec4(c->desc.forward),
                        KUtils::Vec4(c->desc.up), KUtils::Vec4(c->desc.right));
        model->setup(1000, 1000, c->desc.fovHorizontal);
        c->model = model;
        return c;
    }();
    return cam;
}

void BM_OverrideSphereProject(benchmark::State& state) {
    projectGrid(state, *sphereOverride());
}

void BM_DefaultPlaneHits(benchmark::State& state) {
    MesherCameraDefault cam;
    cam.setView(benchDesc());
    planeHits(state, cam);
}

void BM_OverrideSpherePlaneHits(benchmark::State& state) {
    planeHits(state, *sphereOverride());
}

// Benchmarks run in the order they are registered, so the floor is printed ahead of the cameras
// measured against it.
BENCHMARK(BM_PlainPinholeProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverrideSphereProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultPlaneHits)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverrideSpherePlaneHits)->Unit(benchmark::kMillisecond);

} // namespace
