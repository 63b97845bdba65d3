/*
 * Fires the same rays at a tree from one thread and from many, and requires equal results. The
 * first test compares eight interleaved walks against a serial walk for three builder names. The
 * second lets sixteen threads query an instance tree with no explicit build call before them, then
 * checks the hit counts and the tree's final state.
 */
#include "fluid/volume/quasi_nd_tree.h"
#include "fluid/volume/volume_instances_tree.h"

#include "fluid/util/testing/log_capture.h"
#include "fluid/volume/testing/tree_fixtures.h"
#include "fluid/volume/testing/volume_lattice.h"

#include <gtest/gtest.h>

#include <thread>

using namespace TRNUtils::QuasiNDTree;
using namespace volumeTesting;

TEST(QuasiNDTreeThreads, EightThreadsAnswerAsOne) {
    const auto prims = randomBoxes(800, 21);
    const auto rays = randomRays(400, 22);
    for (const char* name : {"sah", "morton", "even"}) {
        BuilderScope scope(name);
        Tree t;
        t.reset(8, nullptr, nullptr);
        for (const auto& p : prims) {
            t.addPrimitive(0, p.get(), nullptr, 0);
        }
        t.build(nullptr, true);
        auto answers = [&](uint32_t slot, size_t from, size_t step) {
            // -1 marks a ray this slot never asked and -2 marks a miss, so a skipped ray can't
            // pass for one that hit nothing.
            std::vector<float> out(rays.size(), -1.0f);
            for (size_t i = from; i < rays.size(); i += step) {
                KUtils::RaycastQuery q;
                q.setRay(rays[i].o, rays[i].d, rays[i].tMin, rays[i].tMax);
                q.threadIndex = slot;
                out[i] = t.runQuery(q) ? q.hitDistance : -2.0f;
            }
            return out;
        };
        const std::vector<float> serial = answers(0, 0, 1);
        std::vector<std::vector<float>> parts(8);
        std::vector<std::thread> threads;
        for (uint32_t k = 0; k < 8; ++k) {
            // Each thread writes only parts[k] and uses k as its query slot, so the threads share
            // no output element.
            threads.emplace_back([&, k] { parts[k] = answers(k, k, 8); });
        }
        for (auto& th : threads) {
            th.join();
        }
        for (size_t i = 0; i < rays.size(); ++i) {
            // Ray i was answered by thread i % 8, for example ray 13 by thread 5. The distances
            // must match exactly, without a tolerance.
            EXPECT_EQ(parts[i % 8][i], serial[i]) << name << " ray " << i;
        }
    }
}

TEST(QuasiNDTreeThreads, SixteenThreadsRaceTheFirstBuild) {
    fluidTesting::LogCapture log(false);
    VolumeSet v;
    for (int i = 0; i < 40; ++i) {
        // Four rows of ten positions, 5 apart; the ray along x is expected to meet one row, hence
        // 10.
        v.add({float(5 * (i % 10)), float(5 * (i / 10)), 0});
    }
    TrnVolume::VolumeInstancesTree tree;
    tree.rebuild(16, false);
    v.into(tree);
    std::vector<int> counts(16, -1);
    std::vector<std::thread> threads;
    for (int k = 0; k < 16; ++k) {
        threads.emplace_back([&, k] {
            int n = 0;
            tree.collectSegmentHits(n, {-1, 2, 2}, {1, 0, 0}, 0.0f, 100.0f, k);
            counts[size_t(k)] = n;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int c : counts) {
        EXPECT_EQ(c, 10);
    }
    EXPECT_TRUE(tree.isBuilt());
    EXPECT_FALSE(tree.failed);
}
