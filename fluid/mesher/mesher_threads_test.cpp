#include "fluid/mesher/mesher.h"

#include "core/thread_manager.h"
#include "fluid/mesher/testing/box_tree.h"
#include "fluid/mesher/testing/grid_fuzz_body.h"
#include "fluid/mesher/testing/mesher_fixtures.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

float noise(int x, int y, int z) {
    uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(z) * 97u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return float(h & 0xffff) / 65535.0f;
}

struct Built {
    std::vector<TrnModifiableMesh::Vertex> vertices;
    std::vector<TrnModifiableMesh::Triangle> triangles;
};

Built build(const meshTesting::GridSpec& spec, const meshTesting::Field& f, int jobs,
            KUtils::WinThreadManager& pool, bool cut) {
    auto params = meshTesting::paramsFor(spec);
    const std::vector<float> v = meshTesting::gridOf(spec, f);
    TRNUtils::TrnArray<float, int64_t> grid;
    grid.appendValues(v.data(), int64_t(v.size()));
    Mesher mesher(&pool);
    TrnModifiableMesh mesh;
    meshTesting::BoxTree box({3.2f, -1, -1}, {30, 30, 17.6f});
    GizmoRecord gizmo;
    gizmo.tree = &box;
    mesher.marchCubes(grid, *params, cut ? &gizmo : nullptr, mesh, jobs);
    Built b;
    for (int64_t i = 0; i < mesh.vertices.count; ++i) {
        b.vertices.push_back(mesh.vertices.data[i]);
    }
    b.triangles.assign(mesh.triangles.data, mesh.triangles.data + mesh.triangles.count);
    return b;
}

bool sameBytes(const Built& a, const Built& b) {
    if (a.vertices.size() != b.vertices.size() || a.triangles.size() != b.triangles.size()) {
        return false;
    }
    for (size_t i = 0; i < a.vertices.size(); ++i) {
        if (std::memcmp(&a.vertices[i].position, &b.vertices[i].position, sizeof(KUtils::Vector))) {
            return false;
        }
    }
    return a.triangles.empty() ||
           !std::memcmp(a.triangles.data(), b.triangles.data(),
                        a.triangles.size() * sizeof(TrnModifiableMesh::Triangle));
}

TEST(MarchCubesThreads, TheSameMeshForEveryJobCount) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const meshTesting::GridSpec spec{40, 40, 40};
    const auto sphere = [](int x, int y, int z) {
        const float dx = float(x) - 19.3f, dy = float(y) - 20.1f, dz = float(z) - 18.7f;
        return 14.0f - std::sqrt(dx * dx + dy * dy + dz * dz) + 0.5f;
    };
    struct Case {
        const char* what;
        meshTesting::Field field;
        bool cut;
    } cases[] = {{"noise", noise, false}, {"sphere", sphere, false}, {"cut sphere", sphere, true}};
    for (const Case& c : cases) {
        const Built one = build(spec, c.field, 1, pool, c.cut);
        ASSERT_GT(one.triangles.size(), 0u) << c.what;
        for (int jobs : {3, 8, 17}) {
            EXPECT_TRUE(sameBytes(one, build(spec, c.field, jobs, pool, c.cut)))
                << c.what << " with " << jobs << " jobs";
        }
    }
}

} // namespace

namespace {

// The fuzz harness's body on a few hostile inputs of its own.
TEST(MarchCubesThreads, HostileGridsMeshTheSameForOneAndThreeJobs) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    uint32_t state = 12345;
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bytes(4 + 4 * 600);
        for (uint8_t& b : bytes) {
            state = state * 1103515245u + 12345u;
            b = uint8_t(state >> 24);
        }
        // Mix in special values.
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  1e-42f,
                                  0.5f,
                                  1.0f};
        for (size_t i = 4; i + 4 <= bytes.size(); i += 28) {
            std::memcpy(&bytes[i], &specials[(i / 28) % 6], 4);
        }
        EXPECT_TRUE(meshTesting::meshHostileGrid(bytes.data(), bytes.size(), &pool))
            << "round " << round;
    }
}

} // namespace

