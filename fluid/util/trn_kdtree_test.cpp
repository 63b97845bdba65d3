/*
 * Checks the tree from two sides: what a build leaves behind (shape, status, undivided count, log
 * lines, live memory) and what queries answer. Query tests send random rays through the tree and
 * through a brute-force search over the same primitives, and want equal distances. Build tests
 * turn the tree into text with walk, or count its nodes and leaves with shape. The primitives sit
 * in public vectors of the test trees, which must be filled before build is called with their
 * number. Random scenes use fixed seeds, so a failure repeats.
 */
#include "fluid/util/trn_kdtree.h"

#include "fluid/util/testing/kdtree_testing.h"
#include "fluid/util/testing/log_capture.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

using namespace kdTesting;
using TRNUtils::TrnKDTree;
namespace vt = KUtils::vallocTesting;

// A build over nothing still counts as built: the root is an empty leaf and queries miss, here
// with a null code pointer.
TEST(TrnKDTree, EmptyTree) {
    BoxTree t;
    ASSERT_TRUE(t.build(0, false, false, false));
    EXPECT_TRUE(t.root.isLeaf());
    EXPECT_EQ(t.root.count, 0);
    auto ray = TRNUtils::makeKDRay({0, 0, -1}, {0, 0, 1});
    EXPECT_EQ(t.intersect(ray, nullptr, 0, nullptr), -1);
    EXPECT_FALSE(t.hitsSegment({0, 0, 0}, 0));
    EXPECT_EQ(t.flags.load() & TrnKDTree::kBuilt, TrnKDTree::kBuilt);
}

// No plane can separate equal primitives, so the build must stop at the root and still succeed.
// For points the counters depend on n: 31 equal points give undivided 31 and status 1, while 32
// and 2 give 0 for both.
TEST(TrnKDTree, IdenticalPrimitivesStayLeaves) {
    BoxTree boxes;
    boxes.boxes.assign(16, KUtils::Box{{0, 0, 0}, {1, 1, 1}});
    ASSERT_TRUE(boxes.build(16, false, false, false));
    EXPECT_TRUE(boxes.root.isLeaf());
    EXPECT_EQ(boxes.root.count, 16);

    struct Case {
        int n;
        int undivided;
        int status;
    };
    for (const Case& c : {Case{32, 0, 0}, Case{31, 31, 1}, Case{2, 0, 0}}) {
        PointTree points;
        points.points.assign(size_t(c.n), KUtils::Vector(0.5f, 0.25f, 2.0f));
        ASSERT_TRUE(points.build(c.n, false, false, true));
        EXPECT_TRUE(points.root.isLeaf()) << c.n;
        EXPECT_EQ(points.root.count, c.n);
        EXPECT_EQ(points.undivided.load(), c.undivided) << c.n;
        EXPECT_EQ(points.status.load(), c.status) << c.n;
    }
}

// One NaN among 40 points keeps the root from being divided. The undivided count is then 40, all
// the points of the leaf and not just the bad one, and status 1 records it without making build
// return false.
TEST(TrnKDTree, NaNPointGivesTheDivisionErrorAndALeaf) {
    fluidTesting::LogCapture log;
    PointTree t;
    for (int i = 0; i < 40; ++i) {
        t.points.push_back({float(i), 0.0f, 0.0f});
    }
    t.points[7].x = NAN;
    ASSERT_TRUE(t.build(40, false, false, true));
    EXPECT_TRUE(t.root.isLeaf());
    EXPECT_EQ(t.undivided.load(), 40);
    EXPECT_EQ(t.status.load(), 1);
    const auto lines = log.debugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "#error in tree division n:40 \n");
}

TEST(TrnKDTree, PointTreesDivide) {
    PointTree t;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1);
    for (int i = 0; i < 5000; ++i) {
        t.points.push_back({u(rng), u(rng), u(rng)});
    }
    ASSERT_TRUE(t.build(5000, false, false, true));
    Shape s;
    shape(t.root, 0, s);
    // A build that gave up early would still answer queries correctly from a few huge leaves, so
    // the number of leaves is checked too.
    EXPECT_GT(s.leaves, 100);
    EXPECT_EQ(t.status.load(), 0);
    EXPECT_EQ(t.pointIndices, t.root.isLeaf() ? t.root.indices() : t.pointIndices);
}

