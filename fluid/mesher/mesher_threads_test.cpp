/*
 * Checks that work shared out over a thread pool gives the same result as the serial path, down to
 * the bytes. Each test makes one pool, runs the same input with several job counts and compares
 * the outcome with a baseline from one job or from the mesh's own serial build. This covers
 * marching cubes, smoothing, the adjacency build and the splitting of marked triangles. Inputs
 * come from fixed seeds, so a failure can be repeated. Tests that call the adjacency or split step
 * directly must first call init with the job count.
 */
#include "fluid/mesher/mesher.h"

#include "core/thread_manager.h"
#include "fluid/mesher/testing/box_tree.h"
#include "fluid/mesher/testing/grid_fuzz_body.h"
#include "fluid/mesher/testing/mesher_fixtures.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/memory_tracker.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Hash noise from 0 to 1. The unsigned arithmetic wraps, so the value depends on the coordinates
// alone and is the same whichever run asks for it.
float noise(int x, int y, int z) {
    uint32_t h = uint32_t(x) * 2654435761u ^ uint32_t(y) * 40503u ^ uint32_t(z) * 97u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    return float(h & 0xffff) / 65535.0f;
}

// Copies of a mesh's arrays that outlive the mesh, so that two runs can be compared.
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
    // Against the sphere used below, centred at (19.3, 20.1, 18.7) with radius 14, the upper faces
    // at 30, 30 and 17.6 do the cutting. The sphere starts at x = 5.3, y = 6.1 and z = 4.7, so the
    // lower faces miss it.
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

// Compares bytes, not floats: 0.0 and -0.0 count as different, and a value that is not a number
// equals its own copy. Of each vertex just the position is compared, since a vertex also holds an
// adjacency pointer, which differs from mesh to mesh.
bool sameBytes(const Built& a, const Built& b) {
    if (a.vertices.size() != b.vertices.size() || a.triangles.size() != b.triangles.size()) {
        return false;
    }
    for (size_t i = 0; i < a.vertices.size(); ++i) {
        if (std::memcmp(&a.vertices[i].position, &b.vertices[i].position, sizeof(KUtils::Vector))) {
            return false;
        }
    }
    // An empty vector may have a null data pointer, which memcmp must not be given even for zero
    // bytes; the sizes are already known to match.
    return a.triangles.empty() ||
           !std::memcmp(a.triangles.data(), b.triangles.data(),
                        a.triangles.size() * sizeof(TrnModifiableMesh::Triangle));
}

TEST(MarchCubesThreads, TheSameMeshForEveryJobCount) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const meshTesting::GridSpec spec{40, 40, 40};
    const auto sphere = [](int x, int y, int z) {
        const float dx = float(x) - 19.3f, dy = float(y) - 20.1f, dz = float(z) - 18.7f;
        // The added 0.5 cancels the level of 0.5, so the surface lies where the distance is 14.
        // The uneven centre keeps the sphere from being symmetric in the grid.
        return 14.0f - std::sqrt(dx * dx + dy * dy + dz * dz) + 0.5f;
    };
    struct Case {
        const char* what;
        meshTesting::Field field;
        bool cut;
    } cases[] = {{"noise", noise, false}, {"sphere", sphere, false}, {"cut sphere", sphere, true}};
    for (const Case& c : cases) {
        const Built one = build(spec, c.field, 1, pool, c.cut);
        // Two empty meshes would compare as equal, so the baseline must have triangles.
        ASSERT_GT(one.triangles.size(), 0u) << c.what;
        // Of these counts 8 divides the 40 cells of a side evenly, while 3 and 17 leave a
        // remainder.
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
    // Declared outside the loop, so every round continues the sequence and gets other bytes, while
    // the whole run stays repeatable.
    uint32_t state = 12345;
    for (int round = 0; round < 40; ++round) {
        std::vector<uint8_t> bytes(4 + 4 * 600);
        for (uint8_t& b : bytes) {
            state = state * 1103515245u + 12345u;
            // The top byte is taken because the low bits of such a generator repeat after a short
            // period.
            b = uint8_t(state >> 24);
        }
        // Mix in special values.
        const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  1e-42f,
                                  0.5f,
                                  1.0f};
        // Starts after the first four bytes and overwrites every seventh float. Offsets 4, 32 and
        // 60 give i / 28 = 0, 1 and 2, so the six special values are used in turn. memcpy writes
        // the float's bytes into the byte buffer without an aliasing problem.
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
        // Points on a shell of radius 10.4 around the sphere's centre, 0.4 outside its surface, so
        // the particles lie close to the vertices being smoothed.
        particles.insert(particles.end(),
                         {15.5f + 10.4f * std::cos(a) * std::cos(b),
                          15.5f + 10.4f * std::sin(a) * std::cos(b), 15.5f + 10.4f * std::sin(b)});
    }
    // Holds a raw pointer into the vector, so it is made after the last insert; growing the vector
    // later would leave the pointer dangling. The 1200 floats make 400 particles.
    LiquidParticles set{particles.data(), 0.3f, int32_t(particles.size() / 3)};
    // With particles the passes work on the vertices themselves; without, on dense copies.
    for (LiquidParticles* ps : {&set, static_cast<LiquidParticles*>(nullptr)}) {
        // Empty again for each of the two modes, so the run with one job becomes that mode's
        // baseline.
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
            // Also guards the baseline: an empty mesh would leave first empty, and the next job
            // count would become the baseline instead of being compared.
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
                // Normals are compared as well as positions, because they are smoothed too and
                // could differ on their own.
                ASSERT_EQ(std::memcmp(&first[i].normal, &mesh.vertices.data[i].normal,
                                      sizeof(KUtils::Vector)),
                          0)
                    << jobs << " jobs, normal " << i;
            }
        }
    }
}

