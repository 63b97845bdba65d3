/*
 * Checks the kd-tree builder through small sets with known answers and large random ones checked
 * by rule. The tests fill a pool with numbered points, build the tree and walk it from the root,
 * following the parent's flags to tell leaves from inner nodes. The ids show that no record is
 * lost or doubled when records are copied to new places. selectNth is also tested alone, against a
 * sorted copy of the coordinates. The random generators have fixed seeds, and the expectations
 * rest on the tree's rules rather than on particular random values.
 */
#include "core/point_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

using namespace KUtils;

namespace {

// Meets buildPointTree's demands on a record: plain data with the position first. The id survives
// the re-packing, whereas a record's address does not.
struct TestPoint {
    float position[3];
    int32_t id;
};

using Set = PoolSet<TestPoint>;

// The pool's allocate expects its caller to hold the lock.
void add(Set& set, float x, float y, float z, int32_t id) {
    CriticalSectionLock hold(set.points.lock());
    *set.points.allocate(1) = TestPoint{{x, y, z}, id};
}

// Every leaf under a child in visiting order (left before right).
void collectLeaves(const void* child, bool leaf, std::vector<const PointTreeLeaf*>& out) {
    // A child pointer does not say what it points to, so the caller passes the kind, read from the
    // parent's flags or from rootKind.
    if (leaf) {
        out.push_back(static_cast<const PointTreeLeaf*>(child));
        return;
    }
    const auto* node = static_cast<const PointTreeNode*>(child);
    collectLeaves(node->left, (node->flags & kPointTreeLeftLeaf) != 0, out);
    collectLeaves(node->right, (node->flags & kPointTreeRightLeaf) != 0, out);
}

std::vector<const PointTreeLeaf*> leavesOf(const Set& set) {
    std::vector<const PointTreeLeaf*> out;
    // The root is null when the set had fewer than two points; the answer is then empty.
    if (set.root) {
        collectLeaves(set.root, set.rootKind == kPointTreeLeaf, out);
    }
    return out;
}

int countUnder(const void* child, bool leaf) {
    std::vector<const PointTreeLeaf*> leaves;
    collectLeaves(child, leaf, leaves);
    int n = 0;
    for (const PointTreeLeaf* l : leaves) {
        n += l->count;
    }
    return n;
}

// The structure's rules, node by node: children's points on their side of the split, leaves
// of 1 to 8 points with copies of their records' positions inside their boxes, inner boxes
// enclosing their subtrees. Answers the subtree's depth.
int checkSubtree(const void* child, bool leaf, const float* outerMin, const float* outerMax,
                 std::set<int32_t>& ids) {
    // ids is shared by the whole walk, so a record reached through two leaves fails its second
    // insertion. The caller compares the final size with the number of points to find lost ones.
    if (leaf) {
        const auto* l = static_cast<const PointTreeLeaf*>(child);
        EXPECT_GE(l->count, 1);
        EXPECT_LE(l->count, 8);
        for (int k = 0; k < l->count; ++k) {
            const auto* record = static_cast<const TestPoint*>(l->records[k]);
            for (int a = 0; a < 3; ++a) {
                EXPECT_EQ(l->positions[k][a], record->position[a]);
                EXPECT_GE(record->position[a], l->boxMin[a]);
                EXPECT_LE(record->position[a], l->boxMax[a]);
                EXPECT_GE(record->position[a], outerMin[a]);
                EXPECT_LE(record->position[a], outerMax[a]);
            }
            EXPECT_TRUE(ids.insert(record->id).second) << "record " << record->id << " twice";
        }
        // A leaf counts as depth 1, matching the builder, which starts its root at depth 1.
        return 1;
    }
    const auto* node = static_cast<const PointTreeNode*>(child);
    const int axis = int(node->flags & kPointTreeAxisMask);
    EXPECT_LT(axis, 3);
    std::vector<const PointTreeLeaf*> left, right;
    collectLeaves(node->left, (node->flags & kPointTreeLeftLeaf) != 0, left);
    collectLeaves(node->right, (node->flags & kPointTreeRightLeaf) != 0, right);
    // All leaves below each child are checked, not just direct ones, so a point that strays deeper
    // down is still found.
    for (const PointTreeLeaf* l : left) {
        for (int k = 0; k < l->count; ++k) {
            EXPECT_LE(l->positions[k][axis], node->split);
        }
    }
    for (const PointTreeLeaf* l : right) {
        for (int k = 0; k < l->count; ++k) {
            // Equality is allowed on the right because a median split can leave coordinates equal
            // to split on both sides.
            EXPECT_GE(l->positions[k][axis], node->split);
        }
    }
    const int dl = checkSubtree(node->left, (node->flags & kPointTreeLeftLeaf) != 0, node->boxMin,
                                node->boxMax, ids);
    const int dr = checkSubtree(node->right, (node->flags & kPointTreeRightLeaf) != 0, node->boxMin,
                                node->boxMax, ids);
    return 1 + std::max(dl, dr);
}

} // namespace

