// The sphere tree built on pool threads against the same build on the calling thread (also run
// under ThreadSanitizer).
#include "scene/proxymesh/sphere_tree.h"

#include "scene/proxymesh/testing/sphere_tree_testing.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using namespace KUtils;

struct System {
    ParticleSystemDesc desc;
    std::vector<float> positions, radii, normals;
};

System randomSystem(int n, int kind, unsigned seed) {
    System s;
    s.desc.kind = kind;
    s.desc.count = uint32_t(n);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        s.positions.insert(s.positions.end(), {u(rng), u(rng), u(rng)});
        s.radii.push_back(0.002f + 0.01f * u(rng));
        float nx = u(rng) - 0.5f, ny = u(rng) - 0.5f, nz = u(rng) - 0.5f;
        const float l = std::sqrt(nx * nx + ny * ny + nz * nz) + 1e-6f;
        s.normals.insert(s.normals.end(), {nx / l, ny / l, nz / l});
    }
    return s;
}

void checkLeaves(const SphereTree& tree, std::set<uint32_t>& stored) {
    sphereTesting::forEachLeaf(tree, [&](const float* box, const uint32_t* items, int n) {
        for (int i = 0; i < n; ++i) {
            stored.insert(items[i]);
            float c[3], r;
            tree.particle(items[i], c, r);
            for (int k = 0; k < 3; ++k) {
                ASSERT_LE(c[k] - r, box[3 + k]);
                ASSERT_GE(c[k] + r, box[k]);
            }
        }
    });
}

// Every leaf's box and items, in the tree's order.
using Leaf = std::pair<std::vector<float>, std::vector<uint32_t>>;
std::vector<Leaf> leaves(const SphereTree& tree) {
    std::vector<Leaf> all;
    sphereTesting::forEachLeaf(tree, [&](const float* box, const uint32_t* items, int n) {
        all.push_back({std::vector<float>(box, box + 6), std::vector<uint32_t>(items, items + n)});
    });
    return all;
}

TEST(SphereTreeThreads, ThreadedBuildMatchesTheCallingThread) {
    ThreadManager* pool = createThreadManager();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        System spheres = randomSystem(6000, 0, seed);
        System discs = randomSystem(3000, 2, seed + 100);
        SphereTree threaded, single;
        for (SphereTree* t : {&threaded, &single}) {
            t->setBuildParameters(2.0f, 0.0f, 24, t == &threaded);
            t->addParticleSystem(
                {&spheres.desc, 1, spheres.positions.data(), spheres.radii.data(), nullptr});
            t->addParticleSystem(
                {&discs.desc, 2, discs.positions.data(), discs.radii.data(), discs.normals.data()});
        }
        threaded.build(nullptr, pool, nullptr, 0);
        single.build(nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(threaded.itemCount(), 9000u);
        EXPECT_EQ(threaded.leafCount(), single.leafCount());
        EXPECT_EQ(threaded.maxSplitLevel(), single.maxSplitLevel());
        EXPECT_EQ(threaded.splitLevelSum(), single.splitLevelSum());
        std::set<uint32_t> a, b;
        checkLeaves(threaded, a);
        checkLeaves(single, b);
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.size(), 9000u);
    }
    deleteThreadManager(pool);
}

// Enough particles for the threaded build to prepare its records in chunks on the pool: the
// same box, the same leaves in the same places.
TEST(SphereTreeThreads, RecordsPreparedInChunksMatchTheCallingThread) {
    ThreadManager* pool = createThreadManager();
    System spheres = randomSystem(140000, 0, 9);
    spheres.positions[3 * 70000] = -0.25f; // the box's corner lies inside a later chunk
    SphereTree threaded, single;
    for (SphereTree* t : {&threaded, &single}) {
        t->setBuildParameters(2.0f, 0.0f, 24, t == &threaded);
        t->addParticleSystem(
            {&spheres.desc, -1, spheres.positions.data(), spheres.radii.data(), nullptr});
    }
    threaded.build(nullptr, pool, nullptr, 1);
    single.build(nullptr, nullptr, nullptr, 1);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(threaded.boxMin()[k], single.boxMin()[k]) << k;
        EXPECT_EQ(threaded.boxMax()[k], single.boxMax()[k]) << k;
    }
    EXPECT_LT(threaded.boxMin()[0], -0.25f);
    EXPECT_EQ(threaded.leafCount(), single.leafCount());
    EXPECT_EQ(threaded.splitLevelSum(), single.splitLevelSum());
    EXPECT_EQ(leaves(threaded), leaves(single));
    deleteThreadManager(pool);
}

