/*
 * Checks the instance tree's limits, clipping, collection and failure handling with synthetic
 * volume sets. The tests follow the frame order of rebuild, adding volumes and querying, and let
 * ensureBuilt or the first query build the tree. Collected entries are mostly mapped back to
 * volume numbers and compared as sets, because a plain collection promises no order below its
 * limit. The last two tests cover reuse after clear and after a failed build, and boxes the tree
 * refuses.
 */
#include "fluid/volume/volume_instances_tree.h"

#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/volume_lattice.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

using namespace TrnVolume;
using namespace volumeTesting;

namespace {

// A set drops duplicates, so a size equal to the entry count also proves that no volume was listed
// twice.
std::set<int> volumesOf(const VolumeSet& v, const VolumeShaderBBoxIntersectEntry* e, int n) {
    std::set<int> out;
    for (int i = 0; i < n; ++i) {
        out.insert(v.indexOf(e[i].shader));
    }
    return out;
}

} // namespace

TEST(VolumeInstancesTree, ResultLimitsFollowTheVolumeCount) {
    fluidTesting::LogCapture log(false);
    VolumeSet one;
    one.add({0, 0, 0});
    // The limit of 128 is cut to the volume count, giving 5 results and 5 + 1 entries for 5
    // volumes. For 10000 volumes the capacity is 128 x 32 = 4096, well below 10001.
    const struct {
        int volumes, maxResults, capacity;
    } cases[] = {{0, 0, 0}, {5, 5, 6}, {300, 128, 301}, {10000, 128, 4096}};
    for (const auto& c : cases) {
        VolumeInstancesTree tree;
        tree.rebuild(2, true);
        for (int i = 0; i < c.volumes; ++i) {
            const Vector at(float(5 * (i % 100)), float(5 * (i / 100)), 0);
            tree.addVolume(one.shaders[0].get(), worldBoxOf(at, 4));
        }
        ASSERT_TRUE(tree.ensureBuilt());
        EXPECT_EQ(tree.maxResults, c.maxResults) << c.volumes;
        EXPECT_EQ(tree.entryCapacity, c.capacity) << c.volumes;
    }
}