// Runs over both thresholds: 2 is the first count with a tree, 9 the first with an inner root.
// Nine points have x from 0 to 8 and mean 4, so they split into 5 and 4, two leaves at depth 2.
TEST(PointTree, NoTreeBelowTwoRecordsAndOneLeafUpToEight) {
    for (int n = 0; n <= 9; ++n) {
        Set set;
        for (int i = 0; i < n; ++i) {
            add(set, float(i), float(i % 3), 0.0f, i);
        }
        buildPointTree(set);
        if (n < 2) {
            EXPECT_EQ(set.root, nullptr) << n;
            // The build sets the depth to 0 before it returns early; a fresh set has 1.
            EXPECT_EQ(set.maxDepth, 0) << n;
            continue;
        }
        ASSERT_NE(set.root, nullptr) << n;
        if (n <= 8) {
            EXPECT_EQ(set.rootKind, kPointTreeLeaf) << n;
            EXPECT_EQ(set.maxDepth, 1) << n;
            const auto* leaf = static_cast<const PointTreeLeaf*>(set.root);
            EXPECT_EQ(leaf->count, n);
            EXPECT_EQ(leaf->boxMin[0], 0.0f);
            EXPECT_EQ(leaf->boxMax[0], float(n - 1));
            // y is i % 3, so it reaches 2 only from the third point on.
            EXPECT_EQ(leaf->boxMax[1], n >= 3 ? 2.0f : 1.0f);
        } else {
            EXPECT_EQ(set.rootKind, kPointTreeNode);
            EXPECT_EQ(set.maxDepth, 2);
        }
    }
}

TEST(PointTree, InnerNodesSplitTheWidestAxisAtTheMean) {
    struct Case {
        float step[3]; // point i at i × step
        int axis;
    };
    // Ten points 0..9 along each axis direction: the mean 4.5 splits them five and five.
    const Case cases[] = {
        {{1.0f, 0.5f, 0.25f}, 0}, {{0.5f, 1.0f, 0.25f}, 1},
        {{0.25f, 0.5f, 1.0f}, 2}, {{1.0f, 1.0f, 0.0f}, 0}, // equal extents keep x
        {{0.0f, 1.0f, 1.0f}, 1},                           // z must exceed the larger of x and y
    };
    for (const Case& c : cases) {
        Set set;
        // Out of order, so that the partition has work to do.
        const int order[10] = {7, 2, 9, 0, 5, 4, 8, 1, 6, 3};
        for (int i : order) {
            add(set, c.step[0] * float(i), c.step[1] * float(i), c.step[2] * float(i), i);
        }
        buildPointTree(set);
        ASSERT_EQ(set.rootKind, kPointTreeNode);
        const auto* root = static_cast<const PointTreeNode*>(set.root);
        EXPECT_EQ(int(root->flags & kPointTreeAxisMask), c.axis);
        EXPECT_EQ(root->flags & (kPointTreeLeftLeaf | kPointTreeRightLeaf),
                  kPointTreeLeftLeaf | kPointTreeRightLeaf);
        const float extent = c.step[c.axis] * 9.0f;
        // The points are evenly spaced from 0, so their mean is half the extent: 9 / 2 = 4.5, with
        // 4 the last coordinate on the left and 5 the first on the right.
        EXPECT_FLOAT_EQ(root->split, extent / 2.0f);
        EXPECT_EQ(countUnder(root->left, true), 5);
        EXPECT_EQ(countUnder(root->right, true), 5);
        EXPECT_EQ(root->radius, 1e18f);
        // The children's boxes are their own points'.
        const auto* left = static_cast<const PointTreeLeaf*>(root->left);
        const auto* right = static_cast<const PointTreeLeaf*>(root->right);
        EXPECT_FLOAT_EQ(left->boxMax[c.axis], c.step[c.axis] * 4.0f);
        EXPECT_FLOAT_EQ(right->boxMin[c.axis], c.step[c.axis] * 5.0f);
        EXPECT_FLOAT_EQ(root->boxMax[c.axis], extent);
    }
}