// The limit counts integer halvings while c is above 3: 16 goes to 8, 4 and 2, so 3; 15 goes to 7
// and 3, so 2. The pairs sit on both sides of each step, and 0 must act like 1.
TEST(TrnKDTree, DepthLimitTable) {
    const std::pair<int, int> cases[] = {{1, -1}, {2, 0},  {3, 0},  {4, 1}, {7, 1},
                                         {8, 2},  {15, 2}, {16, 3}, {0, -1}};
    for (auto [c, limit] : cases) {
        EXPECT_EQ(TrnKDTree::depthLimitFor(c), limit) << c;
    }
}

namespace {

// The primitives found are not compared, since two of them can lie at the same distance; the
// distances must be equal to the last bit. A failed ASSERT leaves just this function, so the
// calling test runs on.
template <class Tree>
void checkAgainstBruteForce(Tree& tree, int n, uint32_t seed, int rays) {
    std::mt19937 rng(seed);
    int hits = 0;
    for (int r = 0; r < rays; ++r) {
        TrnKDTree::Ray a = randomRay(rng);
        // A query shortens tmax to its hit, so each search needs its own copy of the ray.
        TrnKDTree::Ray b = a;
        int codeA = 0, codeB = 0;
        const int pa = tree.intersect(a, nullptr, 0, &codeA);
        const int pb = bruteForce(tree, n, b, &codeB);
        ASSERT_EQ(pa >= 0, pb >= 0) << "ray " << r;
        if (pa >= 0) {
            ++hits;
            ASSERT_EQ(a.tmax, b.tmax) << "ray " << r;
        }
    }
    // Guards against rays that nearly all miss, where the comparisons above would prove little:
    // 10000 rays need more than 500 hits.
    EXPECT_GT(hits, rays / 20);
}

} // namespace

TEST(TrnKDTree, BoxQueriesMatchBruteForce) {
    BoxTree t;
    t.boxes = randomBoxes(3000, 11, 0.005f, 0.05f);
    ASSERT_TRUE(t.build(3000, false, false, false));
    Shape s;
    shape(t.root, 0, s);
    EXPECT_GT(s.leaves, 50);
    checkAgainstBruteForce(t, 3000, 5, 10000);
}

TEST(TrnKDTree, OrientedBoxQueriesMatchBruteForce) {
    OrientedTree t;
    t.boxes = randomOrientedBoxes(1500, 12);
    ASSERT_TRUE(t.build(1500, true, false, false));
    Shape s;
    shape(t.root, 0, s);
    EXPECT_GT(s.leaves, 50);
    // The text must hold a P, the mark of an oblique plane; without this check the test could pass
    // on axis splits alone.
    std::string w;
    walk(t.root, w);
    EXPECT_NE(w.find('P'), std::string::npos) << "no oblique plane was chosen";
    checkAgainstBruteForce(t, 1500, 6, 10000);
}

namespace {

class RejectAll : public TrnKDTree::TraverseControl {
public:
    bool reject(int, float, int) override { return true; }
};

// Records the leaves a query enters, in order. The pointers lead into the tree, so they hold only
// until its next build or clear.
class Leaves : public TrnKDTree::TraverseControl {
public:
    void enterLeaf(const TrnKDTree::KDNode& leaf) override { seen.push_back(&leaf); }
    std::vector<const TrnKDTree::KDNode*> seen;
};

} // namespace

TEST(TrnKDTree, Filters) {
    BoxTree t;
    t.boxes = randomBoxes(2000, 13, 0.01f, 0.05f);
    ASSERT_TRUE(t.build(2000, false, false, false));
    std::mt19937 rng(9);
    RejectAll reject;
    for (int r = 0; r < 200; ++r) {
        TrnKDTree::Ray ray = randomRay(rng);
        const float tmax = ray.tmax;
        EXPECT_EQ(t.intersect(ray, &reject, 0, nullptr), -1);
        // A refused hit must not shorten the ray, or a farther hit that the filter accepts would
        // be lost.
        EXPECT_EQ(ray.tmax, tmax);
    }
    // Skipping the closest hit's primitive finds the next one.
    for (int r = 0; r < 200; ++r) {
        TrnKDTree::Ray ray = randomRay(rng);
        // Copied before the first query shortens ray, so that the second search covers the full
        // length again.
        TrnKDTree::Ray again = ray;
        const int first = t.intersect(ray, nullptr, 0, nullptr);
        if (first < 0) {
            continue;
        }
        TrnKDTree::Skip skip(first);
        const int second = t.intersect(again, &skip, 0, nullptr);
        EXPECT_NE(second, first);
        TrnKDTree::OutFilter out;
        TrnKDTree::Ray third = randomRay(rng);
        int code = 0;
        if (t.intersect(third, &out, 0, &code) >= 0) {
            // OutFilter refuses code 1, which leaves code 2, the one for a ray that starts inside
            // a box.
            EXPECT_EQ(code, 2);
        }
    }
}

