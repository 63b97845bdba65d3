/*
 * Builds a binary tree of axis-aligned splits over the spheres of one or more particle systems,
 * with item numbers in the leaves. build numbers the valid particles, makes a box record for each
 * and passes them to buildNode, which picks the cheapest split plane, divides the records and
 * recurses; a record crossing the plane goes to both sides, so an item may be in several leaves.
 * In a threaded build, large upper halves go to idle workers, and build waits until all have left.
 * The node pool, the leaf pool and the worker count each have their own mutex.
 */
#include "scene/proxymesh/sphere_tree.h"

#include "core/debug_print.h"
#include "core/exception_msg.h"
#include "core/multi_threaded_for.h"
#include "core/thread_count.h"
#include "platform/os/event.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

namespace KUtils {

namespace {

// A node needs more than this many records before its upper side goes to another thread; one with
// exactly 1500 stays on its own.
constexpr int kHandOffRecords = 1500;
// A threaded build without a progress callback prepares the records of this many particles or
// more in chunks on pool threads.
constexpr uint32_t kPrepareChunk = 1u << 15;
// Four chunks of 32768, so 131072 records or more are needed before work is split into chunks.
constexpr uint32_t kChunkedPrepare = 4 * kPrepareChunk;

// Adapts a callable to the MultiThreadedFor interface. Only a reference is held, so the callable
// must outlive the run.
template <class Prepare>
class PrepareChunks : public MultiThreadedFor {
public:
    explicit PrepareChunks(Prepare& prepare) : m_prepare(prepare) {}
    void processItem(int32_t chunk, std::atomic<int32_t>*, int32_t, int32_t) override {
        m_prepare(uint32_t(chunk));
    }
    const char* threadName() override { return "SDSphereBuildThread"; }

private:
    Prepare& m_prepare;
};
// Calls body(c) for every chunk c in [0, chunks): on `threads` pool threads when there are two
// or more, and on the calling thread for every chunk the pool did not take. A body writes only
// its chunk's results.
template <class Body>
void forChunks(ThreadManager* pool, uint32_t chunks, int threads, Body& body) {
    // One byte per chunk lets pool threads mark different chunks at once. A vector of bool would
    // pack several marks into one byte and make those writes race.
    std::vector<uint8_t> ran(chunks, 0);
    if (pool && threads >= 2 && chunks > 1) {
        auto marked = [&](uint32_t c) {
            body(c);
            // Set after body returns, so a chunk counts as done only when its results are
            // complete.
            ran[c] = 1;
        };
        PrepareChunks<decltype(marked)> job(marked);
        try {
            // An exception from the pool is not passed on: chunks without a mark are done by the
            // loop below on the calling thread.
            MultiThreadedFor::run(&job, pool, int32_t(chunks), threads, nullptr, 0);
        } catch (const ExceptionMsg&) {
        }
    }
    for (uint32_t c = 0; c < chunks; ++c) {
        if (!ran[c]) {
            body(c);
        }
    }
}

constexpr int kMaxDepthCap = 64;

// Boxes of six floats hold the three minima first and then the three maxima.
float extent(const float box[6], int axis) {
    return box[3 + axis] - box[axis];
}

} // namespace

template <class T, int NB, int LB>
SDSphereTree<T, NB, LB>::SDSphereTree() = default;

template <class T, int NB, int LB>
SDSphereTree<T, NB, LB>::~SDSphereTree() {
    clear();
}

// The depth is kept between 1 and 64, so 0 becomes 1 and 100 becomes 64. The values take effect at
// the next build; an existing tree is not changed.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::setBuildParameters(float leafFactor, float minNodeSize, int maxDepth,
                                                 bool useThreads) {
    m_leafFactor = leafFactor;
    m_minNodeSize = minNodeSize;
    m_maxDepth = std::max(1, std::min(maxDepth, kMaxDepthCap));
    m_useThreads = useThreads ? 1 : 0;
}

template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::clear() {
    m_items.clear();
    m_items.shrink_to_fit();
    {
        std::lock_guard<std::mutex> hold(m_nodeLock);
        m_nodes.freeAll();
    }
    {
        std::lock_guard<std::mutex> hold(m_leafLock);
        m_leafItems.freeAll();
    }
    m_root = nullptr;
    m_systems.clear();
    releaseBuildThreads();
    m_itemCount = 0;
    m_particleCount = 0;
}

template <class T, int NB, int LB>
int64_t SDSphereTree<T, NB, LB>::nodeBytes() {
    std::lock_guard<std::mutex> hold(m_nodeLock);
    return m_nodes.memoryBytes();
}

template <class T, int NB, int LB>
int64_t SDSphereTree<T, NB, LB>::leafBytes() {
    std::lock_guard<std::mutex> hold(m_leafLock);
    return m_leafItems.memoryBytes();
}

// The 8 bytes per particle are the packed entries of m_items, counted by m_particleCount, for
// which build reserves room, and not by the smaller number of valid items.
template <class T, int NB, int LB>
uint64_t SDSphereTree<T, NB, LB>::getMemoryUsage() {
    return uint64_t(nodeBytes()) + uint64_t(leafBytes()) + 8 * uint64_t(m_particleCount);
}