// With no extent on any axis the split falls to x, and the mean 0.25 puts every point on the left,
// which forces the median. The left child then takes the larger half: 5 of 9, 10 of 20, 11 of 21.
TEST(PointTree, EqualPositionsTakeTheMedianSplit) {
    for (int n : {9, 20, 21, 1000}) {
        Set set;
        for (int i = 0; i < n; ++i) {
            add(set, 0.25f, 0.75f, 0.0f, i);
        }
        buildPointTree(set);
        ASSERT_EQ(set.rootKind, kPointTreeNode);
        const auto* root = static_cast<const PointTreeNode*>(set.root);
        EXPECT_EQ(root->split, 0.25f);
        EXPECT_EQ(countUnder(root->left, (root->flags & kPointTreeLeftLeaf) != 0), (n + 1) / 2);
        std::set<int32_t> ids;
        checkSubtree(set.root, false, root->boxMin, root->boxMax, ids);
        EXPECT_EQ(int(ids.size()), n);
    }
    // Many equal coordinates cost linear work per level, not quadratic.
    Set big;
    for (int i = 0; i < 200000; ++i) {
        add(big, 0.5f, 0.5f, 0.0f, i);
    }
    // No time is measured here. Full partitions would shrink the range by one record each, from
    // 200000 down to the middle, about 15 billion steps for the root alone, so a loss of the
    // shortcut shows as a very slow test.
    buildPointTree(big);
    EXPECT_EQ(countUnder(big.root, false), 200000);
}

TEST(PointTree, SelectNthOrdersAroundTheTarget) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        const int n = 1 + int(random() % 60);
        std::vector<TestPoint> points(static_cast<size_t>(n));
        std::vector<void*> pointers;
        for (int i = 0; i < n; ++i) {
            // Only seven different coordinates for up to 60 points, so most rounds are full of
            // ties, where the pivot handling matters.
            points[size_t(i)] = TestPoint{{float(random() % 7), 0.0f, 0.0f}, i};
            pointers.push_back(&points[size_t(i)]);
        }
        std::vector<float> sorted;
        for (const TestPoint& p : points) {
            sorted.push_back(p.position[0]);
        }
        std::sort(sorted.begin(), sorted.end());
        const int target = int(random() % unsigned(n));
        PointTreeDetail::selectNth(pointers.data(), n, 0, target);
        // Reads through the reordered pointers; the points themselves are not moved.
        const auto at = [&](int i) {
            return static_cast<TestPoint*>(pointers[size_t(i)])->position[0];
        };
        ASSERT_EQ(at(target), sorted[size_t(target)]) << round;
        for (int i = 0; i < target; ++i) {
            EXPECT_LE(at(i), at(target));
        }
        for (int i = target + 1; i < n; ++i) {
            EXPECT_GE(at(i), at(target));
        }
        // Comparing coordinates alone would miss a pointer written twice over an equal one, so the
        // pointers must still all differ.
        std::set<void*> distinct(pointers.begin(), pointers.end());
        EXPECT_EQ(int(distinct.size()), n);
    }
}