// Plain passes with vertices stopping at every pass, on a rough sphere with hostile corners (not
// a number, infinite, squares overflowing in the cross product, a collapsed triangle): the same
// mesh for every job count, whichever job takes which segment.
TEST(PostProcessThreads, PlainPassesTheSameForEveryJobCount) {
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    const meshTesting::GridSpec spec{32, 32, 32, 4, false, 0.0f};
    const std::vector<float> v = meshTesting::gridOf(spec, [](int x, int y, int z) {
        const float dx = float(x) - 15.5f, dy = float(y) - 15.5f, dz = float(z) - 15.5f;
        return 11.0f - std::sqrt(dx * dx + dy * dy + dz * dz) + 0.3f * noise(x, y, z);
    });
    std::vector<TrnModifiableMesh::Vertex> first;
    for (int jobs : {1, 3, 8}) {
        auto params = meshTesting::paramsFor(spec);
        TRNUtils::TrnArray<float, int64_t> grid;
        grid.appendValues(v.data(), int64_t(v.size()));
        Mesher mesher(&pool);
        TrnModifiableMesh mesh;
        mesher.marchCubes(grid, *params, nullptr, mesh, jobs);
        // The hostile corners below use fixed indices up to 1900, so the mesh must be larger than
        // that.
        ASSERT_GT(mesh.vertices.count, 2000);
        TrnModifiableMesh::Vertex* vx = mesh.vertices.data;
        for (int64_t i = 0; i < mesh.vertices.count; ++i) {
            // Tags run from -3 to 19, below zero as well as past the 16 passes. As 37 and 23 share
            // no factor, any 23 vertices in a row get all 23 tags; vertex 1 gets 14 - 3 = 11.
            vx[i].tag = int32_t((i * 37) % 23) - 3;
        }
        vx[100].position.x = NAN;
        vx[700].position.z = INFINITY;
        // The square, 9e38, is beyond the largest float, about 3.4e38, although the coordinate
        // itself is finite.
        vx[1300].position.y = 3e19f;
        // Moves the vertex onto corner 0 of the first triangle in its list, which flattens that
        // triangle when the vertex is one of its other corners. It relies on marchCubes having
        // filled the adjacency.
        vx[1900].position = vx[mesh.triangles.data[vx[1900].adjacency[0]].v[0]].position;
        mesher.smoothMesh(mesh, *params, 16, nullptr, true);
        if (first.empty()) {
            // vx is read again after smoothing, so this relies on smoothMesh leaving the vertex
            // array in place.
            first.assign(vx, vx + mesh.vertices.count);
            continue;
        }
        ASSERT_EQ(size_t(mesh.vertices.count), first.size()) << jobs;
        for (size_t i = 0; i < first.size(); ++i) {
            // The bytes have to be compared here: a position that is not a number would differ
            // from itself under ==.
            ASSERT_EQ(std::memcmp(&first[i].position, &vx[i].position, sizeof(KUtils::Vector)), 0)
                << jobs << " jobs, vertex " << i;
            ASSERT_EQ(std::memcmp(&first[i].normal, &vx[i].normal, sizeof(KUtils::Vector)), 0)
                << jobs << " jobs, normal " << i;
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
            // A running total, so the difference of two readings is what one call allocated.
            // Nothing else may allocate between them.
            const int64_t before = KUtils::vallocTesting::figures().totalAllocations;
            mesher.smoothMesh(mesh, *params, passes, nullptr, plain);
            return KUtils::vallocTesting::figures().totalAllocations - before;
        };
        allocationsOf(1); // the jobs are made on first use
        const int64_t two = allocationsOf(2);
        // Equal totals for 2 and 40 passes show that the passes add nothing; a single allocation
        // in each would make a difference of 38.
        EXPECT_EQ(allocationsOf(40), two) << (plain ? "plain" : "projection");
    }
}