// The record count a node may hold without being split, which grows with its split level a and
// faster from half the maximum depth on. With factor 2 and maximum depth 20, level 5 gives 5 * 2 +
// 1 = 11, level 10 gives 1 * 10 * 2 + 1 = 21 and level 12 gives 3 * 12 * 2 + 1 = 73.
template <class T, int NB, int LB>
int SDSphereTree<T, NB, LB>::leafCapacity(int a) const {
    const float c = 2 * a < m_maxDepth ? float(a) * m_leafFactor
                                       : float(a - m_maxDepth / 2 + 1) * float(a) * m_leafFactor;
    return int(c + 1.0f);
}

// Moves m down by a power of two taken from its exponent, between 1/8192 and 1/4096 of its size.
// For 1, frexp gives exponent 1 and the step is 2^-12, so the result is about 0.999756. Zero has
// exponent 0 and still moves, by 2^-13.
template <class T, int NB, int LB>
float SDSphereTree<T, NB, LB>::widenMin(float m) {
    int e = 0;
    std::frexp(m, &e);
    return m - std::ldexp(1.0f, e - 13);
}

// The mirror of widenMin: it adds the same step, so negative values move towards zero and the
// maximum always grows.
template <class T, int NB, int LB>
float SDSphereTree<T, NB, LB>::widenMax(float m) {
    int e = 0;
    std::frexp(m, &e);
    return m + std::ldexp(1.0f, e - 13);
}

// An item's entry holds the system index in its upper 32 bits and the particle index in its lower
// 32. The value (2 << 32) | 5 is particle 5 of system 2, whose position starts at float 15.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::particle(uint32_t item, float centre[3], float& radius) const {
    const uint64_t entry = m_items[item];
    const ParticleSystemRef& s = m_systems[size_t(entry >> 32)];
    const uint32_t p = uint32_t(entry);
    for (int k = 0; k < 3; ++k) {
        centre[k] = s.positions[3 * size_t(p) + size_t(k)];
    }
    radius = s.radii[p];
}

// Tightens the boxes of both parts of a particle cut at s. The side with the centre keeps the
// whole particle's box, the other only what reaches past the plane. For a sphere at 0 with radius
// 5 and s = 3, the cut circle has radius sqrt(25 - 9) = 4, so the upper part spans 3 to 5 on the
// axis and -4 to 4 on the other two.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::splitParticleBox(const SphereBuildRecord& r, int axis, float s,
                                               SphereBuildRecord& below,
                                               SphereBuildRecord& above) const {
    float c[3];
    float radius = 0;
    particle(r.item, c, radius);
    const uint64_t entry = m_items[r.item];
    const ParticleSystemRef& system = m_systems[size_t(entry >> 32)];
    const float h = s - c[axis];
    float near[6], far[6];
    // Here the particle is treated as a flat disc across its normal. Its half extent on an axis is
    // the radius times the length of the normal's other two components, so a unit normal along z
    // gives radius, radius and 0.
    if (system.desc && system.desc->kind == 2 && system.normals) {
        const float* n = system.normals + 3 * size_t(uint32_t(entry));
        const float e[3] = {radius * std::sqrt(n[1] * n[1] + n[2] * n[2]),
                            radius * std::sqrt(n[0] * n[0] + n[2] * n[2]),
                            radius * std::sqrt(n[0] * n[0] + n[1] * n[1])};
        // When the plane does not reach the disc, the far box shrinks to the centre. Clipping it
        // at s then leaves its minimum above its maximum, which makes divide drop that part.
        const bool farExists = std::fabs(h) < radius;
        for (int k = 0; k < 3; ++k) {
            near[k] = c[k] - e[k];
            near[3 + k] = c[k] + e[k];
            far[k] = c[k] - (farExists ? e[k] : 0.0f);
            far[3 + k] = c[k] + (farExists ? e[k] : 0.0f);
        }
    } else {
        const float rest = radius * radius - h * h;
        // The difference can be zero or negative when the plane only touches or misses the sphere;
        // a square root of a negative value would put NaN into the box.
        const float rho = rest > 0 ? std::sqrt(rest) : 0.0f;
        for (int k = 0; k < 3; ++k) {
            near[k] = c[k] - radius;
            near[3 + k] = c[k] + radius;
            far[k] = c[k] - (k == axis ? radius : rho);
            far[3 + k] = c[k] + (k == axis ? radius : rho);
        }
    }
    // The centre counts as below a plane through it.
    const bool centreBelow = h >= 0;
    const float* lower = centreBelow ? near : far;
    const float* upper = centreBelow ? far : near;
    below = r;
    above = r;
    for (int k = 0; k < 3; ++k) {
        // The record may already have been cut by splits further up, so each part is also limited
        // to the record's own box and can only shrink.
        below.min[k] = std::max(lower[k], r.min[k]);
        below.max[k] = std::min(lower[3 + k], r.max[k]);
        above.min[k] = std::max(upper[k], r.min[k]);
        above.max[k] = std::min(upper[3 + k], r.max[k]);
    }
    below.max[axis] = std::min(below.max[axis], s);
    above.min[axis] = std::max(above.min[axis], s);
}

// With messages on, any nonzero answer stops the build; otherwise only 1 and 3 do. Without a
// callback nothing can stop it.
template <class T, int NB, int LB>
bool SDSphereTree<T, NB, LB>::aborted(ProgressCallback* progress, bool messages) {
    if (!progress) {
        return false;
    }
    const int32_t answer = progress->pollAbort();
    return messages ? answer != 0 : (answer == 1 || answer == 3);
}