// Nodes this large split in chunks on the pool. Hostile records for the chunked scans: many
// spheres on a handful of shared centres (ties for the bound nearest the middle, across chunk
// ends), and wide spheres and discs that straddle the splits and are clipped into both sides.
// The tree must be the calling thread's, leaf by leaf.
TEST(SphereTreeThreads, LargeNodesSplitInChunksMatchTheCallingThread) {
    ThreadManager* pool = createThreadManager();
    System spheres = randomSystem(105000, 0, 21);
    for (int i = 0; i < 105000; i += 29) {
        const int centre = (i / 29) % 5;
        for (int k = 0; k < 3; ++k) {
            spheres.positions[3 * size_t(i) + size_t(k)] = 0.2f * float(centre) + 0.1f;
        }
    }
    for (int i = 1; i < 105000; i += 11) {
        spheres.radii[size_t(i)] = 0.03f;
    }
    System discs = randomSystem(30000, 2, 22);
    for (float& r : discs.radii) {
        r *= 2.0f;
    }
    SphereTree threaded, single;
    for (SphereTree* t : {&threaded, &single}) {
        t->setBuildParameters(2.0f, 0.0f, 24, t == &threaded);
        t->setBuildThreadCount(t == &threaded ? 4 : 0);
        t->addParticleSystem(
            {&spheres.desc, 1, spheres.positions.data(), spheres.radii.data(), nullptr});
        t->addParticleSystem(
            {&discs.desc, 2, discs.positions.data(), discs.radii.data(), discs.normals.data()});
    }
    threaded.build(nullptr, pool, nullptr, 1);
    single.build(nullptr, nullptr, nullptr, 1);
    ASSERT_EQ(threaded.itemCount(), 135000u);
    EXPECT_EQ(threaded.leafCount(), single.leafCount());
    EXPECT_EQ(threaded.maxSplitLevel(), single.maxSplitLevel());
    EXPECT_EQ(threaded.splitLevelSum(), single.splitLevelSum());
    EXPECT_EQ(leaves(threaded), leaves(single));
    deleteThreadManager(pool);
}

// Two record bounds equally near the middle of the root's records (0.5 on every axis) but on
// either side of it, in the first chunk and in the last: the first in record order is the split
// candidate. Sphere A's top is 0.25 and the second to last sphere's bottom is 0.75 (exact in
// binary, as are the extremes 0 and 1 of the first and last spheres); small spheres lie below
// 0.22 and above 0.78, more of them low, so that the split at 0.25 beats the midpoint and the
// one at 0.75 does not.
TEST(SphereTreeThreads, EquallyNearBoundsInTwoChunksSplitAtTheFirst) {
    constexpr int kLow = 100000, kHigh = 40000, kCount = kLow + kHigh + 4;
    System s = randomSystem(kCount, 0, 23);
    std::mt19937 rng(24);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 2; i < kCount - 2; ++i) {
        const float from = i < 2 + kLow ? 0.02f : 0.78f;
        for (int k = 0; k < 3; ++k) {
            s.positions[3 * size_t(i) + size_t(k)] = from + 0.01f + 0.18f * u(rng);
        }
        s.radii[size_t(i)] = 0.001f + 0.004f * u(rng);
    }
    const float centres[4] = {1.0f / 128, 31.0f / 128, 97.0f / 128, 127.0f / 128};
    const int at[4] = {0, 1, kCount - 2, kCount - 1};
    for (int j = 0; j < 4; ++j) {
        for (int k = 0; k < 3; ++k) {
            s.positions[3 * size_t(at[j]) + size_t(k)] = centres[j];
        }
        s.radii[size_t(at[j])] = 1.0f / 128;
    }
    ThreadManager* pool = createThreadManager();
    SphereTree threaded, single;
    for (SphereTree* t : {&threaded, &single}) {
        t->setBuildParameters(2.0f, 0.0f, 24, t == &threaded);
        t->setBuildThreadCount(t == &threaded ? 4 : 0);
        t->addParticleSystem({&s.desc, 1, s.positions.data(), s.radii.data(), nullptr});
    }
    threaded.build(nullptr, pool, nullptr, 1);
    single.build(nullptr, nullptr, nullptr, 1);
    ASSERT_EQ(single.itemCount(), uint32_t(kCount));
    EXPECT_EQ(leaves(threaded), leaves(single));
    deleteThreadManager(pool);
}

} // namespace