namespace {

// Smoothing with particles and normal smoothing: the same mesh for every job count.
TEST(PostProcessThreads, TheSameSmoothedMeshForEveryJobCount) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const meshTesting::GridSpec spec{32, 32, 32, 4, false, 0.0f};
    const auto sphere = [](int x, int y, int z) {
        const float dx = float(x) - 15.5f, dy = float(y) - 15.5f, dz = float(z) - 15.5f;
        return 10.0f - std::sqrt(dx * dx + dy * dy + dz * dz);
    };
    std::vector<float> particles;
    for (int i = 0; i < 400; ++i) {
        const float a = float(i) * 0.37f, b = float(i) * 0.11f;
        particles.insert(particles.end(),
                         {15.5f + 10.4f * std::cos(a) * std::cos(b),
                          15.5f + 10.4f * std::sin(a) * std::cos(b), 15.5f + 10.4f * std::sin(b)});
    }
    LiquidParticles set{particles.data(), 0.3f, int32_t(particles.size() / 3)};
    // With particles the passes work on the vertices themselves; without, on dense copies.
    for (LiquidParticles* ps : {&set, static_cast<LiquidParticles*>(nullptr)}) {
        std::vector<TrnModifiableMesh::Vertex> first;
        for (int jobs : {1, 5, 8}) {
            auto params = meshTesting::paramsFor(spec);
            params->smoothMesh = 3;
            const std::vector<float> v = meshTesting::gridOf(spec, sphere);
            TRNUtils::TrnArray<float, int64_t> grid;
            grid.appendValues(v.data(), int64_t(v.size()));
            Mesher mesher(&pool);
            TrnModifiableMesh mesh;
            mesher.marchCubes(grid, *params, nullptr, mesh, jobs);
            MesherParams* all[1] = {params.get()};
            mesher.postProcessMesh(&mesh, all, 1, false, ps, nullptr, jobs);
            ASSERT_GT(mesh.vertices.count, 0);
            if (first.empty()) {
                first.assign(mesh.vertices.data, mesh.vertices.data + mesh.vertices.count);
                continue;
            }
            ASSERT_EQ(size_t(mesh.vertices.count), first.size()) << jobs;
            for (size_t i = 0; i < first.size(); ++i) {
                ASSERT_EQ(std::memcmp(&first[i].position, &mesh.vertices.data[i].position,
                                      sizeof(KUtils::Vector)),
                          0)
                    << jobs << " jobs, vertex " << i;
                ASSERT_EQ(std::memcmp(&first[i].normal, &mesh.vertices.data[i].normal,
                                      sizeof(KUtils::Vector)),
                          0)
                    << jobs << " jobs, normal " << i;
            }
        }
    }
}

// A smoothing call allocates what it needs once: its passes allocate nothing, in either mode.
TEST(PostProcessThreads, SmoothingPassesAllocateNothing) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const meshTesting::GridSpec spec{24, 24, 24, 4, false, 0.0f};
    const std::vector<float> v = meshTesting::gridOf(spec, [](int x, int y, int z) {
        const float dx = float(x) - 11.5f, dy = float(y) - 11.5f, dz = float(z) - 11.5f;
        return 8.0f - std::sqrt(dx * dx + dy * dy + dz * dz) + 0.3f * noise(x, y, z);
    });
    for (bool plain : {false, true}) {
        auto params = meshTesting::paramsFor(spec);
        TRNUtils::TrnArray<float, int64_t> grid;
        grid.appendValues(v.data(), int64_t(v.size()));
        Mesher mesher(&pool);
        TrnModifiableMesh mesh;
        mesher.marchCubes(grid, *params, nullptr, mesh, 4);
        ASSERT_GT(mesh.vertices.count, 0);
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            mesh.vertices.data[i].tag = int32_t(i % 30);
        }
        auto allocationsOf = [&](int passes) {
            const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
            mesher.smoothMesh(mesh, *params, passes, nullptr, plain);
            return KUtils::vallocTesting::figures().totalAllocations - before;
        };
        allocationsOf(1); // the jobs are made on first use
        const int64_t two = allocationsOf(2);
        EXPECT_EQ(allocationsOf(40), two) << (plain ? "plain" : "projection");
    }
}

} // namespace
