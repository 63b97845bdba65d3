/*
 * Builds a k-d tree over boxes, points or oriented boxes and intersects rays with it. build copies
 * the data of the primitives into one flat temporary array, gives the root a list of all the
 * indices, and divides it recursively; each split takes a pair of child nodes from a pool and
 * passes on to divideChildren, which gives the upper subtrees to pool threads. The threads share
 * the node pools, the progress counter, the status and the abort flag, and every divider leaves
 * its node a usable leaf when it stops early. The finished tree keeps only primitive indices, so
 * intersect goes back to the tree's own callbacks for the exact test.
 */
#include "fluid/util/trn_kdtree.h"

#include "core/thread_count.h"
#include "core/thread_manager.h"
#include "fluid/util/log_message.h"
#include "fluid/util/trn_parallel.h"
#include "platform/os/event.h"

#include <cmath>
#include <cstring>
#include <new>

namespace TRNUtils {

namespace {

using KDNode = TrnKDTree::KDNode;
using MBNode = TrnKDTree::MBNode;

// An empty box is inverted, min above max, so that the first point included replaces both ends.
constexpr float kEmptyMin = 1e20f;
constexpr float kEmptyMax = -1e20f;

// Leaf sizes below which nodes are not split.
constexpr int kMaxLeafBoxes = 15;
constexpr int kMaxLeafPoints = 31;

// The layout is min x, y, z, then max x, y, z, as build writes it. The array exists only while
// build divides. The index is widened before multiplying because i * 6 overflows an int from about
// 358 million primitives on.
const float* box(const TrnKDTree& t, int i) {
    return t.primitives + size_t(i) * 6;
}
// How many boxes ahead a walk over a node's boxes asks for the cache lines of a box (24 bytes,
// which can straddle two lines).
constexpr int kLookAhead = 32;
void prefetchBox(const TrnKDTree& t, int i) {
    __builtin_prefetch(box(t, i));
    __builtin_prefetch(box(t, i) + 5);
}
// Three floats per point, matching the stride build picks for point trees.
const float* point(const TrnKDTree& t, int i) {
    return t.primitives + size_t(i) * 3;
}
// a0, a1, a2, then the centre.
const float* oriented(const TrnKDTree& t, int i) {
    return t.primitives + size_t(i) * 12;
}

void emptyBounds(float* b) {
    b[0] = b[1] = b[2] = kEmptyMin;
    b[3] = b[4] = b[5] = kEmptyMax;
}

// Grows b to hold v (a NaN coordinate grows nothing).
void include(float* b, const float* v) {
    for (int k = 0; k < 3; ++k) {
        if (v[k] < b[k]) {
            b[k] = v[k];
        }
        // Not an else of the test above: the first point put into an empty box has to set both its
        // min and its max.
        if (v[k] > b[3 + k]) {
            b[3 + k] = v[k];
        }
    }
}

// Intersects two boxes in place. fmax and fmin return the other operand when one is NaN, so a NaN
// bound gives way to a number. Clipping to an empty box leaves the result inverted.
void clip(float* bounds, const float* to) {
    for (int k = 0; k < 3; ++k) {
        bounds[k] = std::fmax(bounds[k], to[k]);
        bounds[3 + k] = std::fmin(bounds[3 + k], to[3 + k]);
    }
}

// Decides whether a split gains enough. Items on both sides number left + right - count, and an
// eighth of them is held against the split. With count 100, left 60 and right 56, 16 are shared
// and the limit is 100 - 2 - 2 = 96, so 60 passes. With count 16 and 15 on each side the limit is
// 16 - 1 - 2 = 13 and the split is refused. When each item is on at least one side, both children
// are at least three items smaller than the parent, which ends the recursion.
bool acceptable(int count, int left, int right) {
    const int larger = left > right ? left : right;
    return larger < count - (left + right - count) / 8 - 2;
}

float dot3(const float* a, const float* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Normalises v to length `length` unless it is zero.
void setLength(float* v, float length) {
    const float n = std::sqrt(dot3(v, v));
    const float largest = std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2])));
    // The strict comparison fails for a zero vector (0 < 0) and for a NaN length, so neither is
    // divided by n.
    if (largest < 1e18f * n) {
        for (int k = 0; k < 3; ++k) {
            v[k] = v[k] / n * length;
        }
    }
}

// Allocates at least one element, so a null result always means a failed allocation and not an
// empty list.
int32_t* copyList(const int32_t* from, int n) {
    int32_t* list = allocIntArray(size_t(n > 0 ? n : 1));
    if (list && n > 0) {
        std::memcpy(list, from, size_t(n) * sizeof(int32_t));
    }
    return list;
}

