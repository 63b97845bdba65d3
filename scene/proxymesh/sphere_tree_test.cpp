/*
 * Builds sphere trees on the calling thread or an inline pool and checks item and leaf counts, the
 * bounding box, memory use and progress text. Apart from the capacity and widening test, each test
 * fills a Particles, passes its ref() to addParticleSystem and calls build. Clipping then feeds a
 * handmade record to splitParticleBox, and the report test steers builds through the recorder's
 * abort settings.
 */
#include "scene/proxymesh/sphere_tree.h"

#include "scene/proxymesh/testing/sphere_tree_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

using namespace KUtils;
using sphereTesting::InlineThreads;
using sphereTesting::RecordingProgress;

// Owns the arrays behind one particle system. ref() hands out raw pointers into desc and the
// vectors, so the object must stay alive and in place, and an add() after ref() may leave those
// pointers dangling.
struct Particles {
    ParticleSystemDesc desc;
    std::vector<float> positions, radii, normals;
    ParticleSystemRef ref(int kind = 0) {
        desc.kind = kind;
        desc.count = uint32_t(radii.size());
        return {&desc, 0, positions.data(), radii.data(),
                normals.empty() ? nullptr : normals.data()};
    }
    void add(float x, float y, float z, float r) {
        positions.insert(positions.end(), {x, y, z});
        radii.push_back(r);
        // A normal along z keeps a disc at constant z, so the disc case in Clipping expects z to
        // run from 0 to 0.
        normals.insert(normals.end(), {0, 0, 1});
    }
};

Particles randomParticles(int n, unsigned seed) {
    Particles p;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        p.add(u(rng), u(rng), u(rng), 0.005f + 0.01f * u(rng));
    }
    return p;
}

TEST(SphereTree, NoValidParticle) {
    const float inf = std::numeric_limits<float>::infinity();
    Particles p;
    // One particle for each ground of rejection: a radius too close to zero, a radius that is not
    // a number, a centre that is not finite.
    p.add(0, 0, 0, 1e-16f);
    p.add(0, 0, 0, std::nanf(""));
    p.add(inf, 0, 0, 1.0f);
    SphereTree tree;
    tree.addParticleSystem(p.ref());
    RecordingProgress progress;
    tree.build(&progress, nullptr, nullptr, 0);
    EXPECT_EQ(tree.itemCount(), 0u);
    EXPECT_EQ(tree.particleCount(), 3u);
    ASSERT_TRUE(tree.root());
    EXPECT_TRUE(tree.root()->isLeaf());
    EXPECT_EQ(tree.root()->itemCount(), 0);
    // With nothing to enclose the box stays inverted, its minimum of 1e20 above its maximum of
    // -1e20.
    EXPECT_EQ(tree.boxMin()[0], 1e20f);
    EXPECT_EQ(tree.boxMax()[2], -1e20f);
    EXPECT_TRUE(progress.lines.empty());
}

