/*
 * Checks that a parallel build gives the same tree as a serial one over the same primitives, and
 * that it also works without a thread manager. Both trees are turned into text with walk and
 * compared, so the result must not depend on the order in which the pool's threads finish.
 * GlobalPool installs a manager for the length of a scope.
 */
#include "fluid/util/trn_kdtree.h"

#include "fluid/util/testing/kdtree_testing.h"
#include "fluid/util/trn_parallel.h"
#include "platform/kova/memory_tracker.h"

#include <gtest/gtest.h>

using namespace kdTesting;
using TRNUtils::TrnKDTree;

namespace {

// A real pool as the global thread manager for one test.
struct GlobalPool {
    KUtils::WinThreadManager manager{KUtils::getGlobalMemoryTracker()};
    GlobalPool() { TRNUtils::setGlobalThreadManager(&manager); }
    // The body runs before the member manager is destroyed, so the global registration ends while
    // the pool still exists.
    ~GlobalPool() { TRNUtils::releaseGlobalThreadManager(); }
};

template <class Tree>
void sameAsBruteForce(Tree& tree, int n, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int r = 0; r < 10000; ++r) {
        TrnKDTree::Ray a = randomRay(rng);
        TrnKDTree::Ray b = a;
        int ca = 0, cb = 0;
        const int pa = tree.intersect(a, nullptr, 0, &ca);
        const int pb = bruteForce(tree, n, b, &cb);
        ASSERT_EQ(pa >= 0, pb >= 0) << r;
        if (pa >= 0) {
            ASSERT_EQ(a.tmax, b.tmax) << r;
        }
    }
}

} // namespace

TEST(TrnKDTreeThreads, ParallelBuildsEqualSerialOnes) {
    GlobalPool pool; // KOVA_NUM_THREADS=4: the top level divides on the pool
    {
        BoxTree serial, parallel;
        serial.boxes = parallel.boxes = randomBoxes(3000, 31, 0.005f, 0.05f);
        ASSERT_TRUE(serial.build(3000, false, false, false));
        ASSERT_TRUE(parallel.build(3000, false, true, false));
        // Four threads are halved once, from 4 to 2, which gives the limit 1.
        EXPECT_EQ(parallel.depthLimit, 1);
        std::string a, b;
        walk(serial.root, a);
        walk(parallel.root, b);
        EXPECT_EQ(a, b);
        // Queries must also work through nodes that were filled on other threads.
        sameAsBruteForce(parallel, 3000, 3);
    }
    {
        OrientedTree serial, parallel;
        serial.boxes = parallel.boxes = randomOrientedBoxes(1500, 32);
        ASSERT_TRUE(serial.build(1500, true, false, false));
        ASSERT_TRUE(parallel.build(1500, true, true, false));
        std::string a, b;
        walk(serial.root, a);
        walk(parallel.root, b);
        EXPECT_EQ(a, b);
        sameAsBruteForce(parallel, 1500, 4);
    }
    {
        PointTree serial, parallel;
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0, 1);
        for (int i = 0; i < 20000; ++i) {
            serial.points.push_back({u(rng), u(rng), u(rng)});
        }
        parallel.points = serial.points;
        ASSERT_TRUE(serial.build(20000, false, false, true));
        ASSERT_TRUE(parallel.build(20000, false, true, true));
        std::string a, b;
        walk(serial.root, a);
        walk(parallel.root, b);
        EXPECT_EQ(a, b);
    }
}

// No GlobalPool here, and the destructor of an earlier one has released its manager. The parallel
// request falls back to the calling thread, and depthLimit stays at -1, the value for a single
// thread.
TEST(TrnKDTreeThreads, AParallelBuildWithoutAManagerBuildsOnTheCaller) {
    BoxTree t, serial;
    t.boxes = serial.boxes = randomBoxes(2000, 33);
    ASSERT_TRUE(t.build(2000, false, true, false));
    ASSERT_TRUE(serial.build(2000, false, false, false));
    EXPECT_EQ(t.depthLimit, -1);
    std::string a, b;
    walk(t.root, a);
    walk(serial.root, b);
    EXPECT_EQ(a, b);
}