// Raises an atomic maximum. A failed exchange reloads seen, so the loop ends either when a is
// stored or when another thread has stored a value at least as large.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::noteSplitLevel(int a) {
    int seen = m_maxSplitLevel.load(std::memory_order_relaxed);
    while (seen < a && !m_maxSplitLevel.compare_exchange_weak(seen, a)) {
    }
}

template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::makeLeaf(SphereTreeNode* node,
                                       const std::vector<SphereBuildRecord>& seq, int n, int a) {
    uint32_t* items;
    {
        // Build threads share the pool, so the allocation is locked. The block then belongs to
        // this leaf alone and is filled without the lock.
        std::lock_guard<std::mutex> hold(m_leafLock);
        items = m_leafItems.allocate(n);
    }
    if (size_t(n) > seq.size()) {
        debugPrintf("[SDSphereTree] Error! Sequence too short.\n");
    }
    const int have = std::min(n, int(seq.size()));
    for (int i = 0; i < have; ++i) {
        items[i] = seq[size_t(i)].item;
    }
    node->makeLeaf(n, items);
    // The leaf count and the sum of split levels give the average depth in the statistics, so both
    // must change together for each leaf.
    m_leaves.fetch_add(1);
    m_splitLevelSum.fetch_add(a);
}

// The first n records of seq belong to this node, and their places are reused while it works. The
// spare sequence is a stack: upper records are pushed at its end and removed before their side is
// built. Both outside callers pass the same vector as seq and spare, so every step here has to
// work when the two are one. The split level is a, and d is the number of cuts above plus one.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::buildNode(SphereTreeNode* node, const float box[6],
                                        std::vector<SphereBuildRecord>& seq, int n, int a,
                                        ProgressCallback* progress,
                                        std::vector<SphereBuildRecord>& spare, int d,
                                        bool messages) {
    noteSplitLevel(a);
    // A node without records, or reached after an abort, stays as its parent or build initialised
    // it.
    if (n <= 0 || aborted(progress, messages)) {
        return;
    }
    n = std::min(n, int(seq.size()));
    // A large node of a threaded build without a progress callback (nothing polls for an abort
    // between records) scans its records in chunks on the pool, with its builder's share of the
    // threads. Chunk results combine in chunk order, each keeping the first of equal values, so
    // the bounds, candidates, counts and record order are those of one scan from the start.
    const int scanThreads =
        m_useThreads && m_manager && m_threads && !progress && n >= int(kChunkedPrepare)
            ? m_numThreads >> std::min(d - 1, 30)
            : 1;
    // With 8 build threads the share is 8 at depth 1, 4 at depth 2, 2 at depth 3 and 1 from depth
    // 4 on, where a single chunk covers all records. With chunks, 140000 records make 5, the last
    // holding 8928.
    const uint32_t chunkSize = scanThreads >= 2 ? kPrepareChunk : uint32_t(std::max(n, 1));
    const uint32_t chunks = (uint32_t(n) + chunkSize - 1) / chunkSize;
    auto chunkBegin = [&](uint32_t c) { return int(c * chunkSize); };
    auto chunkEnd = [&](uint32_t c) { return int(std::min(uint32_t(n), (c + 1) * chunkSize)); };

    // Minima start high and maxima low, so a value that was never updated leaves the pair out of
    // order. The ordered test below turns such a node into a leaf.
    struct Bounds {
        float min[3] = {1e20f, 1e20f, 1e20f}, max[3] = {-1e20f, -1e20f, -1e20f};
        float smallest = 1e18f;
    };
    std::vector<Bounds> bounds(chunks);
    auto scanBounds = [&](uint32_t c) {
        Bounds& b = bounds[c];
        for (int i = chunkBegin(c); i < chunkEnd(c); ++i) {
            const SphereBuildRecord& r = seq[size_t(i)];
            for (int k = 0; k < 3; ++k) {
                b.min[k] = std::min(b.min[k], r.min[k]);
                b.max[k] = std::max(b.max[k], r.max[k]);
            }
            b.smallest = std::min(b.smallest, r.radius);
        }
    };
    forChunks(m_manager, chunks, scanThreads, scanBounds);
    float rmin[3] = {1e20f, 1e20f, 1e20f}, rmax[3] = {-1e20f, -1e20f, -1e20f};
    float smallest = 1e18f;
    for (const Bounds& b : bounds) {
        for (int k = 0; k < 3; ++k) {
            rmin[k] = std::min(rmin[k], b.min[k]);
            rmax[k] = std::max(rmax[k], b.max[k]);
        }
        smallest = std::min(smallest, b.smallest);
    }
    const float diagonal =
        std::sqrt(extent(box, 0) * extent(box, 0) + extent(box, 1) * extent(box, 1) +
                  extent(box, 2) * extent(box, 2));
    const bool ordered = rmin[0] <= rmax[0] && rmin[1] <= rmax[1] && rmin[2] <= rmax[2];
    // A node stays whole when it has few enough records for its level, is too deep, or its box is
    // small. The diagonal is that of the node's box: with a smallest radius of 0.5 and a minimum
    // node size of 1, anything under 1.5 becomes a leaf.
    if (!(ordered && n > leafCapacity(a) && d <= m_maxDepth &&
          diagonal >= std::max(3.0f * smallest, m_minNodeSize))) {
        makeLeaf(node, seq, n, a);
        return;
    }
    // Candidates: the midpoint of the records' box and the record bound nearest to it.
    bool flat[3];
    float mids[3];
    for (int k = 0; k < 3; ++k) {
        // An axis on which all records lie within 1e-6 offers no useful plane and is left out of
        // each scan and of the choice.
        flat[k] = rmax[k] - rmin[k] < 1e-6f;
        mids[k] = (rmin[k] + rmax[k]) * 0.5f;
    }
    struct Nearest {
        float distance[3] = {1e36f, 1e36f, 1e36f};
        float bound[3] = {0, 0, 0};
    };
    std::vector<Nearest> near(chunks);
    auto scanNearest = [&](uint32_t c) {
        Nearest& q = near[c];
        for (int k = 0; k < 3; ++k) {
            if (flat[k]) {
                continue;
            }
            for (int i = chunkBegin(c); i < chunkEnd(c); ++i) {
                for (float bound : {seq[size_t(i)].min[k], seq[size_t(i)].max[k]}) {
                    if (std::fabs(bound - mids[k]) < q.distance[k]) {
                        q.distance[k] = std::fabs(bound - mids[k]);
                        q.bound[k] = bound;
                    }
                }
            }
        }
    };
    forChunks(m_manager, chunks, scanThreads, scanNearest);
    float nearests[3];
    for (int k = 0; k < 3; ++k) {
        nearests[k] = rmin[k];
        float nearestDistance = 1e36f;
        for (const Nearest& q : near) {
            if (q.distance[k] < nearestDistance) {
                nearestDistance = q.distance[k];
                nearests[k] = q.bound[k];
            }
        }
    }
    struct Counts {
        int belowMid[3] = {0, 0, 0}, aboveMid[3] = {0, 0, 0};
        int belowNear[3] = {0, 0, 0}, aboveNear[3] = {0, 0, 0};
    };
    std::vector<Counts> counts(chunks);
    auto scanCounts = [&](uint32_t c) {
        Counts& t = counts[c];
        for (int k = 0; k < 3; ++k) {
            if (flat[k]) {
                continue;
            }
            const float mid = mids[k], nearest = nearests[k];
            for (int i = chunkBegin(c); i < chunkEnd(c); ++i) {
                const SphereBuildRecord& r = seq[size_t(i)];
                // These tests agree with divide. For a plane at 5, a record from 4 to 6 counts on
                // both sides, one from 5 to 7 only above, and one lying flat at 5 only below, so
                // every record is counted at least once.
                t.belowMid[k] += (r.min[k] < mid || r.max[k] <= mid) ? 1 : 0;
                t.aboveMid[k] += r.max[k] > mid ? 1 : 0;
                t.belowNear[k] += (r.min[k] < nearest || r.max[k] <= nearest) ? 1 : 0;
                t.aboveNear[k] += r.max[k] > nearest ? 1 : 0;
            }
        }
    };
    forChunks(m_manager, chunks, scanThreads, scanCounts);
    float bestCost = 1e36f;
    int axis = -1;
    float position = 0;
    int level = a;
    for (int k = 0; k < 3; ++k) {
        if (flat[k]) {
            continue;
        }
        const float mid = mids[k], nearest = nearests[k];
        int belowMid = 0, aboveMid = 0, belowNear = 0, aboveNear = 0;
        for (const Counts& t : counts) {
            belowMid += t.belowMid[k];
            aboveMid += t.aboveMid[k];
            belowNear += t.belowNear[k];
            aboveNear += t.aboveNear[k];
        }
        const float p = extent(box, (k + 1) % 3), q = extent(box, (k + 2) % 3);
        // Half the surface of a part with length l along the axis, times its record count: the
        // usual surface area estimate of how often a ray meets the part and what it then costs.
        auto cost = [&](float l, int count) { return (l * p + l * q + p * q) * float(count); };
        // Empty space in front of the records can be cut off with all n on one side. With a box of
        // 10 per side and records starting at 4, the cost falls from 300 to 220 per record. Since
        // no record group is divided, the split level stays at a.
        if (rmin[k] > box[k]) {
            const float c = cost(box[3 + k] - rmin[k], n);
            if (c < bestCost) {
                bestCost = c, axis = k, position = rmin[k], level = a;
            }
        }
        if (rmax[k] < box[3 + k]) {
            const float c = cost(rmax[k] - box[k], n);
            if (c < bestCost) {
                bestCost = c, axis = k, position = rmax[k], level = a;
            }
        }
        const float cm = cost(mid - box[k], belowMid) + cost(box[3 + k] - mid, aboveMid);
        // Equal cost is accepted here and in the test of the nearest bound, but not in the two
        // cuts of empty space. On a tie a real division therefore wins over trimming, and the
        // record bound over the midpoint.
        if (cm <= bestCost) {
            bestCost = cm, axis = k, position = mid, level = a + 1;
        }
        const float cn = cost(nearest - box[k], belowNear) + cost(box[3 + k] - nearest, aboveNear);
        if (cn <= bestCost) {
            bestCost = cn, axis = k, position = nearest, level = a + 1;
        }
    }
    // No axis was chosen, as happens when all three are flat; a split could not separate the
    // records.
    if (axis < 0) {
        makeLeaf(node, seq, n, a);
        return;
    }
    SphereTreeNode* pair;
    {
        std::lock_guard<std::mutex> hold(m_nodeLock);
        pair = m_nodes.allocate(2);
    }
    // Both children get a defined state before the parent points to them, since an empty side or
    // an abort may leave them untouched.
    pair[0] = SphereTreeNode();
    pair[1] = SphereTreeNode();
    node->makeInner(position, pair, axis);
    float lowerBox[6], upperBox[6];
    std::memcpy(lowerBox, box, sizeof lowerBox);
    std::memcpy(upperBox, box, sizeof upperBox);
    lowerBox[3 + axis] = position;
    upperBox[axis] = position;
    // The depth d grows with every cut, the level only with cuts that divide records. The depth
    // limit therefore also ends a chain of cuts that merely trim empty space.
    ++d;

    // Hand the upper side to an idle build thread when the node is large.
    BuildThread* helper = nullptr;
    if (m_useThreads && n > kHandOffRecords && m_threads) {
        std::lock_guard<std::mutex> hold(m_threadLock);
        if (m_activeThreads < m_numThreads) {
            for (int i = 0; i < m_numThreads && !helper; ++i) {
                // A worker that cleared busy may still be leaving run.
                if (!m_threads[size_t(i)].busy.load() && !m_threads[size_t(i)].running.load()) {
                    // Setting busy under the lock reserves the worker, so no other build thread
                    // can pick it while its records are still being filled.
                    m_threads[size_t(i)].busy.store(1);
                    helper = &m_threads[size_t(i)];
                }
            }
        }
    }
    std::vector<SphereBuildRecord>& upperSeq = helper ? helper->records : spare;
    if (helper) {
        // The helper's vector holds only this node's upper side, so its records start at 0; in
        // spare they start behind those waiting for levels further up.
        upperSeq.clear();
    }
    const size_t upperStart = upperSeq.size();
    // Record r's parts below and above the split, in the order they are stored.
    auto divide = [&](const SphereBuildRecord& r, auto&& toLower, auto&& toUpper) {
        if (r.max[axis] <= position) {
            toLower(r);
        } else if (r.min[axis] < position) {
            SphereBuildRecord below, above;
            splitParticleBox(r, axis, position, below, above);
            // A part that came out with its minimum above its maximum on the split axis is empty
            // and dropped. Equal values are kept.
            if (below.min[axis] <= below.max[axis]) {
                toLower(below);
            }
            if (above.min[axis] <= above.max[axis]) {
                toUpper(above);
            }
        } else {
            toUpper(r);
        }
    };
    int lowerCount = 0;
    if (scanThreads >= 2) {
        // Counted first, then every chunk writes its parts at its offsets: the lower ones into
        // a block copied back to the front of seq (a chunk's place there may still be read by
        // another), the upper ones straight after upperStart.
        std::vector<std::pair<int, int>> sides(chunks);
        // The counting and the writing pass both go through divide with the same records, so each
        // chunk writes exactly as many parts as were counted for it.
        auto count = [&](uint32_t c) {
            int lower = 0, upper = 0;
            for (int i = chunkBegin(c); i < chunkEnd(c); ++i) {
                divide(
                    seq[size_t(i)], [&](const SphereBuildRecord&) { ++lower; },
                    [&](const SphereBuildRecord&) { ++upper; });
            }
            sides[c] = {lower, upper};
        };
        forChunks(m_manager, chunks, scanThreads, count);
        int upperTotal = 0;
        for (std::pair<int, int>& side : sides) {
            // Turns counts into start offsets. Chunks with (3, 2) and (4, 1) parts become (0, 0)
            // and (3, 2), and the totals end at 7 and 3.
            side = {std::exchange(lowerCount, lowerCount + side.first),
                    std::exchange(upperTotal, upperTotal + side.second)};
        }
        std::vector<SphereBuildRecord> lower(static_cast<size_t>(lowerCount));
        // The vector is grown before the pool writes to it, because it may be seq itself and must
        // not move while chunks read from it.
        upperSeq.resize(upperStart + size_t(upperTotal));
        auto write = [&](uint32_t c) {
            SphereBuildRecord* low = lower.data() + sides[c].first;
            SphereBuildRecord* up = upperSeq.data() + upperStart + size_t(sides[c].second);
            for (int i = chunkBegin(c); i < chunkEnd(c); ++i) {
                divide(
                    seq[size_t(i)], [&](const SphereBuildRecord& r) { *low++ = r; },
                    [&](const SphereBuildRecord& r) { *up++ = r; });
            }
        };
        forChunks(m_manager, chunks, scanThreads, write);
        const uint32_t lowerChunks = (uint32_t(lowerCount) + chunkSize - 1) / chunkSize;
        auto copy = [&](uint32_t c) {
            const size_t begin = size_t(c) * chunkSize;
            const size_t size = std::min(size_t(lowerCount), begin + chunkSize) - begin;
            std::memcpy(seq.data() + begin, lower.data() + begin, size * sizeof(SphereBuildRecord));
        };
        forChunks(m_manager, lowerChunks, scanThreads, copy);
    }
    for (int i = 0; scanThreads < 2 && i < n; ++i) {
        // A copy is needed: pushing to upperSeq may move seq's memory when both are one vector,
        // and the lower part may overwrite this very slot. Each record gives at most one lower
        // part, so lowerCount never passes i and unread records stay intact.
        const SphereBuildRecord r = seq[size_t(i)];
        divide(
            r, [&](const SphereBuildRecord& part) { seq[size_t(lowerCount++)] = part; },
            [&](const SphereBuildRecord& part) { upperSeq.push_back(part); });
        if (aborted(progress, messages)) {
            // A helper reserved but not yet started is given back, and the upper records are taken
            // off the stack, so the caller finds spare at its former size.
            if (helper) {
                std::lock_guard<std::mutex> hold(m_threadLock);
                helper->busy.store(0);
            }
            upperSeq.resize(upperStart);
            return;
        }
    }
    const int upperCount = int(upperSeq.size() - upperStart);
    if (helper) {
        // Everything the worker reads is set before it is started; afterwards these fields belong
        // to it until it clears busy.
        helper->tree = this;
        helper->progress = progress;
        std::memcpy(helper->box, upperBox, sizeof upperBox);
        helper->node = &pair[1];
        helper->splitLevel = level;
        helper->depth = d;
        helper->messages = messages;
        {
            std::lock_guard<std::mutex> hold(m_threadLock);
            // The count goes up before the start. This thread is counted too, so the total cannot
            // reach zero while a handed-off side still waits to run.
            ++m_activeThreads;
        }
        helper->running.store(1);
        m_manager->startThreadDefault(helper, nullptr);
        // The lower side is built here without waiting for the helper; build waits for both
        // through the active count.
        buildNode(&pair[0], lowerBox, seq, lowerCount, level, progress, spare, d, messages);
        return;
    }
    buildNode(&pair[0], lowerBox, seq, lowerCount, level, progress, spare, d, messages);
    if (aborted(progress, messages)) {
        spare.resize(upperStart);
        return;
    }
    // The upper records come back from the end of the spare sequence.
    if (seq.size() < size_t(upperCount)) {
        seq.resize(size_t(upperCount));
    }
    // The source and target may lie in the same vector and overlap, which memmove allows and
    // memcpy does not.
    std::memmove(seq.data(), spare.data() + upperStart,
                 size_t(upperCount) * sizeof(SphereBuildRecord));
    // Shrinking spare cannot cut off the records just moved: the upper side has at most n of them,
    // and when seq and spare are one, its size was at least n before the split.
    spare.resize(upperStart);
    buildNode(&pair[1], upperBox, seq, upperCount, level, progress, spare, d, messages);
}