// Copies the chosen axis's two lists out of the scratch block of all axes, frees the block and
// lets the node's own item list go. When a copy cannot be had the message is logged and the
// node keeps its items.
bool takeChosenLists(KDNode& node, int32_t* lists, int n, int leftCount, int rightCount, int chosen,
                     const char* failure, int32_t*& leftList, int32_t*& rightList) {
    // Each list has n slots in the block, left before right for each axis. With n = 20 and chosen
    // = 1 the left list starts at slot 40 and the right one at slot 60.
    leftList = copyList(lists + size_t(2 * chosen) * n, leftCount);
    rightList = leftList ? copyList(lists + size_t(2 * chosen + 1) * n, rightCount) : nullptr;
    // The block is released before the results are checked, so callers must not free it again on
    // either outcome.
    freeIntArray(lists);
    if (!leftList || !rightList) {
        freeIntArray(leftList);
        logMessage("%s", failure);
        return false;
    }
    // From here on an index pointer the caller took from the node is stale, and the caller must
    // replace node.items with the children.
    if (node.ownsItems && node.items) {
        freeIntArray(static_cast<int32_t*>(node.items));
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Nodes and pools

KDNode& KDNode::child(int i) {
    // items is untyped, and the two node types have different sizes, so childrenKind must match
    // the array or the index would step by the wrong stride.
    if (childrenKind == 1) {
        return static_cast<MBNode*>(items)[i];
    }
    return static_cast<KDNode*>(items)[i];
}

// Returns the node to an empty leaf. Only a leaf's items are an index list; in a split node the
// same pointer leads to children that live in a pool block, so they are left for freeBlocks.
void KDNode::clear() {
    if (isLeaf() && ownsItems && items) {
        freeIntArray(static_cast<int32_t*>(items));
    }
    split = 0.0f;
    count = 0;
    items = nullptr;
    emptyBounds(bounds);
    axis = kLeaf;
    childrenKind = 0;
    ownsItems = 1;
}

template <class Node>
Node* TrnKDTree::NodePool<Node>::takeTwo() {
    Node* two = nullptr;
    int pairs = 0;
    return takePairs(1, two, pairs) ? two : nullptr;
}

// Hands out up to maxPairs adjacent pairs under the pool's lock, starting a new block when the
// current one has no room for two nodes. Returns false, with nothing taken, when a block cannot be
// allocated or recorded.
template <class Node>
bool TrnKDTree::NodePool<Node>::takePairs(int maxPairs, Node*& first, int& pairs) {
    KovaOS::CriticalSectionScope scope(lock);
    if (!current || used + 2 > kBlockNodes) {
        Node* block = allocArray<Node>(kBlockNodes);
        if (!block) {
            return false;
        }
        // Every node of the block is constructed now, handed out or not, because freeBlocks calls
        // clear on all of them.
        for (int i = 0; i < kBlockNodes; ++i) {
            ::new (static_cast<void*>(block + i)) Node();
        }
        if (!blocks.append(block)) {
            freeArray(block);
            return false;
        }
        current = block;
        used = 0;
    }
    // The caller may get fewer pairs than it asked for: with 10 nodes left in the block, a request
    // for 32 pairs yields 5. Pairs are not carried over into the next block.
    pairs = std::min(maxPairs, (kBlockNodes - used) / 2);
    first = current + used;
    used += 2 * pairs;
    return true;
}

namespace {

// A subtree divided on a pool thread takes its child pairs from a run of pairs it holds: every
// split of a parallel build takes a pair, and one lock for them all is what the threads would
// otherwise queue on. Pairs left over stay empty leaves in their block.
template <class Node>
struct PairRun {
    TrnKDTree::NodePool<Node>* pool = nullptr;
    Node* next = nullptr;
    int pairs = 0;
};
constexpr int kPairsPerRun = 32;
// The pool pointer of a run is null outside a PairRunScope, which makes takePair go to the pool
// directly.
thread_local PairRun<KDNode> tKDPairs;
thread_local PairRun<MBNode> tMBPairs;

template <class Node>
Node* takePair(TrnKDTree::NodePool<Node>& pool, PairRun<Node>& run) {
    // The thread that called build has no run installed for this tree, so it takes its pairs one
    // at a time under the lock.
    if (run.pool != &pool) {
        return pool.takeTwo();
    }
    // The count is filled in by takePairs and can be below kPairsPerRun near the end of a block.
    // On failure it stays zero, so a later call tries again.
    if (run.pairs == 0 && !pool.takePairs(kPairsPerRun, run.next, run.pairs)) {
        return nullptr;
    }
    Node* two = run.next;
    run.next += 2;
    --run.pairs;
    return two;
}

// Installs the calling thread's runs of pairs of a tree for one scope; the thread's previous
// runs come back after it (a procedure that could not start runs on the thread that made it).
class PairRunScope {
public:
    // Keeps copies of the thread's runs before replacing them with empty ones for this tree; the
    // first split then fetches a fresh run.
    explicit PairRunScope(TrnKDTree& tree) : m_kd(tKDPairs), m_mb(tMBPairs) {
        tKDPairs = {&tree.kdPool, nullptr, 0};
        tMBPairs = {&tree.mbPool, nullptr, 0};
    }
    ~PairRunScope() {
        tKDPairs = m_kd;
        tMBPairs = m_mb;
    }
    PairRunScope(const PairRunScope&) = delete;
    PairRunScope& operator=(const PairRunScope&) = delete;

private:
    PairRun<KDNode> m_kd;
    PairRun<MBNode> m_mb;
};

} // namespace

// Walks the blocks rather than the tree, so leaf lists are freed wherever their node hangs. It
// takes no lock, so no thread may still be taking nodes from the pool.
template <class Node>
void TrnKDTree::NodePool<Node>::freeBlocks() {
    for (Node* block : blocks) {
        for (int i = 0; i < kBlockNodes; ++i) {
            block[i].clear();
        }
        freeArray(block);
    }
    blocks.clear();
    current = nullptr;
    used = 0;
}

// The pools' members are defined here but called from inline members of the header in other
// libraries; an optimised build may inline every use in this file and emit none.
template struct TrnKDTree::NodePool<TrnKDTree::KDNode>;
template struct TrnKDTree::NodePool<TrnKDTree::MBNode>;

// ---------------------------------------------------------------------------------------------
// The tree

TrnKDTree::TrnKDTree() = default;

TrnKDTree::~TrnKDTree() {
    clear();
}

// getBox and getPoint are each defined here through the other, so a concrete tree has to supply at
// least one of them, or the two would call each other without end.
void TrnKDTree::getBox(int primitive, KUtils::Box& b) {
    const KUtils::Vector p = getPoint(primitive);
    for (int k = 0; k < 3; ++k) {
        b.min[k] = b.max[k] = p[k];
    }
}

KUtils::Vector TrnKDTree::getPoint(int primitive) {
    KUtils::Box b;
    getBox(primitive, b);
    return b.centre();
}

// Measures to the point getPoint gives for the primitive, not to its surface.
float TrnKDTree::distanceSquared(int primitive, const KUtils::Vector& p) {
    const KUtils::Vector d = getPoint(primitive) - p;
    return KUtils::dot(d, d);
}

// Point leaves do not own their items, which are ranges of the single pointIndices array, so that
// array is freed once here. In the other builds the leaves own their lists, and the pools and the
// root free them.
void TrnKDTree::clear() {
    kdPool.freeBlocks();
    mbPool.freeBlocks();
    root.clear();
    if (pointIndices) {
        freeIntArray(pointIndices);
        pointIndices = nullptr;
    }
    flags.store(0);
}

// Deepest level at which divideChildren still starts threads; -1 means none. 8 threads halve to 4
// and then 2, giving 2, so depths 0 to 2 start threads and up to 8 subtrees run at once. 2 or 3
// threads give 0.
int TrnKDTree::depthLimitFor(int c) {
    if (c <= 1) {
        return -1;
    }
    int limit = 0;
    while (c > 3) {
        c /= 2;
        ++limit;
    }
    return limit;
}

// The status is stored before the abort is raised; the dividers then return at their next check,
// and build reads the status once they are done.
void TrnKDTree::outOfMemory() {
    status.store(kStatusOutOfMemory);
    setAbort();
}

// Adds to the shared counter and returns true when the build should stop. In a serial build
// onProgress is called right here with the new total.
bool TrnKDTree::addProgress(int32_t amount) {
    if (depthLimit >= 0) {
        // Parallel: the waiting root forwards the counter.
        KovaOS::CriticalSectionScope scope(kdPool.lock);
        progressCounter.fetch_add(amount);
        return aborted();
    }
    // fetch_add returns the value before the addition, so the amount is added once more to get the
    // new total.
    const int32_t now = progressCounter.fetch_add(amount) + amount;
    if (onProgress(now)) {
        setAbort();
    }
    return aborted();
}

void TrnKDTree::divide(KDNode& node, int depth) {
    const int32_t f = flags.load();
    if (f & kOrientedBoxes) {
        KDNode::DivideMB(node, *this, depth);
    } else if (f & kPoints) {
        KDNode::DivideP(node, *this, depth);
    } else {
        KDNode::Divide(node, *this, depth);
    }
}

// One child's subtree on a pool thread.
class TrnKDTree::MTDivide : public KUtils::ThreadProcedure {
public:
    MTDivide(KDNode& node, TrnKDTree& tree, int depth) : node(node), tree(tree), depth(depth) {}
    void run(void*) override {
        {
            // The inner block ends this scope before done is set, so the thread's former runs are
            // back before the waiting thread can go on.
            PairRunScope pairs(tree);
            tree.divide(node, depth);
        }
        running.store(0);
        // Must stay the last access to this object: it lives on the stack of divideChildren, which
        // may return as soon as the event is set.
        done.set();
    }
    const char* threadName() override { return "TrnKDTree::MTDivide"; }

    KDNode& node;
    TrnKDTree& tree;
    int depth;
    std::atomic<int32_t> running{1};
    KovaOS::Event done{KovaOS::Event::Reset::Manual};
};

// Divides both children of a freshly split node and returns only when both are finished. A node
// split at depth 8 reports a fixed amount for everything below it, and deeper splits report
// nothing.
void TrnKDTree::divideChildren(KDNode& node, int depth) {
    if (depth == 8 && addProgress(256)) {
        return;
    }
    KDNode& left = node.child(0);
    KDNode& right = node.child(1);
    // A serial build has depthLimit -1, so no depth passes this test and both children are divided
    // on this thread.
    KUtils::WinThreadManager* manager = depth <= depthLimit ? getGlobalThreadManager() : nullptr;
    if (!manager) {
        divide(left, depth + 1);
        divide(right, depth + 1);
        return;
    }
    MTDivide a(left, *this, depth + 1);
    MTDivide b(right, *this, depth + 1);
    MTDivide* started[2] = {nullptr, nullptr};
    for (MTDivide* m : {&a, &b}) {
        try {
            manager->startThreadDefault(m, nullptr);
            // Stays null when the start threw, so the wait loop passes over a child this thread
            // has already divided.
            started[m == &b] = m;
        } catch (...) {
            // No pool thread for it: this thread divides that child itself.
            m->run(nullptr);
        }
    }
    for (MTDivide* m : started) {
        if (!m) {
            continue;
        }
        // The top-level call wakes at each timeout to hand the counter to onProgress, so in a
        // parallel build the callback runs on the thread that called build. After an abort it
        // still waits, because the running threads use a and b.
        if (depth == 0) {
            while (m->done.wait(50) == KovaOS::WaitResult::TimedOut) {
                if (!aborted() && onProgress(progressCounter.load())) {
                    setAbort();
                }
            }
        } else {
            m->done.wait(KovaOS::kInfinite);
        }
    }
}

// Rebuilds the tree over primitives 0 to n - 1; a negative n counts as 0. Returns false when
// memory runs out. A stop requested through onProgress does not count as failure: the nodes not
// yet divided stay leaves with all their items.
bool TrnKDTree::build(int n, bool orientedBoxes, bool parallel, bool points) {
    undivided.store(0);
    clear();
    // Set after clear, which zeroes the flags. Oriented boxes win when both kinds are asked for,
    // so the two flags are not set together.
    flags.store((orientedBoxes ? kOrientedBoxes : 0) | (!orientedBoxes && points ? kPoints : 0));
    if (n < 0) {
        n = 0;
    }
    int32_t* all = nullptr;
    if (n > 0) {
        all = allocIntArray(size_t(n));
        if (!all) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            all[i] = i;
        }
    }
    root.items = all;
    root.count = n;
    // A point tree permutes one index array in place and each node refers to a range of it, so
    // pointIndices owns the array instead of the root.
    root.ownsItems = points && !orientedBoxes ? 0 : 1;
    if (points && !orientedBoxes) {
        pointIndices = all;
    }
    progressCounter.store(0);
    status.store(0);
    depthLimit = -1;
    if (parallel && getGlobalThreadManager()) {
        depthLimit = depthLimitFor(KUtils::getDefaultThreadCount());
    }
    for (int k = 0; k < 3; ++k) {
        // The root starts practically unbounded so that its first clip against the items' bound
        // yields exactly that bound.
        root.bounds[k] = -1e20f;
        root.bounds[3 + k] = 1e20f;
    }

    const int32_t f = flags.load();
    // These counts must agree with the strides used by oriented, point and box.
    const size_t floats = (f & kOrientedBoxes) ? 12 : (f & kPoints) ? 3 : 6;
    float* data = n > 0 ? allocFloatArray(size_t(n) * floats) : nullptr;
    if (n > 0 && !data) {
        clear();
        return false;
    }
    // The callbacks are called here, in index order on the calling thread; the dividing threads
    // read only the copied array.
    for (int i = 0; i < n; ++i) {
        float* d = data + size_t(i) * floats;
        if (f & kOrientedBoxes) {
            KUtils::Transform t;
            getTransform(i, t);
            // Row a of the matrix becomes half-axis a: DivideMB takes the box as the centre plus
            // or minus these three vectors.
            for (int a = 0; a < 3; ++a) {
                d[3 * a + 0] = t.m.m[a].x;
                d[3 * a + 1] = t.m.m[a].y;
                d[3 * a + 2] = t.m.m[a].z;
            }
            d[9] = t.offset.x, d[10] = t.offset.y, d[11] = t.offset.z;
        } else if (f & kPoints) {
            const KUtils::Vector p = getPoint(i);
            d[0] = p.x, d[1] = p.y, d[2] = p.z;
        } else {
            KUtils::Box b;
            getBox(i, b);
            for (int k = 0; k < 3; ++k) {
                d[k] = b.min[k];
                d[3 + k] = b.max[k];
            }
        }
    }
    primitives = data;
    divide(root, 0);
    // divide waits for the threads it started, so nothing reads the array any more.
    primitives = nullptr;
    freeFloatArray(data);

    // An empty root keeps its inverted bounds. Others grow on each side by 1e-5 of the diagonal: a
    // cube of side 100 has a diagonal of about 173, so it grows by about 0.0017.
    if (!(root.isLeaf() && root.count == 0)) {
        double diagonal = 0.0;
        for (int k = 0; k < 3; ++k) {
            // Done in double because a build stopped before the root was bounded still has sides
            // of 2e20, whose square does not fit a float.
            const double e = double(root.bounds[3 + k]) - root.bounds[k];
            diagonal += e * e;
        }
        const float widen = float(1e-5 * std::sqrt(diagonal));
        for (int k = 0; k < 3; ++k) {
            root.bounds[k] -= widen;
            root.bounds[3 + k] += widen;
        }
    }
    if (status.load() == kStatusOutOfMemory) {
        clear();
        return false;
    }
    flags.fetch_or(kBuilt);
    return true;
}

// Casts a ray from p along +z, 1e18 long, and returns true when the hit that intersect reports
// carries code 2. The inverse of the two zero direction components is given as 1e18 instead of
// infinity, so a zero distance to a bound gives 0 and not NaN. With p.x = 0.25 in a slab from 0 to
// 1, the limits are about -2.5e17 and 7.5e17, which leaves the z range to decide.
bool TrnKDTree::hitsSegment(const KUtils::Vector& p, uint32_t extra) {
    Ray ray{0.0f, 1e18f, {p.x, p.y, p.z}, {0.0f, 0.0f, 1.0f}, {1e18f, 1e18f, 1.0f}};
    int code = 0;
    return root.intersect(*this, ray, nullptr, extra, &code) >= 0 && code == 2;
}

// ---------------------------------------------------------------------------------------------
// Builders

namespace {

// A leaf at depth d below 8 stands for its share of the whole tree.
void leafProgress(TrnKDTree& tree, int depth, bool (TrnKDTree::*add)(int32_t)) {
    // A leaf at depth 3 adds an eighth of the whole. Leaves below depth 8 add nothing, as their
    // ancestor at depth 8 reported for them when it was split.
    if (depth < 8) {
        (tree.*add)(TrnKDTree::kWholeTree >> depth);
    }
}

} // namespace

// Splits a node of axis-aligned boxes at the mean of their centres, on the axis that leaves the
// fewest items per unit of extent. A box that crosses the split goes to both children, so an index
// can occur in several leaves.
void KDNode::Divide(KDNode& node, TrnKDTree& tree, int depth) {
    // Returning here leaves the node a leaf with its full list and the bounds its parent gave it,
    // so the tree stays usable.
    if (tree.aborted()) {
        return;
    }
    const int n = node.count;
    const int32_t* idx = node.indices();
    // The bound and the sum of the centres in one walk: below the root every box is a gather
    // from the whole primitive array, whose misses the look-ahead overlaps.
    float bound[6];
    emptyBounds(bound);
    double mean[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        if (i + kLookAhead < n) {
            prefetchBox(tree, idx[i + kLookAhead]);
        }
        const float* b = box(tree, idx[i]);
        include(bound, b);
        include(bound, b + 3);
        for (int k = 0; k < 3; ++k) {
            mean[k] += (double(b[k]) + b[3 + k]) * 0.5;
        }
    }
    // The inherited bounds end at the parent's split, while boxes crossing it reach beyond, so the
    // node keeps the intersection of the two.
    clip(node.bounds, bound);
    if (n <= kMaxLeafBoxes) {
        leafProgress(tree, depth, &TrnKDTree::addProgress);
        return;
    }
    for (double& m : mean) {
        m /= n;
    }
    // Left and right lists of the three axes in one block.
    int32_t* lists = allocIntArray(size_t(n) * 6);
    if (!lists) {
        logMessage("#Out of memory in TrnKDTree::KDNode::Divide 1\n");
        tree.outOfMemory();
        return;
    }
    int left[3] = {0, 0, 0}, right[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        if (tree.aborted()) {
            freeIntArray(lists);
            return;
        }
        if (i + kLookAhead < n) {
            prefetchBox(tree, idx[i + kLookAhead]);
        }
        const float* b = box(tree, idx[i]);
        // Written at every box and kept by advancing the count: a box's sides fall either way
        // at random, and a branch on them is mispredicted half the time.
        for (int k = 0; k < 3; ++k) {
            // The count is at most i, so this provisional write stays within the list's n slots,
            // and the next box overwrites it if the count does not advance. With mean 5, a box
            // from 1 to 4 is kept left, one from 6 to 8 right, and one from 4 to 6 in both.
            lists[size_t(2 * k) * n + left[k]] = idx[i];
            left[k] += b[k] < mean[k] ? 1 : 0;
            lists[size_t(2 * k + 1) * n + right[k]] = idx[i];
            right[k] += b[3 + k] >= mean[k] ? 1 : 0;
        }
    }
    int chosen = -1;
    for (int k = 0; k < 3; ++k) {
        if (!acceptable(n, left[k], right[k])) {
            continue;
        }
        if (chosen < 0) {
            chosen = k;
            continue;
        }
        const double largerK = left[k] > right[k] ? left[k] : right[k];
        const double largerC = left[chosen] > right[chosen] ? left[chosen] : right[chosen];
        const double extentK = double(node.bounds[3 + k]) - node.bounds[k];
        const double extentC = double(node.bounds[3 + chosen]) - node.bounds[chosen];
        // Compares larger count over extent by cross-multiplying, so a zero extent needs no
        // special case. For axis k with 60 items over 10 against 50 over 5, 300 < 500 and k wins.
        // Ties keep the earlier axis.
        if (largerK * extentC < largerC * extentK) {
            chosen = k;
        }
    }
    // The node stays a leaf although it holds more than kMaxLeafBoxes, for instance when most
    // boxes overlap the mean on all three axes.
    if (chosen < 0) {
        freeIntArray(lists);
        leafProgress(tree, depth, &TrnKDTree::addProgress);
        return;
    }
    // Taken before takeChosenLists, which gives up the node's own list. Once both have succeeded
    // nothing else can fail, so the node is never left half converted.
    KDNode* children = takePair(tree.kdPool, tKDPairs);
    if (!children) {
        freeIntArray(lists);
        logMessage("#Out of memory in TrnKDTree::KDNode::Divide 2\n");
        tree.outOfMemory();
        return;
    }
    int32_t* leftList = nullptr;
    int32_t* rightList = nullptr;
    if (!takeChosenLists(node, lists, n, left[chosen], right[chosen], chosen,
                         "#Out of memory in TrnKDTree::KDNode::Divide 3\n", leftList, rightList)) {
        tree.outOfMemory();
        return;
    }
    const float split = float(mean[chosen]);
    for (int c = 0; c < 2; ++c) {
        KDNode& child = children[c];
        std::memcpy(child.bounds, node.bounds, sizeof child.bounds);
        child.items = c == 0 ? leftList : rightList;
        child.count = c == 0 ? left[chosen] : right[chosen];
        child.ownsItems = 1;
    }
    // The children's bounds meet at the split; each is tightened to its own items when that child
    // is divided.
    children[0].bounds[3 + chosen] = split;
    children[1].bounds[chosen] = split;
    node.split = split;
    node.axis = uint8_t(chosen);
    node.items = children;
    node.count = 0;
    node.childrenKind = 0;
    node.ownsItems = 0;
    tree.divideChildren(node, depth);
}

// Splits a node of points at their mean on the longest axis by reordering the node's range of the
// index array. Each point ends up in exactly one child, so no lists are allocated.
void KDNode::DivideP(KDNode& node, TrnKDTree& tree, int depth) {
    if (tree.aborted()) {
        return;
    }
    const int n = node.count;
    int32_t* idx = static_cast<int32_t*>(node.items);
    // Points cannot reach over a split, so the bounds are computed afresh and replace the
    // inherited ones.
    emptyBounds(node.bounds);
    for (int i = 0; i < n; ++i) {
        include(node.bounds, point(tree, idx[i]));
    }
    const float* mn = node.bounds;
    float diag2 = 0.0f;
    for (int k = 0; k < 3; ++k) {
        const float e = node.bounds[3 + k] - node.bounds[k];
        diag2 += e * e;
    }
    // The points count as coincident when their diagonal is under about 1e-5 of the min corner's
    // distance from the origin. With that corner 1000 away the limit is 1e6 * 1e-10 = 1e-4 for the
    // square, a diagonal of 0.01.
    const bool degenerate = (dot3(mn, mn) + 1.0f) * 1e-10f > diag2;
    if (n > 2 && n <= kMaxLeafPoints && degenerate) {
        tree.undivided.fetch_add(n);
        tree.status.store(TrnKDTree::kStatusUndivided);
        leafProgress(tree, depth, &TrnKDTree::addProgress);
        return;
    }
    if (n > kMaxLeafPoints && !degenerate) {
        double mean[3] = {0, 0, 0};
        for (int i = 0; i < n; ++i) {
            const float* p = point(tree, idx[i]);
            for (int k = 0; k < 3; ++k) {
                mean[k] += p[k];
            }
        }
        for (double& m : mean) {
            m /= n;
        }
        const float ex = std::fabs(node.bounds[3] - node.bounds[0]);
        const float ey = std::fabs(node.bounds[4] - node.bounds[1]);
        const float ez = std::fabs(node.bounds[5] - node.bounds[2]);
        int axis = 0;
        if (ey > ex) {
            axis = 1;
        }
        if (ez > std::fmax(ex, ey)) {
            axis = 2;
        }
        const float split = float(mean[axis]);
        // Points below the mean first.
        int below = 0;
        // Everything before idx[below] is under the mean at each step. Nodes divided at the same
        // time hold separate ranges, so the swaps of different threads do not meet.
        for (int i = 0; i < n; ++i) {
            if (double(point(tree, idx[i])[axis]) < mean[axis]) {
                std::swap(idx[i], idx[below]);
                ++below;
            }
        }
        // A one-sided partition would hand a child the same points again and never end. It
        // happens, for example, when a NaN coordinate makes the mean NaN, as every comparison then
        // fails and below stays 0.
        if (below == 0 || below == n) {
            tree.undivided.fetch_add(n);
            tree.status.store(TrnKDTree::kStatusUndivided);
            logMessage("#error in tree division n:%d \n", n);
            leafProgress(tree, depth, &TrnKDTree::addProgress);
            return;
        }
        KDNode* children = takePair(tree.kdPool, tKDPairs);
        if (!children) {
            logMessage("#Out of memory in TrnKDTree::KDNode::DivideP\n");
            tree.outOfMemory();
            return;
        }
        for (int c = 0; c < 2; ++c) {
            KDNode& child = children[c];
            std::memcpy(child.bounds, node.bounds, sizeof child.bounds);
            // With n = 100 and below = 40, the first child gets slots 0 to 39 and the second slots
            // 40 to 99.
            child.items = c == 0 ? idx : idx + below;
            child.count = c == 0 ? below : n - below;
            child.ownsItems = 0;
        }
        children[0].bounds[3 + axis] = split;
        children[1].bounds[axis] = split;
        node.split = split;
        node.axis = uint8_t(axis);
        node.items = children;
        node.count = 0;
        node.childrenKind = 0;
        node.ownsItems = 0;
        tree.divideChildren(node, depth);
        return;
    }
    leafProgress(tree, depth, &TrnKDTree::addProgress);
}

// Splits a node of oriented boxes either at the mean on x, y or z or by an oblique plane through
// the mean centre, whichever of the four leaves the fewest items per unit of extent. Boxes
// crossing the cut go to both children.
void KDNode::DivideMB(KDNode& node, TrnKDTree& tree, int depth) {
    if (tree.aborted()) {
        return;
    }
    const int n = node.count;
    const int32_t* idx = node.indices();
    float bound[6];
    emptyBounds(bound);
    for (int i = 0; i < n; ++i) {
        const float* o = oriented(tree, idx[i]);
        for (int corner = 0; corner < 8; ++corner) {
            float p[3];
            for (int k = 0; k < 3; ++k) {
                // The three bits of corner choose the signs of the half-axes: corner 5 is the
                // centre + a0 - a1 + a2.
                p[k] = o[9 + k] + ((corner & 1) ? o[k] : -o[k]) +
                       ((corner & 2) ? o[3 + k] : -o[3 + k]) +
                       ((corner & 4) ? o[6 + k] : -o[6 + k]);
            }
            include(bound, p);
        }
    }
    clip(node.bounds, bound);
    if (n <= kMaxLeafBoxes) {
        leafProgress(tree, depth, &TrnKDTree::addProgress);
        return;
    }
    double meanD[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const float* c = oriented(tree, idx[i]) + 9;
        for (int k = 0; k < 3; ++k) {
            meanD[k] += c[k];
        }
    }
    float mean[3];
    for (int k = 0; k < 3; ++k) {
        // Rounded to float before sorting, so the boxes are tested against the same values that
        // are stored in the node and used by intersect.
        mean[k] = float(meanD[k] / n);
    }
    // Accumulated longest half-axes and centre offsets, each turned to point along +k.
    float accA[3][3] = {}, accB[3][3] = {};
    for (int i = 0; i < n; ++i) {
        const float* o = oriented(tree, idx[i]);
        int longest = 0;
        float best = dot3(o, o);
        for (int a = 1; a < 3; ++a) {
            const float l = dot3(o + 3 * a, o + 3 * a);
            if (l > best) {
                best = l;
                longest = a;
            }
        }
        const float* h = o + 3 * longest;
        const float off[3] = {o[9] - mean[0], o[10] - mean[1], o[11] - mean[2]};
        for (int k = 0; k < 3; ++k) {
            // A half-axis and its negative describe the same box, and summed as they are they
            // would cancel. For k = 0, (-2, 1, 0) is added as (2, -1, 0).
            const float sh = h[k] < 0 ? -1.0f : 1.0f;
            const float so = off[k] < 0 ? -1.0f : 1.0f;
            for (int j = 0; j < 3; ++j) {
                accA[k][j] += sh * h[j];
                accB[k][j] += so * off[j];
            }
        }
    }
    auto longestOf = [](float(&acc)[3][3]) {
        int best = 0;
        for (int k = 1; k < 3; ++k) {
            if (dot3(acc[k], acc[k]) > dot3(acc[best], acc[best])) {
                best = k;
            }
        }
        return best;
    };
    // D is the prevailing direction of the long half-axes and O that in which the centres spread;
    // of the three sums, the longest is the one that cancelled least.
    const float* D = accA[longestOf(accA)];
    const float* O = accB[longestOf(accB)];
    int e = 0;
    for (int k = 1; k < 3; ++k) {
        if (std::fabs(D[k]) < std::fabs(D[e])) {
            e = k;
        }
    }
    // e x D, with e the unit axis along which D is smallest.
    float v[3] = {0, 0, 0};
    const int e1 = (e + 1) % 3, e2 = (e + 2) % 3;
    v[e1] = -D[e2];
    v[e2] = D[e1];
    setLength(v, std::sqrt(dot3(D, D)));
    // The plane's normal is the spread direction plus a vector square to D of D's length. With D =
    // (0, 0, 4) and O = (0, 0, 3), e is x, v is (0, -4, 0), and N becomes (0, -0.8, 0.6).
    float N[3] = {O[0] + v[0], O[1] + v[1], O[2] + v[2]};
    // If the sum is zero N stays zero; every box then falls on the right side only and acceptable
    // turns the plane down.
    setLength(N, 1.0f);

    // Lists: the plane (index 0), then x, y, z; left and right each.
    int32_t* lists = allocIntArray(size_t(n) * 8);
    if (!lists) {
        logMessage("#Out of memory in TrnKDTree::KDNode::DivideMB 1\n");
        tree.outOfMemory();
        return;
    }
    int left[4] = {0, 0, 0, 0}, right[4] = {0, 0, 0, 0};
    float planeMin = 1e30f, planeMax = -1e30f;
    for (int i = 0; i < n; ++i) {
        if (tree.aborted()) {
            freeIntArray(lists);
            return;
        }
        const float* o = oriented(tree, idx[i]);
        const float* c = o + 9;
        for (int k = 0; k < 3; ++k) {
            // Half the box's extent along axis k: components of 3, -1 and 0 in the three half-axes
            // give 4.
            const float h = std::fabs(o[k]) + std::fabs(o[3 + k]) + std::fabs(o[6 + k]);
            if (c[k] - h < mean[k]) {
                lists[size_t(2 * (k + 1)) * n + left[k + 1]++] = idx[i];
            }
            if (mean[k] <= c[k] + h) {
                lists[size_t(2 * (k + 1) + 1) * n + right[k + 1]++] = idx[i];
            }
        }
        // r is the box's half-extent along N and s the signed distance of its centre from the
        // plane, so the box covers s - r to s + r. With s = 1 and r = 2 that is -1 to 3, and the
        // box goes into both lists.
        const float r =
            std::fabs(dot3(N, o)) + std::fabs(dot3(N, o + 3)) + std::fabs(dot3(N, o + 6));
        const float d[3] = {c[0] - mean[0], c[1] - mean[1], c[2] - mean[2]};
        const float s = dot3(N, d);
        if (s - r < 0) {
            lists[left[0]++] = idx[i];
            planeMin = std::fmin(planeMin, s - r);
        }
        if (s + r >= 0) {
            lists[size_t(n) + right[0]++] = idx[i];
            planeMax = std::fmax(planeMax, s + r);
        }
    }
    int chosen = -1;
    for (int cand = 0; cand < 4; ++cand) {
        if (!acceptable(n, left[cand], right[cand])) {
            continue;
        }
        if (chosen < 0) {
            chosen = cand;
            continue;
        }
        auto extent = [&](int c) {
            // The oblique candidate has no side in the node's bounds, so its extent is the span of
            // the boxes measured along N.
            return c == 0 ? double(planeMax) - planeMin
                          : double(node.bounds[3 + c - 1]) - node.bounds[c - 1];
        };
        const double largerK = left[cand] > right[cand] ? left[cand] : right[cand];
        const double largerC = left[chosen] > right[chosen] ? left[chosen] : right[chosen];
        if (largerK * extent(chosen) < largerC * extent(cand)) {
            chosen = cand;
        }
    }
    if (chosen < 0) {
        freeIntArray(lists);
        leafProgress(tree, depth, &TrnKDTree::addProgress);
        return;
    }
    // Children are MBNodes because each may in turn be cut by a plane and needs room for its point
    // and normal.
    MBNode* children = takePair(tree.mbPool, tMBPairs);
    if (!children) {
        freeIntArray(lists);
        logMessage("#Out of memory in TrnKDTree::KDNode::DivideMB 2\n");
        tree.outOfMemory();
        return;
    }
    int32_t* leftList = nullptr;
    int32_t* rightList = nullptr;
    if (!takeChosenLists(node, lists, n, left[chosen], right[chosen], chosen,
                         "#Out of memory in TrnKDTree::KDNode::DivideMB 3\n", leftList,
                         rightList)) {
        tree.outOfMemory();
        return;
    }
    for (int c = 0; c < 2; ++c) {
        MBNode& child = children[c];
        // After an oblique cut both children keep the full bounds of the parent, since an
        // axis-aligned box cannot follow the plane; each is tightened when it is divided.
        std::memcpy(child.bounds, node.bounds, sizeof child.bounds);
        child.items = c == 0 ? leftList : rightList;
        child.count = c == 0 ? left[chosen] : right[chosen];
        child.ownsItems = 1;
    }
    if (chosen == 0) {
        // Oriented builds divide MBNodes only (the root included).
        MBNode& self = static_cast<MBNode&>(node);
        node.axis = kPlane;
        std::memcpy(self.planePoint, mean, sizeof mean);
        std::memcpy(self.planeNormal, N, sizeof N);
    } else {
        // Candidates 1 to 3 stand for axes 0 to 2.
        const int k = chosen - 1;
        node.axis = uint8_t(k);
        node.split = mean[k];
        children[0].bounds[3 + k] = mean[k];
        children[1].bounds[k] = mean[k];
    }
    node.items = children;
    node.count = 0;
    node.childrenKind = 1;
    node.ownsItems = 0;
    tree.divideChildren(node, depth);
}

} // namespace TRNUtils