TEST(PointTree, RandomSetsKeepEveryRecordOnceOnItsSide) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // The sizes run from a single root leaf (2) to 45000 records, which need three blocks of
    // 20000.
    for (int n : {2, 17, 100, 5000, 45000}) {
        Set set;
        for (int i = 0; i < n; ++i) {
            // Some duplicates and a collinear run among uniform points.
            if (i % 10 == 3 && i > 0) {
                add(set, 0.5f, unit(random), 0.0f, i);
            } else if (i % 10 == 7 && i > 7) {
                // These copies share one position. With 45000 points there are 4499 of them, far
                // more than a leaf holds, so median splits occur deep inside a mixed tree too.
                add(set, 0.125f, 0.875f, 0.0f, i);
            } else {
                add(set, unit(random), unit(random), 0.0f, i);
            }
        }
        buildPointTree(set);
        std::set<int32_t> ids;
        // A root has no enclosing node, so the walk starts with a box that holds every point.
        const float big[3] = {1e20f, 1e20f, 1e20f}, small[3] = {-1e20f, -1e20f, -1e20f};
        const int depth = checkSubtree(set.root, set.rootKind == kPointTreeLeaf, small, big, ids);
        EXPECT_EQ(int(ids.size()), n);
        EXPECT_EQ(set.maxDepth, depth);
        // Re-packing recycles the record pool, which zeroes its count, and then allocates each
        // leaf's run anew; the total must come back to n.
        EXPECT_EQ(set.points.recordCount(), n);
    }
}

TEST(PointTree, RepackPutsEachLeafsRecordsTogetherInLeafOrder) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    Set set;
    constexpr int kCount = 50000; // more than one block of 20000
    for (int i = 0; i < kCount; ++i) {
        add(set, unit(random), unit(random), 0.0f, i);
    }
    buildPointTree(set);
    // The leaves in the leaf pool's order, their records as one run each, one run after the
    // other through the record pool's blocks.
    std::vector<const TestPoint*> poolOrder;
    // Stopping at used matters: a leaf's run never spans two blocks, so a block whose tail is too
    // short for the next run keeps unused records at its end.
    for (auto* block = set.points.firstBlock(); block; block = block->next) {
        for (int i = 0; i < block->used; ++i) {
            poolOrder.push_back(&block->elements[i]);
        }
    }
    ASSERT_EQ(int(poolOrder.size()), kCount);
    size_t next = 0;
    int leaves = 0;
    PointTreeDetail::forEachLeaf(set.leaves, [&](const PointTreeLeaf& leaf) {
        ++leaves;
        for (int k = 0; k < leaf.count; ++k) {
            ASSERT_LT(next, poolOrder.size());
            // Compares addresses, not contents: the leaves must point into the set's own pool, not
            // to the temporary one, which is gone after the build.
            EXPECT_EQ(leaf.records[k], poolOrder[next]);
            // Adjacency is required only within a leaf, since the next leaf may begin in another
            // block.
            if (k > 0) {
                EXPECT_EQ(static_cast<const TestPoint*>(leaf.records[k]),
                          static_cast<const TestPoint*>(leaf.records[k - 1]) + 1);
            }
            ++next;
        }
    });
    EXPECT_EQ(next, poolOrder.size());
    // Every leaf in the pool must be reachable from the root, so none was allocated and then
    // dropped.
    EXPECT_EQ(size_t(leaves), leavesOf(set).size());
    std::set<int32_t> ids;
    for (const TestPoint* p : poolOrder) {
        ids.insert(p->id);
    }
    EXPECT_EQ(int(ids.size()), kCount);
}