// The adjacency built on the jobs is the serial one to the entry: each vertex's list (order
// included) and where it sits in the pool. Meshes above the size where the jobs take over: a
// random soup with degenerate triangles and unused vertices, a hub in every triangle, a grid
// strip, and five vertices under many triangles; a corner out of range fails with the serial
// build's message.
TEST(MesherThreads, AdjacencyOnJobsIsTheSerialOne) {
    using Triangle = TrnModifiableMesh::Triangle;
    // Makes a mesh without adjacency. The positions are mere fillers, as adjacency depends on the
    // triangles' indices. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    auto meshOf = [](int32_t vertices, const std::vector<Triangle>& triangles) {
        TrnModifiableMesh m;
        TrnModifiableMesh::Vertex v;
        for (int32_t i = 0; i < vertices; ++i) {
            v.position = {float(i), 0.0f, 0.0f};
            EXPECT_TRUE(m.vertices.append(v));
        }
        EXPECT_TRUE(m.triangles.appendValues(triangles.data(), int64_t(triangles.size())));
        return m;
    };
    uint32_t g = 12345u;
    // Gives a number from 0 to n - 1 from a fixed seed. Shifting drops the weak low bits.
    auto next = [&g](uint32_t n) {
        g = g * 1664525u + 1013904223u;
        return int32_t((g >> 8) % n);
    };
    struct Case {
        const char* name;
        int32_t vertices;
        std::vector<Triangle> triangles;
    };
    std::vector<Case> cases;
    {
        Case soup{"soup", 30000, {}};
        for (int i = 0; i < 80000; ++i) {
            // Corners stay below 25000 of the 30000 vertices, so the last 5000 are in no triangle.
            // Braces evaluate the calls from left to right, so the sequence of corners is fixed.
            Triangle t{{next(25000), next(25000), next(25000)}};
            if (i % 97 == 0) {
                t.v[2] = t.v[0]; // degenerate: the vertex is listed twice
            }
            soup.triangles.push_back(t);
        }
        cases.push_back(soup);
        Case hub{"hub", 70002, {}};
        for (int32_t i = 1; i <= 70000; ++i) {
            // Vertex 0 gets a list of 70000 entries, while the others have two, or one at the ends
            // 1 and 70001: a very uneven spread of work.
            hub.triangles.push_back({{i, 0, i + 1}});
        }
        cases.push_back(hub);
        Case strip{"strip", 2 * 40001, {}};
        for (int32_t i = 0; i < 40000; ++i) {
            // Even and odd vertices form the two rails, and each step adds two triangles. The last
            // step, i = 39999, reaches vertex 80001, the last of the 80002.
            strip.triangles.push_back({{2 * i, 2 * i + 1, 2 * i + 2}});
            strip.triangles.push_back({{2 * i + 1, 2 * i + 3, 2 * i + 2}});
        }
        cases.push_back(strip);
        // Fewer vertices than jobs: one vertex an owner, some owners none.
        Case few{"few", 5, {}};
        for (int i = 0; i < 70000; ++i) {
            few.triangles.push_back({{next(5), next(5), next(5)}});
        }
        cases.push_back(few);
    }
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    for (const Case& c : cases) {
        TrnModifiableMesh serial = meshOf(c.vertices, c.triangles);
        ASSERT_TRUE(serial.buildAdjacency());
        for (int jobs : {2, 3, 8}) {
            Mesher mesher(&pool);
            mesher.init(jobs);
            TrnModifiableMesh m = meshOf(c.vertices, c.triangles);
            ASSERT_TRUE(mesher.buildAdjacency(m)) << c.name << " " << jobs;
            ASSERT_EQ(m.adjacencyPool.count, serial.adjacencyPool.count);
            for (int32_t v = 0; v < c.vertices; ++v) {
                const auto& a = m.vertices.data[v];
                const auto& b = serial.vertices.data[v];
                ASSERT_EQ(a.adjacencyCount, b.adjacencyCount) << c.name << " " << jobs << " " << v;
                // The pointers lead into two different pools, so their offsets from the pool's
                // start are compared. Unused vertices must match here too.
                ASSERT_EQ(a.adjacency - m.adjacencyPool.data,
                          b.adjacency - serial.adjacencyPool.data)
                    << c.name << " " << jobs << " " << v;
                // The equal counts checked above keep this from reading past the end of the serial
                // list.
                ASSERT_TRUE(std::equal(a.adjacency, a.adjacency + a.adjacencyCount, b.adjacency))
                    << c.name << " " << jobs << " vertex " << v;
            }
        }
    }
    // One of the jobs' arrays refused: the serial build stands in, the same adjacency. (A first
    // build installs the job's holder, which comes from the throwing heap.)
    for (int k = 0; k < 5; ++k) {
        // The soup has to stay the first case: the loops below rely on its 30000 vertices and on
        // its having more than 75000 triangles.
        const Case& c = cases[0];
        TrnModifiableMesh serial = meshOf(c.vertices, c.triangles);
        ASSERT_TRUE(serial.buildAdjacency());
        TrnModifiableMesh m = meshOf(c.vertices, c.triangles);
        Mesher mesher(&pool);
        mesher.init(4);
        ASSERT_TRUE(mesher.buildAdjacency(m));
        // Raising k moves the refusal on to a later allocation. It is lifted before the checks, so
        // they run with normal allocation.
        KUtils::vallocTesting::failAfter(k);
        const bool ok = mesher.buildAdjacency(m);
        KUtils::vallocTesting::reset();
        ASSERT_TRUE(ok) << k;
        ASSERT_EQ(m.adjacencyPool.count, serial.adjacencyPool.count) << k;
        EXPECT_TRUE(std::equal(m.adjacencyPool.data, m.adjacencyPool.data + m.adjacencyPool.count,
                               serial.adjacencyPool.data))
            << k;
    }
    // The nearest bad values on either side of the valid range 0 to 29999.
    for (int32_t corner : {-1, 30000}) {
        fluidTesting::LogCapture log;
        std::vector<Triangle> triangles = cases[0].triangles;
        triangles[70000].v[1] = corner;
        triangles[75000].v[0] = corner; // only the first is reported
        TrnModifiableMesh m = meshOf(30000, triangles);
        Mesher mesher(&pool);
        mesher.init(4);
        EXPECT_FALSE(mesher.buildAdjacency(m));
        const std::string line =
            "[ERROR] triangle index out of range: 70000 -> v1=" + std::to_string(corner) + "\n";
        EXPECT_EQ(log.occurrences(line.c_str()), 1) << corner;
        // Matching on the bare prefix would also count a line for triangle 75000, so a total of
        // one proves that a single error was reported.
        EXPECT_EQ(log.occurrences("[ERROR] triangle index out of range:"), 1) << corner;
    }
}