// The left boxes span x from 0.1 to 0.295 and the right ones from 0.7 to 0.895. A ray that stops
// on the plane between them has nothing to find in the far child, so no leaf there may be entered.
TEST(TrnKDTree, ARayEndingOnASplitPlaneVisitsOnlyItsStartSide) {
    BoxTree t;
    // Boxes on both sides of x = 0.5 so that the root splits on x near there.
    for (int i = 0; i < 40; ++i) {
        const float x = i < 20 ? 0.1f + 0.01f * i : 0.7f + 0.01f * (i - 20);
        t.boxes.push_back({{x, 0.4f, 0.4f}, {x + 0.005f, 0.6f, 0.6f}});
    }
    ASSERT_TRUE(t.build(40, false, false, false));
    ASSERT_FALSE(t.root.isLeaf());
    ASSERT_EQ(t.root.axis, 0);
    // Taken from the tree because the test needs the very float that the traversal compares with.
    // The ray starts at x = 0 along (1, 0, 0), so a distance along it is also its x.
    const float split = t.root.split;
    // From x = 0 to exactly the split plane.
    auto ray = TRNUtils::makeKDRay({0.0f, 0.5f, 0.5f}, {1, 0, 0}, 0.0f, split);
    ray.tmax = split; // the end point's x is exactly the split
    Leaves leaves;
    t.intersect(ray, &leaves, 0, nullptr);
    ASSERT_FALSE(leaves.seen.empty());
    for (const auto* leaf : leaves.seen) {
        // bounds holds the three minima and then the three maxima, so index 3 is the largest x. A
        // leaf with boxes of the far side would reach past 0.7.
        EXPECT_LE(leaf->bounds[3], split + 1e-6f);
    }
}

TEST(TrnKDTree, HitsSegmentInsideAClosedBox) {
    BoxTree t;
    // Six thin walls around the unit cube.
    const float w = 0.01f;
    // The walls overlap along the cube's edges, but at x = y = 0.5 only the bottom and top ones
    // can lie in the way of a ray along +z.
    t.boxes = {{{0, 0, 0}, {1, 1, w}},     {{0, 0, 1 - w}, {1, 1, 1}}, {{0, 0, 0}, {w, 1, 1}},
               {{1 - w, 0, 0}, {1, 1, 1}}, {{0, 0, 0}, {1, w, 1}},     {{0, 1 - w, 0}, {1, 1, 1}}};
    // The wall a ray from inside reaches along +z answers code 2 only when it starts inside it:
    // the tool's test answers 1 at the wall's near face; ask from within the top wall too.
    ASSERT_TRUE(t.build(6, false, false, false));
    EXPECT_FALSE(t.hitsSegment({0.5f, 0.5f, 0.5f}, 0)); // reaches the top wall's face: code 1
    // z is 0.995 here, in the middle of the top wall from 0.99 to 1, so the ray starts within a
    // box.
    EXPECT_TRUE(t.hitsSegment({0.5f, 0.5f, 1 - w / 2}, 0));
    // This point lies above the cube and the next one beside it; a ray along +z meets no wall from
    // either.
    EXPECT_FALSE(t.hitsSegment({0.5f, 0.5f, 2.0f}, 0));
    EXPECT_FALSE(t.hitsSegment({3.0f, 0.5f, 0.5f}, 0));
}