TEST(SphereTree, InvalidParticlesAreLeftOut) {
    Particles p = randomParticles(50, 1);
    // Added last, the two bad particles get indices 50 and 51, so a stored index of 50 or more
    // would be one of them.
    p.add(0.5f, 0.5f, 0.5f, 1e-16f);
    p.add(0.5f, std::numeric_limits<float>::infinity(), 0.5f, 0.1f);
    SphereTree tree;
    tree.addParticleSystem(p.ref());
    tree.build(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(tree.itemCount(), 50u);
    int stored = 0;
    sphereTesting::forEachLeaf(tree, [&](const float*, const uint32_t* items, int n) {
        for (int i = 0; i < n; ++i) {
            EXPECT_LT(items[i], 50u);
        }
        stored += n;
    });
    // A sphere that straddles a split can be stored on both sides, so the sum over the leaves may
    // exceed 50.
    EXPECT_GE(stored, 50);
}

TEST(SphereTree, ThinNodeBecomesALeaf) {
    Particles p;
    // All 100 spheres share one centre and are about 2e-7 across, so no plane can part them and
    // the root has to hold them all.
    for (int i = 0; i < 100; ++i) {
        p.add(0.25f, 0.25f, 0.25f, 1e-7f);
    }
    SphereTree tree;
    tree.setBuildParameters(2.0f, 0.0f, 8, false);
    tree.addParticleSystem(p.ref());
    tree.build(nullptr, nullptr, nullptr, 0);
    EXPECT_TRUE(tree.root()->isLeaf());
    EXPECT_EQ(tree.root()->itemCount(), 100);
    EXPECT_EQ(tree.leafCount(), 1);
}

TEST(SphereTree, LeafCapacityAndWidening) {
    SphereTree tree;
    tree.setBuildParameters(2.0f, 0.0f, 8, true);
    EXPECT_EQ(tree.leafCapacity(3), 7);
    EXPECT_EQ(tree.leafCapacity(5), 21);
    EXPECT_EQ(tree.leafCapacity(4), 9);
    // Bounds move outwards by a step that grows with their size: 2^-13 at 0, 2^-12 at 1, 2^-11 at
    // -3. The results are short binary fractions that a float holds exactly, so exact comparison
    // works.
    EXPECT_EQ(SphereTree::widenMin(1.0f), 1.0f - std::ldexp(1.0f, -12));
    EXPECT_EQ(SphereTree::widenMin(0.0f), -std::ldexp(1.0f, -13));
    EXPECT_EQ(SphereTree::widenMax(-3.0f), -3.0f + std::ldexp(1.0f, -11));
}

TEST(SphereTree, Clipping) {
    Particles p;
    p.add(0, 0, 0, 1.0f);
    Particles discs;
    discs.add(0, 0, 0, 1.0f);
    SphereTree spheres, flat;
    spheres.addParticleSystem(p.ref());
    flat.addParticleSystem(discs.ref(2));
    spheres.build(nullptr, nullptr, nullptr, 0);
    flat.build(nullptr, nullptr, nullptr, 0);
    SphereBuildRecord r;
    r.item = 0;
    r.radius = 1;
    for (int k = 0; k < 3; ++k) {
        r.min[k] = -1;
        r.max[k] = 1;
    }
    // Each expected box lists three minimums, then three maximums. A cut at x = 0.6 leaves a
    // section of radius sqrt(1 - 0.36) = 0.8, so the cap above shrinks to 0.8 in y and z, while
    // the part below contains the centre and keeps the full 1. At -0.6 the roles swap. The disc
    // keeps y at 1 on both sides, although its section at 0.5 reaches only about 0.866.
    struct Case {
        const char* name;
        const SphereTree* tree;
        float s;
        float below[6], above[6];
    } cases[] = {
        {"sphere at 0.6",
         &spheres,
         0.6f,
         {-1, -1, -1, 0.6f, 1, 1},
         {0.6f, -0.8f, -0.8f, 1, 0.8f, 0.8f}},
        {"sphere through the centre", &spheres, 0.0f, {-1, -1, -1, 0, 1, 1}, {0, -1, -1, 1, 1, 1}},
        {"sphere at -0.6",
         &spheres,
         -0.6f,
         {-1, -0.8f, -0.8f, -0.6f, 0.8f, 0.8f},
         {-0.6f, -1, -1, 1, 1, 1}},
        {"disc at 0.5", &flat, 0.5f, {-1, -1, 0, 0.5f, 1, 0}, {0.5f, -1, 0, 1, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SphereBuildRecord below, above;
        c.tree->splitParticleBox(r, 0, c.s, below, above);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(below.min[k], c.below[k], 1e-6);
            EXPECT_NEAR(below.max[k], c.below[3 + k], 1e-6);
            EXPECT_NEAR(above.min[k], c.above[k], 1e-6);
            EXPECT_NEAR(above.max[k], c.above[3 + k], 1e-6);
        }
    }
    // A disc cut beyond its radius: the far part is empty (inverted on the axis).
    SphereBuildRecord below, above;
    SphereBuildRecord wide = r;
    // Stretches the record past the disc's edge at 1, so that the plane at 1.5 cuts the box but
    // misses the disc.
    wide.max[0] = 2;
    flat.splitParticleBox(wide, 0, 1.5f, below, above);
    EXPECT_GT(above.min[0], above.max[0]);
}

TEST(SphereTree, ReportsAndAborts) {
    Particles p = randomParticles(500, 2);
    {
        SphereTree tree;
        tree.setBuildParameters(2.0f, 0.0f, 16, false);
        tree.addParticleSystem(p.ref());
        RecordingProgress progress;
        tree.build(&progress, nullptr, nullptr, 0);
        ASSERT_EQ(progress.lines.size(), 12u);
        EXPECT_EQ(progress.lines[0], "30000 Initializing sphere build data.");
        EXPECT_EQ(progress.lines[1], "20000 SDSphereTree statistics:\n");
        EXPECT_EQ(progress.lines[2].rfind("20000   Bounding box: (", 0), 0u);
        EXPECT_EQ(progress.lines[4], "20000   Number of particle systems : 1");
        EXPECT_EQ(progress.lines[5], "20000   Total number of spheres stored: 500 (0 MB)");
        EXPECT_EQ(progress.lines[6],
                  "20000   Max tree depth: " + std::to_string(tree.maxSplitLevel()));
        EXPECT_EQ(progress.lines[10],
                  "20000   Number of tree leaves: " + std::to_string(tree.leafCount()));
        // Beyond nodes and leaves the tree accounts for 8 bytes per particle, here 4000.
        EXPECT_EQ(tree.getMemoryUsage(), uint64_t(tree.nodeBytes() + tree.leafBytes()) + 8 * 500);
        tree.clear();
        EXPECT_EQ(tree.getMemoryUsage(), 0u);
    }
    {
        SphereTree tree;
        tree.addParticleSystem(p.ref());
        RecordingProgress progress;
        tree.build(&progress, nullptr, nullptr, 1);
        EXPECT_TRUE(progress.lines.empty());
    }
    {
        // Threaded, with an inline pool: the thread lines.
        SphereTree tree;
        tree.addParticleSystem(p.ref());
        RecordingProgress progress;
        InlineThreads threads;
        tree.build(&progress, &threads, nullptr, 0);
        ASSERT_GE(progress.lines.size(), 8u);
        EXPECT_EQ(progress.lines[0].rfind("30000 Creating and initializing ", 0), 0u);
        // The 16000 bytes are 500 build records of 32 bytes each.
        EXPECT_EQ(progress.lines[1],
                  "30000 Allocating memory for build data of 500 spheres (16000 bytes, 0.0 MB).");
        EXPECT_EQ(progress.lines[2], "30000 Initializing sphere build data.");
        EXPECT_EQ(progress.lines[3], "30000 Creating 'done' event.");
        EXPECT_EQ(progress.lines[4], "30000 Starting first thread.");
        EXPECT_EQ(progress.lines[5], "30000 Waiting for thread completion.");
        EXPECT_EQ(progress.lines[6], "30000 Releasing thread resources.");
    }
    // An abort before the first leaf: averages of 0. With messages off only 1 and 3 stop.
    for (int32_t answer : {1, 2, 3}) {
        for (int flags : {0, 1}) {
            SphereTree tree;
            tree.addParticleSystem(p.ref());
            RecordingProgress progress;
            progress.abortAfter = 0;
            progress.abortAnswer = answer;
            tree.build(&progress, nullptr, nullptr, flags);
            const bool stops = flags == 0 || answer != 2;
            EXPECT_EQ(tree.leafCount() == 0, stops) << answer << " " << flags;
            // Statistics are printed even after an abort; with no leaf to divide by, both averages
            // must come out as 0.
            if (flags == 0) {
                EXPECT_EQ(progress.lines[7], "20000   Average tree depth: 0");
                EXPECT_EQ(progress.lines.back(), "20000   Average spheres/leaf: 0");
            }
        }
    }
}

TEST(SphereTree, HandOffAbove1500Records) {
    for (int n : {1500, 1501}) {
        Particles p;
        // The generator restarts for each n, so the second run has the first run's spheres plus
        // one more.
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            p.add(u(rng), u(rng), u(rng), 1e-4f);
        }
        SphereTree tree;
        tree.setBuildParameters(2.0f, 0.0f, 32, true);
        tree.addParticleSystem(p.ref());
        InlineThreads threads;
        tree.build(nullptr, &threads, nullptr, 0);
        if (n == 1500) {
            // The one start is the build's first thread. No node holds more records than the
            // root's 1500, so none passes the limit for a hand-off.
            EXPECT_EQ(threads.starts, 1);
        } else {
            EXPECT_GE(threads.starts, 2);
        }
        EXPECT_EQ(tree.itemCount(), uint32_t(n));
    }
}

} // namespace