namespace TRNUtils {

// Returns the index of the hit primitive or -1, with ray.tmax shortened by the hits found and code
// set to what intersectPrimitive returned for the last accepted one. The order of the visits
// matters, as a shortened ray prunes the nodes that come later.
int TrnKDTree::KDNode::intersect(TrnKDTree& tree, Ray& ray, TraverseControl* filter, uint32_t extra,
                                 int* code) const {
    float tn = ray.tmin;
    float tf = ray.tmax;
    for (int k = 0; k < 3; ++k) {
        float t0 = (bounds[k] - 1e-6f - ray.origin[k]) * ray.invDir[k];
        float t1 = (bounds[3 + k] + 1e-6f - ray.origin[k]) * ray.invDir[k];
        // A negative direction enters the slab through its max side, so the two distances trade
        // places.
        if (ray.invDir[k] < 0) {
            std::swap(t0, t1);
        }
        tn = std::fmax(tn, t0);
        tf = std::fmin(tf, t1);
    }
    // The far limit is raised by one part in 2^20 so that rounding does not drop a ray that only
    // grazes the box. The negated form also rejects a NaN comparison.
    if (!(tf * (1.0f + 1.0f / 1048576.0f) >= tn)) {
        return -1;
    }
    if (isLeaf()) {
        if (filter) {
            filter->enterLeaf(*this);
        }
        int result = -1;
        const int32_t* idx = indices();
        for (int i = 0; i < count; ++i) {
            // The primitive test may shorten the ray; when the filter rejects the hit, the old
            // length is restored so that hits behind it can still be found.
            const float saved = ray.tmax;
            if (filter && filter->skip(idx[i])) {
                continue;
            }
            const int c = tree.intersectPrimitive(idx[i], ray, extra);
            if (c == 0) {
                continue;
            }
            if (filter && filter->reject(idx[i], ray.tmax, c)) {
                ray.tmax = saved;
                continue;
            }
            // A later accepted hit replaces an earlier one, which yields the nearest as long as
            // intersectPrimitive reports only hits within the current ray.tmax.
            result = idx[i];
            if (code) {
                *code = c;
            }
        }
        return result;
    }
    float start[3], end[3];
    for (int k = 0; k < 3; ++k) {
        // The ends are taken from the ray as already shortened, so a hit found earlier can keep
        // the whole segment on one side of this split.
        start[k] = ray.origin[k] + ray.dir[k] * ray.tmin;
        end[k] = ray.origin[k] + ray.dir[k] * ray.tmax;
    }
    int startSide, endSide;
    float t;
    if (axis == kPlane) {
        const MBNode& self = static_cast<const MBNode&>(*this);
        auto signedDistance = [&](const float* p) {
            const float d[3] = {p[0] - self.planePoint[0], p[1] - self.planePoint[1],
                                p[2] - self.planePoint[2]};
            return dot3(self.planeNormal, d);
        };
        startSide = signedDistance(start) > 0 ? 1 : 0;
        endSide = signedDistance(end) > 0 ? 1 : 0;
        t = -signedDistance(ray.origin) / dot3(self.planeNormal, ray.dir);
    } else {
        startSide = start[axis] > split ? 1 : 0;
        endSide = end[axis] > split ? 1 : 0;
        t = (split - ray.origin[axis]) * ray.invDir[axis];
    }
    // With both ends on one side the segment cannot cross the cut, and one child is enough.
    if (startSide == endSide) {
        return child(startSide).intersect(tree, ray, filter, extra, code);
    }
    const int nearHit = child(startSide).intersect(tree, ray, filter, extra, code);
    // t is where the ray crosses the cut. With t = 5, a near hit at 3 makes the far child
    // pointless, but one at 7, on a primitive reaching across the cut, does not rule out something
    // closer on the far side.
    if (t < ray.tmax) {
        const int farHit = child(1 - startSide).intersect(tree, ray, filter, extra, code);
        // The far child was searched with the ray already cut at the near hit, so a hit there
        // takes precedence.
        if (farHit >= 0) {
            return farHit;
        }
    }
    return nearHit;
}

} // namespace TRNUtils