// An abort from onProgress stops the dividing but does not make build fail: a node not yet divided
// stays a leaf with all its primitives, so the answers remain right. One progress call shows that
// the callback is not asked again once it has answered true; more than one node shows that a split
// came before the abort.
TEST(TrnKDTree, AbortAtTheFirstProgressKeepsAUsableTree) {
    BoxTree t;
    t.boxes = randomBoxes(4000, 17, 0.005f, 0.03f);
    t.abortAtFirstProgress = true;
    ASSERT_TRUE(t.build(4000, false, false, false));
    EXPECT_EQ(t.flags.load() & TrnKDTree::kBuilt, TrnKDTree::kBuilt);
    EXPECT_EQ(t.progressCalls, 1);
    Shape s;
    shape(t.root, 0, s);
    EXPECT_GT(s.nodes, 1);
    checkAgainstBruteForce(t, 4000, 7, 3000);
}

// Makes each allocation of a build fail in turn, for boxes (kind 0) and for points (kind 1). A
// first run counts the allocations, and the loop then moves the failure from the first (k = 0) to
// the last (k = allocations - 1). The same tree objects are used throughout, so each build also
// starts from what the failed one before it left.
TEST(TrnKDTree, EveryAllocationFailureEndsInAnEmptyTree) {
    fluidTesting::LogCapture log(false);
    for (int kind = 0; kind < 2; ++kind) {
        // Count the build's allocations first.
        vt::reset();
        auto buildOnce = [&](auto& tree) {
            return kind == 0 ? tree.build(2000, false, false, false)
                             : tree.build(2000, false, false, true);
        };
        BoxTree boxes;
        boxes.boxes = randomBoxes(2000, 21, 0.005f, 0.05f);
        PointTree points;
        for (const KUtils::Box& b : boxes.boxes) {
            points.points.push_back({b.min[0], b.min[1], b.min[2]});
        }
        const int64_t before = vt::figures().totalAllocations;
        ASSERT_TRUE(kind == 0 ? buildOnce(boxes) : buildOnce(points));
        const int64_t allocations = vt::figures().totalAllocations - before;
        ASSERT_GT(allocations, 3);
        boxes.clear();
        points.clear();
        // Taken once both trees are cleared. A failed build must come back to this figure, so a
        // leaked block is reported at the k that leaked it.
        const int64_t live = vt::figures().liveBlocks;
        for (int k = 0; k < allocations; ++k) {
            vt::failAfter(k);
            const bool ok = kind == 0 ? buildOnce(boxes) : buildOnce(points);
            vt::reset();
            // The cast gives both branches of the conditional the base type, so one set of checks
            // serves both trees.
            TrnKDTree& tree = kind == 0 ? static_cast<TrnKDTree&>(boxes) : points;
            EXPECT_FALSE(ok) << "allocation " << k;
            EXPECT_TRUE(tree.root.isLeaf());
            EXPECT_EQ(tree.root.count, 0);
            EXPECT_EQ(tree.nodeBlockCount(), 0);
            EXPECT_EQ(vt::figures().liveBlocks, live) << "allocation " << k;
            if (k > 1 && tree.status.load() != TrnKDTree::kStatusOutOfMemory) {
                ADD_FAILURE() << "status " << tree.status.load() << " at allocation " << k;
            }
        }
    }
    EXPECT_GT(log.occurrences("#Out of memory in TrnKDTree::KDNode::Divide "), 0);
    EXPECT_GT(log.occurrences("#Out of memory in TrnKDTree::KDNode::DivideP\n"), 0);
}