// Builds one handed-over subtree with the worker's own vector as both seq and spare. The vector is
// only cleared afterwards, so its capacity serves the next hand-off.
template <class Tree>
void SDSphereBuildThread<Tree>::run(void*) {
    Tree* owner = tree;
    if (owner) {
        owner->buildNode(node, box, records, int(records.size()), splitLevel, progress, records,
                         depth, messages);
        records.clear();
        // The lock covers the count and the event together. build reads the count and later
        // destroys the event under the same lock, so the event cannot disappear between the test
        // and the call to set.
        std::lock_guard<std::mutex> hold(owner->m_threadLock);
        busy.store(0);
        if (--owner->m_activeThreads == 0 && owner->m_done) {
            owner->m_done->set();
        }
    }
    running.store(0, std::memory_order_release); // nothing of this object is touched after
}

// A worker may still be on its way out of run after its work is counted as done. Each one is
// waited for until running is 0, because the reset below frees the objects they run on.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::releaseBuildThreads() {
    if (!m_threads) {
        return;
    }
    for (int i = 0; i < m_numThreads; ++i) {
        while (m_threads[size_t(i)].running.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        m_threads[size_t(i)].records.clear();
    }
    m_threads.reset();
    m_numThreads = 0;
}

// Rebuilds the whole tree from m_systems, whose position, radius and normal arrays must stay in
// place meanwhile. It returns only when all workers are finished. An abort also returns normally
// and leaves a partial tree, with the undone nodes in their initial state.
template <class T, int NB, int LB>
void SDSphereTree<T, NB, LB>::build(ProgressCallback* progress, ThreadManager* threads, void*,
                                    int flags) {
    // Bit 0 of flags turns messages off, which also narrows the answers that aborted accepts.
    const bool messages = !(flags & 1) && progress;
    // 1. The valid particles.
    m_singleSystem = m_systems.size() == 1 && m_systems[0].id == -1;
    uint64_t particles = 0;
    for (const ParticleSystemRef& s : m_systems) {
        particles += s.desc ? s.desc->count : 0;
    }
    m_particleCount = uint32_t(std::min<uint64_t>(particles, UINT32_MAX));
    m_items.clear();
    m_items.reserve(size_t(m_particleCount));
    for (size_t si = 0; si < m_systems.size(); ++si) {
        const ParticleSystemRef& s = m_systems[si];
        const uint32_t count = s.desc && s.positions && s.radii ? s.desc->count : 0;
        for (uint32_t p = 0; p < count; ++p) {
            const float r = s.radii[p];
            const float* c = s.positions + 3 * size_t(p);
            // Particles with a NaN or infinite value, or a radius below 1e-15, get no item. Item
            // numbers are therefore not particle numbers and must be resolved through particle().
            if (std::isfinite(r) && r >= 1e-15f && std::isfinite(c[0]) && std::isfinite(c[1]) &&
                std::isfinite(c[2])) {
                m_items.push_back(uint64_t(p) | uint64_t(si) << 32);
            }
        }
    }
    m_itemCount = uint32_t(m_items.size());
    // 2.
    {
        std::lock_guard<std::mutex> hold(m_nodeLock);
        // The nodes of an earlier build are freed together here, so pointers into the old tree end
        // with this call.
        m_nodes.freeAll();
        m_root = m_nodes.allocate(1);
        *m_root = SphereTreeNode();
    }
    {
        std::lock_guard<std::mutex> hold(m_leafLock);
        m_leafItems.freeAll();
    }
    m_maxSplitLevel = 0;
    m_leaves = 0;
    m_splitLevelSum = 0;
    for (int k = 0; k < 3; ++k) {
        // The box starts out of order, so the first record sets it; with no valid particle it
        // stays this way.
        m_boxMin[k] = 1e20f;
        m_boxMax[k] = -1e20f;
    }
    // 3.
    if (m_itemCount == 0) {
        return;
    }
    // 4.
    m_activeThreads = 0;
    m_manager = threads;
    const bool threaded = m_useThreads && threads;
    std::vector<SphereBuildRecord> local;
    std::vector<SphereBuildRecord>* records = &local;
    if (threaded) {
        if (!m_threads) {
            // A requested count of 0 means the number given by getNumThreads, with at least one
            // worker.
            m_numThreads = m_requestedThreads ? m_requestedThreads : std::max(1, getNumThreads());
            if (messages) {
                progress->message(0, 30000, "Creating and initializing %i thread(s).",
                                  m_numThreads);
            }
            m_threads = std::make_unique<BuildThread[]>(size_t(m_numThreads));
        }
        for (int i = 0; i < m_numThreads; ++i) {
            m_threads[size_t(i)].tree = this;
            m_threads[size_t(i)].progress = progress;
            m_threads[size_t(i)].busy = 0;
        }
        if (messages) {
            progress->message(0, 30000,
                              "Allocating memory for build data of %i spheres (%i bytes, %.1f MB).",
                              int(m_itemCount), int(32 * m_itemCount),
                              double(32 * uint64_t(m_itemCount)) / double(1 << 20));
        }
        {
            std::lock_guard<std::mutex> hold(m_threadLock);
            // Worker 0 is reserved for the root and its vector receives the initial records, so no
            // hand-off may choose it before it is done.
            m_threads[0].busy = 1;
        }
        records = &m_threads[0].records;
        records->clear();
    }
    // 5.
    if (messages) {
        progress->message(0, 30000, "Initializing sphere build data.");
    }
    // Makes the record of item i, a cube of the radius around the centre, and widens the box
    // passed in. The box is a parameter so that each chunk can widen its own.
    auto record = [&](uint32_t i, float boxMin[3], float boxMax[3]) {
        float c[3], r;
        particle(i, c, r);
        SphereBuildRecord rec;
        rec.item = i;
        rec.radius = r;
        for (int k = 0; k < 3; ++k) {
            rec.min[k] = c[k] - r;
            rec.max[k] = c[k] + r;
            boxMin[k] = std::min(boxMin[k], rec.min[k]);
            boxMax[k] = std::max(boxMax[k], rec.max[k]);
        }
        return rec;
    };
    bool prepared = false;
    // Without a progress callback nothing asks for an abort between records, so chunks may
    // run at once: the records are the same and the box, of minima and maxima, too.
    if (threaded && !progress && m_itemCount >= kChunkedPrepare) {
        const uint32_t chunks = (m_itemCount + kPrepareChunk - 1) / kPrepareChunk;
        struct Box {
            float min[3] = {1e20f, 1e20f, 1e20f}, max[3] = {-1e20f, -1e20f, -1e20f};
        };
        std::vector<Box> boxes(chunks);
        records->resize(m_itemCount);
        std::atomic<uint32_t> done{0};
        // Each chunk writes its own range of records and its own box, so the chunks share nothing
        // but the counter. The vector was resized before, so no chunk makes it grow.
        auto prepare = [&](uint32_t chunk) {
            const uint32_t end = std::min(m_itemCount, (chunk + 1) * kPrepareChunk);
            Box& b = boxes[chunk];
            for (uint32_t i = chunk * kPrepareChunk; i < end; ++i) {
                (*records)[i] = record(i, b.min, b.max);
            }
            done.fetch_add(1, std::memory_order_relaxed);
        };
        PrepareChunks<decltype(prepare)> job(prepare);
        try {
            MultiThreadedFor::run(&job, threads, int32_t(chunks), m_numThreads, nullptr, 0);
            // Only a full count makes the parallel result usable. Otherwise the records are
            // cleared, the chunk boxes are ignored, and the loop below prepares everything again.
            prepared = done.load() == chunks;
        } catch (const ExceptionMsg&) {
        }
        if (!prepared) {
            records->clear(); // the pool did not take every chunk: prepared below
        }
        for (const Box& b : boxes) {
            for (int k = 0; prepared && k < 3; ++k) {
                m_boxMin[k] = std::min(m_boxMin[k], b.min[k]);
                m_boxMax[k] = std::max(m_boxMax[k], b.max[k]);
            }
        }
    }
    for (uint32_t i = 0; !prepared && i < m_itemCount; ++i) {
        records->push_back(record(i, m_boxMin, m_boxMax));
        // An abort leaves fewer records than items. The tree is then started with the size of the
        // vector, not with m_itemCount, and buildNode polls again.
        if (aborted(progress, messages)) {
            break;
        }
    }
    // 6.
    for (int k = 0; k < 3; ++k) {
        // Widening puts the particle bounds strictly inside the root box, so rounding cannot leave
        // a sphere that touches the border outside it.
        m_boxMin[k] = widenMin(m_boxMin[k]);
        m_boxMax[k] = widenMax(m_boxMax[k]);
    }
    const float box[6] = {m_boxMin[0], m_boxMin[1], m_boxMin[2],
                          m_boxMax[0], m_boxMax[1], m_boxMax[2]};
    if (!threaded) {
        // 7.
        buildNode(m_root, box, local, int(local.size()), 1, progress, local, 1, messages);
        local.clear();
        local.shrink_to_fit();
    } else {
        // 8.
        if (messages) {
            progress->message(0, 30000, "Creating 'done' event.");
        }
        // A manual event stays set after the last worker signals it, so a signal given before the
        // wait begins is not lost.
        m_done = std::make_unique<KovaOS::Event>(KovaOS::Event::Reset::Manual, false);
        if (messages) {
            progress->message(0, 30000, "Starting first thread.");
        }
        BuildThread& first = m_threads[0];
        std::memcpy(first.box, box, sizeof box);
        first.node = m_root;
        first.splitLevel = 1;
        first.depth = 1;
        first.messages = messages;
        {
            std::lock_guard<std::mutex> hold(m_threadLock);
            ++m_activeThreads;
        }
        first.running.store(1);
        threads->startThreadDefault(&first, nullptr);
        if (messages) {
            progress->message(0, 30000, "Waiting for thread completion.");
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> hold(m_threadLock);
                // The count read under the lock decides when to stop. The event only shortens the
                // wait, and after a timeout the loop simply checks again.
                if (m_activeThreads <= 0) {
                    break;
                }
            }
            m_done->wait(100);
        }
        if (messages) {
            progress->message(0, 30000, "Releasing thread resources.");
        }
        for (int i = 0; i < m_numThreads; ++i) {
            // The active count falls to zero before run has made its last store, so the records
            // and pointers below may only be reset once running is 0 as well.
            while (m_threads[size_t(i)].running.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
        }
        {
            std::lock_guard<std::mutex> hold(m_threadLock);
            m_done.reset();
            for (int i = 0; i < m_numThreads; ++i) {
                BuildThread& t = m_threads[size_t(i)];
                t.records.clear();
                t.tree = nullptr;
                t.progress = nullptr;
                t.messages = false;
                t.busy = 0;
            }
        }
    }
    // 9.
    m_factors[0] = 1.0f - 1.0f / 4096.0f;
    m_factors[1] = 1.0f + 1.0f / 4096.0f;
    // 10.
    if (messages) {
        const int leaves = m_leaves.load();
        int64_t nodeCount, nodeMem, leafCount, leafMem;
        {
            std::lock_guard<std::mutex> hold(m_nodeLock);
            nodeCount = m_nodes.total();
            nodeMem = m_nodes.memoryBytes();
        }
        {
            std::lock_guard<std::mutex> hold(m_leafLock);
            leafCount = m_leafItems.total();
            leafMem = m_leafItems.memoryBytes();
        }
        progress->message(0, 20000, "SDSphereTree statistics:\n");
        progress->message(0, 20000, "  Bounding box: (%f, %f, %f)-(%f, %f, %f)", m_boxMin[0],
                          m_boxMin[1], m_boxMin[2], m_boxMax[0], m_boxMax[1], m_boxMax[2]);
        // getMemoryUsage takes the node and leaf locks itself, which is why the blocks above
        // release theirs first: a std::mutex must not be locked twice by one thread.
        progress->message(0, 20000, "  Memory usage: %u MB", unsigned(getMemoryUsage() >> 20));
        progress->message(0, 20000, "  Number of particle systems : %i", int(m_systems.size()));
        progress->message(0, 20000, "  Total number of spheres stored: %i (%u MB)",
                          int(m_itemCount), unsigned((8 * uint64_t(m_particleCount)) >> 20));
        progress->message(0, 20000, "  Max tree depth: %i", m_maxSplitLevel.load());
        // An aborted build may have no leaf at all, so the averages fall back to 0 instead of
        // dividing by zero.
        progress->message(0, 20000, "  Average tree depth: %g",
                          double(leaves ? float(m_splitLevelSum.load()) / float(leaves) : 0.0f));
        progress->message(0, 20000, "  Number of tree nodes: %i (%u MB)", int(nodeCount),
                          unsigned(nodeMem >> 20));
        progress->message(0, 20000, "  Number of leaf spheres: %i (%u MB)", int(leafCount),
                          unsigned(leafMem >> 20));
        progress->message(0, 20000, "  Number of tree leaves: %i", leaves);
        progress->message(0, 20000, "  Average spheres/leaf: %g",
                          double(leaves ? float(leafCount) / float(leaves) : 0.0f));
    }
    // 11.
    releaseBuildThreads();
}

// The template's members are defined in this file, so only the combinations instantiated here can
// be linked from elsewhere; another one needs its own line.
template class SDSphereTree<SDSphere, 20000, 20000>;

// Describes a voxel's particle channel as a system for the tree. The result points into this
// object and into the voxel's channel data, so both must outlive its use, and the next call
// changes what an earlier result refers to. Without the channel the count is 0 and the positions
// are null. The id of -1 makes a lone system count as m_singleSystem in build.
ParticleSystemRef VoxelParticles::ref(const MeshVoxel& voxel) {
    const MeshChannel* c = voxel.getLaidOutChannel(kChannelParticles);
    desc.kind = 0;
    desc.count = c ? c->elementCount : 0;
    const float radius = radii.empty() ? 0.01f : radii[0];
    // All particles share one radius, the first of the old values or 0.01. At least one entry is
    // kept even for no particles, so the radius survives until the next call.
    radii.assign(desc.count ? desc.count : 1, radius);
    ParticleSystemRef r;
    r.desc = &desc;
    r.id = -1;
    r.positions = c ? static_cast<const float*>(c->data) : nullptr;
    r.radii = radii.data();
    return r;
}

} // namespace KUtils