TEST(VolumeInstancesTree, EntriesCarryTheClippedGridRay) {
    fluidTesting::LogCapture log(false);
    VolumeSet v;
    v.add({10, 0, 0});
    v.add({20, 0, 0});
    v.add({10, 10, 0}); // off the segment
    VolumeInstancesTree tree;
    tree.rebuild(1, false);
    v.into(tree);
    int n = 0;
    VolumeShaderBBoxIntersectEntry* e =
        tree.collectSegmentHits(n, {0, 2, 2}, {1, 0, 0}, 0.0f, 22.0f, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(volumesOf(v, e, n), (std::set<int>{0, 1}));
    for (int i = 0; i < n; ++i) {
        const int k = v.indexOf(e[i].shader);
        // The grid-space origin is the world origin moved by the volume's corner.
        EXPECT_FLOAT_EQ(e[i].ray.origin[0], -v.corners[size_t(k)].x);
        EXPECT_FLOAT_EQ(e[i].ray.origin[3], e[i].ray.origin[2]);
        // The second volume spans 20 to 24 along x, but the segment ends at 22, so its tmax is the
        // end of the segment and not of the box.
        EXPECT_FLOAT_EQ(e[i].ray.tmin, k == 0 ? 10.0f : 20.0f);
        EXPECT_FLOAT_EQ(e[i].ray.tmax, k == 0 ? 14.0f : 22.0f);
    }
    EXPECT_NE(tree.intersectRay({0, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0), 0);
    EXPECT_EQ(tree.intersectRay({0, 2, 2}, {0, 1, 0}, 0.0f, 100.0f, 0), 0);
}

TEST(VolumeInstancesTree, AnEdgeTouchIsNotCollected) {
    fluidTesting::LogCapture log(false);
    VolumeSet v;
    v.add({10, 0, 0});
    VolumeInstancesTree tree;
    tree.rebuild(1, true);
    v.into(tree);
    // The next float after 10 is about 9.5e-7 larger, so the overlap is not zero but still below
    // the 1e-6 that a collected entry needs. The any-hit query has no such minimum and reports
    // both touches.
    for (float end : {10.0f, std::nextafter(10.0f, 20.0f)}) {
        int n = -1;
        tree.collectSegmentHits(n, {0, 2, 2}, {1, 0, 0}, 0.0f, end, 0);
        EXPECT_EQ(n, 0) << end;
        EXPECT_NE(tree.intersectRay({0, 2, 2}, {1, 0, 0}, 0.0f, end, 0), 0) << end;
    }
}

TEST(VolumeInstancesTree, SteppedQueryCollectsEachVolumeOnceNearestFirst) {
    fluidTesting::LogCapture log(false);
    {
        // A lattice: every segment crosses fewer volumes than the limit, so both queries find
        // the same set.
        VolumeSet v;
        v.n = 2;
        for (int i = 0; i < 2000; ++i) {
            // Fills 20 x 10 x 10 places, 3 units apart, which uses up the 2000 volumes without
            // putting two in one place.
            v.add({float(3 * (i % 20)), float(3 * ((i / 20) % 10)), float(3 * (i / 200))});
        }
        VolumeInstancesTree tree;
        tree.rebuild(1, false);
        v.into(tree);
        std::mt19937 rng(9);
        std::uniform_real_distribution<float> pos(-5, 65), dir(-1, 1);
        for (int k = 0; k < 200; ++k) {
            const Vector o(pos(rng), pos(rng) * 0.5f, pos(rng) * 0.5f);
            Vector d(dir(rng), dir(rng), dir(rng));
            // The lower bound keeps a nearly zero random direction from causing a division by
            // zero.
            d = d * (1.0f / std::max(1e-3f, length(d)));
            int a = 0, b = 0;
            auto* plain = tree.collectSegmentHits(a, o, d, 0.0f, 80.0f, 0);
            // The set must be taken before the stepped query runs, since both queries use slot 0
            // and the second overwrites the first one's buffer.
            const std::set<int> plainSet = volumesOf(v, plain, a);
            auto* stepped = tree.collectSegmentHitsStepped(b, o, d, 0.0f, 80.0f, 0);
            const std::set<int> steppedSet = volumesOf(v, stepped, b);
            // Below the limit nothing was cut off, so the plain set is complete and can serve as
            // the reference.
            ASSERT_LT(a, tree.maxResults);
            EXPECT_EQ(int(steppedSet.size()), b) << k;
            EXPECT_EQ(steppedSet, plainSet) << k;
        }
    }
    {
        // 5,000 volumes overlapping along the segment, each starting a little later: the first
        // sub-interval overflows the buffer and is tried again with a smaller step; volumes of
        // earlier sub-intervals are not collected again, and the nearest 128 come back.
        VolumeSet v;
        for (int i = 0; i < 5000; ++i) {
            v.add({float(i) * 0.0005f, 0, 0});
        }
        VolumeInstancesTree tree;
        tree.rebuild(1, true);
        v.into(tree);
        int n = 0;
        auto* e = tree.collectSegmentHitsStepped(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 60.0f, 0);
        ASSERT_EQ(n, tree.maxResults);
        for (int i = 0; i < n; ++i) {
            // Each entry spans its whole volume, though found in one sub-interval.
            const float at = v.corners[size_t(v.indexOf(e[i].shader))].x;
            EXPECT_NEAR(e[i].ray.tmin, at + 1.0f, 1e-4f);
            EXPECT_NEAR(e[i].ray.tmax, at + 5.0f, 1e-4f);
        }
        const std::set<int> got = volumesOf(v, e, n);
        EXPECT_EQ(int(got.size()), n);
        // Volumes are numbered by increasing start, so n distinct numbers with n - 1 as the
        // largest are exactly 0 to n - 1, the nearest ones.
        EXPECT_EQ(*got.rbegin(), n - 1);
        // The words are clean again: a second query answers the same.
        int m = 0;
        auto* again = tree.collectSegmentHitsStepped(m, {-1, 2, 2}, {1, 0, 0}, 0.0f, 60.0f, 0);
        // A visited bit left over from the first query would make its volume missing here.
        EXPECT_EQ(volumesOf(v, again, m), got);
    }
}

TEST(VolumeInstancesTree, ThreadSlotsClearAndFailure) {
    fluidTesting::LogCapture log(false);
    VolumeSet v;
    for (int i = 0; i < 12; ++i) {
        v.add({float(5 * i), 0, 0});
    }
    VolumeInstancesTree tree;
    tree.rebuild(2, false);
    v.into(tree);
    int n = 0;
    auto* slot0 = tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0);
    EXPECT_EQ(n, 12);
    auto* negative = tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, -1);
    EXPECT_EQ(negative, slot0);
    EXPECT_EQ(n, 12);
    // Beyond the slot count: a slot of its own, nothing written out of bounds.
    auto* beyond = tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 5000);
    ASSERT_NE(beyond, nullptr);
    EXPECT_NE(beyond, slot0);
    EXPECT_EQ(n, 12);
    EXPECT_FALSE(tree.failed);

    tree.clear();
    EXPECT_FALSE(tree.enabled);
    EXPECT_EQ(tree.intersectRay({-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0), 0);
    tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0);
    EXPECT_EQ(n, 0);

    tree.rebuild(2, true);
    v.into(tree);
    // Set up after the volumes are added, so that the failure strikes inside ensureBuilt and not
    // in addVolume.
    KUtils::vallocTesting::failNext(1);
    EXPECT_FALSE(tree.ensureBuilt());
    KUtils::vallocTesting::reset();
    EXPECT_TRUE(tree.failed);
    // Allocation works again by now, yet failed stays set and stops each query before it retries
    // the build; only rebuild resets it.
    EXPECT_EQ(tree.intersectRay({-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0), 0);
    EXPECT_EQ(tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0), nullptr);
    EXPECT_EQ(n, 0);
    // The next frame starts clean.
    tree.rebuild(2, true);
    v.into(tree);
    tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 1);
    EXPECT_EQ(n, 12);
}

TEST(VolumeInstancesTree, RejectedBoxesAreAbsent) {
    fluidTesting::LogCapture log(false);
    VolumeSet v;
    v.add({0, 0, 0});
    VolumeInstancesTree tree;
    tree.rebuild(1, true);
    // The first box has its minimum x above its maximum, the second a NaN corner. Both must leave
    // the primitive count unchanged, which is how addVolume notices a refusal.
    tree.addVolume(v.shaders[0].get(), KUtils::StaticBox(Vector(1, 0, 0), Vector(0, 1, 1)));
    tree.addVolume(v.shaders[0].get(), KUtils::StaticBox(Vector(0, 0, 0), Vector(NAN, 1, 1)));
    EXPECT_EQ(tree.primitiveCount, 0u);
    EXPECT_EQ(tree.intersectRay({-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, 0), 0);
}