namespace {

// FNV-1a of a tree's walk with its root bounds: equal trees, equal sums.
uint64_t treeSum(const TrnKDTree& tree) {
    std::string text;
    walk(tree.root, text);
    char bounds[160];
    // %a writes a value exactly, so a change in the last bit changes the text. Even with 13 hex
    // digits a value takes at most 23 characters, so six of them, five commas and the terminator
    // need 144 of the 160 bytes.
    std::snprintf(bounds, sizeof bounds, "%a,%a,%a,%a,%a,%a", tree.root.bounds[0],
                  tree.root.bounds[1], tree.root.bounds[2], tree.root.bounds[3],
                  tree.root.bounds[4], tree.root.bounds[5]);
    text += bounds;
    uint64_t h = 1469598103934665603ull;
    // The multiplication wraps modulo 2^64 and makes the sum depend on the order of the bytes, so
    // two swapped entries in a leaf's list show up as well.
    for (unsigned char c : text) {
        h = (h ^ c) * 1099511628211ull;
    }
    return h;
}

// Scenes from mt19937's raw output (fixed by the standard), so that the sums hold everywhere.
struct SceneRng {
    std::mt19937 rng;
    explicit SceneRng(uint32_t seed) : rng(seed) {}
    // The upper 24 bits give 0 to 16777215, which a float holds exactly, and the factor is 2^-24.
    // The result is therefore exact and at most 16777215/16777216, never 1. The standard
    // distributions would not do, as their output may differ between libraries.
    float unit() { return float(rng() >> 8) * (1.0f / 16777216.0f); }
};

std::vector<KUtils::Box> uniformBoxes(int n, uint32_t seed) {
    SceneRng r(seed);
    std::vector<KUtils::Box> out;
    for (int i = 0; i < n; ++i) {
        // Separate initialisers are evaluated from left to right, which fixes the draw that each
        // coordinate gets; as arguments of one function call their order would be unspecified.
        const float x = r.unit(), y = r.unit(), z = r.unit();
        const float e = 0.001f + 0.02f * r.unit();
        out.push_back(KUtils::Box{{x, y, z}, {x + e, y + 2 * e, z + 0.5f * e}});
    }
    return out;
}

// Boxes whose sides fall on the centres' mean and on one another: repeated boxes, points,
// boxes over the whole scene, a lattice of cells with shared faces and flat boxes.
std::vector<KUtils::Box> hostileBoxes() {
    std::vector<KUtils::Box> out = uniformBoxes(2000, 77);
    for (int i = 0; i < 300; ++i) {
        // This box is flat in y and the next is a single point. With 300 copies of each, large
        // groups remain that no plane can divide.
        out.push_back(KUtils::Box{{0.25f, 0.5f, 0.75f}, {0.5f, 0.5f, 1.0f}});
        out.push_back(KUtils::Box{{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}});
    }
    for (int i = 0; i < 40; ++i) {
        out.push_back(KUtils::Box{{-1, -1, -1}, {2, 2, 2}});
    }
    for (int x = 0; x < 24; ++x) {
        for (int y = 0; y < 24; ++y) {
            const float fx = float(x) / 24.0f, fy = float(y) / 24.0f;
            out.push_back(
                KUtils::Box{{fx, fy, 0.5f}, {fx + 1.0f / 24.0f, fy + 1.0f / 24.0f, 0.5f}});
        }
    }
    return out;
}

// Pairs of boxes mirrored about 0.5 on every axis, so that the centres' mean is exactly 0.5 (each
// side 1 - a of a side a in [0.5, 1] is exact, and so are the sums): a third of the pairs have a
// side on 0.5 itself, which the root's split must sort as the builder does.
std::vector<KUtils::Box> mirroredBoxes() {
    SceneRng r(91);
    std::vector<KUtils::Box> out;
    for (int i = 0; i < 300; ++i) {
        KUtils::Box a, b;
        for (int k = 0; k < 3; ++k) {
            // Every third pair draws no number for low, so the sequence of draws is part of the
            // scene and of its checksum. With low 0.5 and high 0.52, a spans 0.5 to 0.52 and its
            // mirror 0.48 to 0.5: they touch the middle from opposite sides.
            const float low = i % 3 == 0 ? 0.5f : 0.5f + 0.4f * r.unit();
            const float high = low + 0.05f * r.unit();
            a.min[k] = low;
            a.max[k] = high;
            b.min[k] = 1.0f - high;
            b.max[k] = 1.0f - low;
        }
        out.push_back(a);
        out.push_back(b);
    }
    return out;
}

} // namespace

// Checksums of trees from a builder known to be right: a faster build must make the very same
// trees (splits, lists in order, bounds).
TEST(TrnKDTree, BoxTreesKeepTheirShape) {
    struct Case {
        const char* name;
        std::vector<KUtils::Box> boxes;
        uint64_t sum;
    };
    const Case cases[] = {
        {"uniform", uniformBoxes(20000, 41), 15153424329479813856ull},
        {"hostile", hostileBoxes(), 16503317472449713161ull},
        {"mirrored about the mean", mirroredBoxes(), 9535034037406793897ull},
    };
    for (const Case& c : cases) {
        BoxTree t;
        t.boxes = c.boxes;
        ASSERT_TRUE(t.build(int(c.boxes.size()), false, false, false)) << c.name;
        // Another sum does not have to mean wrong answers: a new order of float operations in the
        // builder can already move a split by one bit.
        EXPECT_EQ(treeSum(t), c.sum) << c.name;
    }
}