// Splitting marked triangles on the jobs gives the serial triangles in the serial order: a
// lattice large enough for the jobs, one, two (equal diagonals included) and three marked edges
// at random; an entry naming no vertex splits nothing.
TEST(MesherThreads, SplitOnJobsIsTheSerialOne) {
    using Triangle = TrnModifiableMesh::Triangle;
    constexpr int kSide = 190; // 2 * 189 * 189 triangles
    uint32_t g = 777u;
    auto next = [&g](uint32_t n) {
        g = g * 1664525u + 1013904223u;
        return (g >> 8) % n;
    };
    TrnModifiableMesh lattice;
    TrnModifiableMesh::Vertex v;
    for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) {
            // Every third row is straight and the others are shifted by 0 to 0.4 in steps of 0.1.
            // With so few distinct shifts, exactly equal lengths come up often.
            v.position = {float(x) + (y % 3 == 0 ? 0.0f : 0.1f * float(next(5))), float(y), 0.0f};
            ASSERT_TRUE(lattice.vertices.append(v));
        }
    }
    for (int y = 0; y + 1 < kSide; ++y) {
        for (int x = 0; x + 1 < kSide; ++x) {
            // Corners of one lattice square, cut along a to d. For x = 0, y = 0 they are 0, 1, 190
            // and 191.
            const int32_t a = y * kSide + x, b = a + 1, c = a + kSide, d = c + 1;
            ASSERT_TRUE(lattice.triangles.append({{a, b, d}}));
            ASSERT_TRUE(lattice.triangles.append({{a, d, c}}));
        }
    }
    // Taken before the midpoints are appended: indices from n0 on are midpoints, those below it
    // lattice vertices.
    const int64_t n0 = lattice.vertices.count, nt = lattice.triangles.count;
    // One entry for each triangle corner, with -1 meaning that the opposite edge is not marked.
    std::vector<int32_t> table(size_t(3 * nt), -1);
    for (int64_t e = 0; e < 3 * nt; ++e) {
        if (next(3) == 0) {
            const Triangle& t = lattice.triangles.data[e / 3];
            // Entry e stands for the edge opposite corner e % 3 of triangle e / 3. For e = 7 that
            // is triangle 2, corner 1, so the edge runs from v[2] to v[0]. Both ends are copied,
            // since the append below may move the vertex array.
            const KUtils::Vector p = lattice.vertices.data[t.v[(e + 1) % 3]].position;
            const KUtils::Vector q = lattice.vertices.data[t.v[(e + 2) % 3]].position;
            v.position = (p + q) * 0.5f;
            table[size_t(e)] = int32_t(lattice.vertices.count);
            ASSERT_TRUE(lattice.vertices.append(v));
        }
    }
    KUtils::WinThreadManager pool(KUtils::getGlobalMemoryTracker());
    // Splits a fresh copy of the lattice, so the runs cannot affect each other. A spoil of zero or
    // more names the table entry to make invalid; -1 leaves the table as it is.
    auto split = [&](int jobs, int32_t spoil, bool& added) {
        TrnModifiableMesh m;
        EXPECT_TRUE(m.vertices.appendValues(lattice.vertices.data, lattice.vertices.count));
        EXPECT_TRUE(m.triangles.appendValues(lattice.triangles.data, nt));
        Mesher mesher(&pool);
        mesher.init(jobs);
        mesher.verticesBeforeSplit = n0;
        EXPECT_TRUE(mesher.midpoints.appendValues(table.data(), int64_t(table.size())));
        if (spoil >= 0) {
            // The vertex count is the smallest index past the end of the array.
            mesher.midpoints.data[spoil] = int32_t(m.vertices.count);
        }
        added = mesher.splitMarkedTriangles(m);
        return std::vector<Triangle>(m.triangles.data, m.triangles.data + m.triangles.count);
    };
    bool added = false;
    const std::vector<Triangle> serial = split(1, -1, added);
    ASSERT_TRUE(added);
    ASSERT_GT(serial.size(), size_t(nt));
    for (int jobs : {3, 8}) {
        const std::vector<Triangle> got = split(jobs, -1, added);
        EXPECT_TRUE(added);
        ASSERT_EQ(got.size(), serial.size()) << jobs;
        EXPECT_EQ(std::memcmp(got.data(), serial.data(), got.size() * sizeof(Triangle)), 0) << jobs;
        // The spoiled entry, 3 * nt - 2, belongs to the last triangle, so it comes after nearly
        // all the valid ones. The mesh must still keep its nt triangles, with no part of the split
        // applied.
        EXPECT_EQ(split(jobs, int32_t(3 * nt - 2), added).size(), size_t(nt)) << jobs;
        EXPECT_FALSE(added);
    }
}

} // namespace
