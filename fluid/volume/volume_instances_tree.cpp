/*
 * Wraps the volumes of a frame in box primitives and answers ray queries against them. The first
 * query builds the tree under the lock and publishes it through built; after that, queries share
 * the tree and write entries and visited words only in their own slot's buffers. A collecting
 * query passes those buffers to the traversal in an IntersectCollector, and the box primitive
 * fills them, setting one visited bit per entry. The collecting methods clear these words before
 * they return, which the next query on the slot relies on.
 */
#include "fluid/volume/volume_instances_tree.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace TrnVolume {

namespace {

// The grid-space ray of a world query, with the repeated fourth words of its layout.
GridRay gridRayOf(const GridTM& w2g, const KUtils::RaycastQuery& q) {
    // The direction is not normalised here, so a distance along the ray names the same point in
    // world and grid space.
    GridRay r = GridRay::make(w2g.apply(q.origin), w2g.applyVector(q.direction), 0.0f, 0.0f);
    r.origin[3] = r.origin[2];
    r.dir[3] = r.dir[2];
    r.invDir[3] = r.invDir[2];
    if (r.signMask & 4u) {
        r.signMask |= 8u;
    }
    return r;
}

// The slab test of the tree's boxes against the shader's grid box.
bool clipToGrid(const VolumeShader& s, GridRay& r, float t0, float t1) {
    Vector lo, hi;
    s.box(lo, hi);
    KUtils::Box b;
    for (int k = 0; k < 3; ++k) {
        b.min[k] = lo[k];
        b.max[k] = hi[k];
    }
    float tn = 0.0f, tf = 0.0f;
    const bool hit =
        KUtils::slabTest(b, {r.origin[0], r.origin[1], r.origin[2]},
                         {r.invDir[0], r.invDir[1], r.invDir[2]}, r.signMask & 7u, t0, t1, tn, tf);
    r.tmin = tn;
    r.tmax = tf;
    return hit;
}

void sortByNear(VolumeShaderBBoxIntersectEntry* e, int n) {
    std::sort(e, e + n,
              [](const VolumeShaderBBoxIntersectEntry& a, const VolumeShaderBBoxIntersectEntry& b) {
                  return a.ray.tmin < b.ray.tmin;
              });
}

uint64_t bitOf(uint64_t index) {
    return uint64_t(1) << (index & 63u);
}

} // namespace

// With a collector, the box records itself and still returns 0, leaving the query's interval alone
// so that further volumes can be found; it returns 1 only when the buffer is already full. Without
// a collector, a touched box names itself as the hit and returns 1.
int VolumeShaderWrappingBox::intersect(KUtils::RaycastQuery& query) {
    if (!shader) {
        return 0;
    }
    KUtils::IntersectCollector* c = query.collector;
    if (c) {
        if (c->count >= c->capacity) {
            query.hitPrimitive = this;
            return 1;
        }
        const uint64_t index = volumeIndex();
        const uint64_t word = index >> 6;
        if (word >= uint64_t(c->wordCount) || (c->visitedBits[word] & bitOf(index))) {
            return 0;
        }
        GridRay r = gridRayOf(worldToGrid, query);
        const bool hit = clipToGrid(*shader, r, c->segmentMin, c->segmentMax);
        // A mere touch is left out and its bit stays clear, so a later sub-interval can still
        // collect the volume: one that starts at 10 is skipped by a sub-interval ending at 10 and
        // taken by the next.
        if (hit && r.tmax - r.tmin > 1e-6f) {
            // A stepped query finds the volume in one sub-interval and never again: the entry
            // keeps the volume's whole part of the requested segment, not the sub-interval's.
            if (query.requestedMin < c->segmentMin || query.requestedMax > c->segmentMax) {
                // The result needs no check, as the wider range contains the part just hit. The
                // min and max matter because a stepped query can start 1e-6 before the requested
                // segment.
                clipToGrid(*shader, r, std::min(query.requestedMin, c->segmentMin),
                           std::max(query.requestedMax, c->segmentMax));
            }
            // Bit and entry must be written together: the collecting methods find the bits to
            // clear through the entries, so a bit without an entry would hide this volume from
            // later queries on the slot.
            c->visitedBits[word] |= bitOf(index);
            auto* e = static_cast<VolumeShaderBBoxIntersectEntry*>(c->entries) + c->count;
            e->shader = shader;
            e->box = this;
            e->ray = r;
            ++c->count;
        }
        return 0;
    }
    GridRay r = gridRayOf(worldToGrid, query);
    if (!clipToGrid(*shader, r, query.tMin, query.tMax)) {
        return 0;
    }
    query.hitPrimitive = this;
    if (query.queryFlags & KUtils::kQueryAnyHit) {
        // Moves the query's interval out to 1e17 to 1e18, beyond ordinary scene boxes, since one
        // touched box already answers the query.
        query.hitDistance = 1e18f;
        query.tMax = 1e18f;
        query.tMin = 1e17f;
    }
    return 1;
}

VolumeInstancesTree::VolumeInstancesTree() {
    visitedBits.growDivisor = 4;
    entryArrays.growDivisor = 4;
}

VolumeInstancesTree::~VolumeInstancesTree() {
    clear();
}

void VolumeInstancesTree::rebuild(int slots, bool prealloc) {
    preallocate = prealloc;
    built.store(false, std::memory_order_release);
    enabled = true;
    threadSlots = std::max(slots, 1);
    failed.store(false);
    reset(uint32_t(threadSlots + kOverflowSlots), &pseudoManager, nullptr);
    maxMarchSteps = 1;
    // A budget of -1 gives the smallest result limit in ensureBuilt: 128, before the cut to the
    // volume count.
    stepBudget = -1;
    std::lock_guard<std::mutex> g(m_overflowLock);
    m_overflowUsed = 0;
}

void VolumeInstancesTree::addVolume(const VolumeShader* shader, const KUtils::StaticBox& worldBox) {
    if (!shader) {
        return;
    }
    std::lock_guard<std::mutex> g(lock);
    // The lock is held from here through the insertion, so an unchanged count afterwards can only
    // mean that this box was rejected.
    const uint64_t index = primitiveCount;
    auto* box = new (std::nothrow) VolumeShaderWrappingBox;
    if (!box) {
        failed.store(true);
        return;
    }
    box->shader = shader;
    box->worldBox = worldBox;
    shader->worldToGridTMAt(0.0f, box->worldToGrid);
    addPrimitive(-1, box, &pseudoGenerator, index);
    if (primitiveCount == index) {
        delete box; // rejected: not part of the tree
        return;
    }
    m_boxes.push_back(box);
    // Summed in 64 bits: a grid of 40000 cells a side gives 4.8e9, which does not fit a 32-bit
    // int.
    const int64_t n2 = int64_t(shader->gridSize[0]) * shader->gridSize[0] +
                       int64_t(shader->gridSize[1]) * shader->gridSize[1] +
                       int64_t(shader->gridSize[2]) * shader->gridSize[2];
    const float steps = std::sqrt(float(n2)) / shader->stepFraction(true);
    // Converting a float beyond the int range is undefined, so the limit comes first. A NaN or
    // infinite value fails the comparison and takes the maximum too.
    const int s = steps < 2147483647.0f ? int(steps) : 2147483647;
    maxMarchSteps = std::max(maxMarchSteps, s);
}

bool VolumeInstancesTree::ensureBuilt() {
    // The acquire pairs with the release store at the end, so a thread that sees true without
    // taking the lock also sees the finished tree, the limits and the slot arrays.
    if (built.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard<std::mutex> g(lock);
    if (built.load(std::memory_order_acquire)) {
        return true;
    }
    if (failed.load()) {
        return false;
    }
    const int slots = threadSlots + kOverflowSlots;
    const int64_t count = int64_t(primitiveCount);
    bitsetWords = int(count >> 6) + 1;
    // With 300 volumes and no budget, m is raised to 128 and the capacity is the smaller of 4096
    // and 301. The one extra entry keeps a query that finds every volume below capacity, so it is
    // not taken for an overflow.
    int64_t m = maxMarchSteps > 0 ? stepBudget / maxMarchSteps : 0;
    m = std::min<int64_t>(std::min<int64_t>(std::max<int64_t>(m, 128), 8192), count);
    maxResults = int(m);
    entryCapacity = int(std::min<int64_t>(std::min<int64_t>(m * 32, count + 1), 16384));
    bool ok = visitedBits.setSize(0) && visitedBits.reserveExact(slots) &&
              visitedBits.setSize(slots, nullptr, true) && entryArrays.setSize(0) &&
              entryArrays.reserveExact(slots) && entryArrays.setSize(slots, nullptr, true);
    for (int i = 0; ok && preallocate && i < slots; ++i) {
        const uint64_t zero = 0;
        const VolumeShaderBBoxIntersectEntry none{};
        ok = visitedBits[i].setSize(bitsetWords, &zero, true) &&
             entryArrays[i].setSize(entryCapacity, &none, true);
    }
    if (ok) {
        ok = build(nullptr, true);
    }
    if (!ok) {
        failed.store(true);
        clear();
        return false;
    }
    std::copy(box, box + 6, rootBox);
    built.store(true, std::memory_order_release);
    return true;
}

int VolumeInstancesTree::slotFor(int threadIndex) {
    if (threadIndex < threadSlots) {
        return std::max(threadIndex, 0);
    }
    // With 4 slots, the first thread that passes an index of 4 or more gets slot 4, the next such
    // thread slot 5, up to 11. The thread id decides, so a thread keeps its slot even if its index
    // changes.
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> g(m_overflowLock);
    for (int k = 0; k < m_overflowUsed; ++k) {
        if (m_overflowOwners[k] == me) {
            return threadSlots + k;
        }
    }
    if (m_overflowUsed == kOverflowSlots) {
        return -1;
    }
    m_overflowOwners[m_overflowUsed] = me;
    return threadSlots + m_overflowUsed++;
}

bool VolumeInstancesTree::slotBuffers(int slot) {
    if (slot < 0 || slot >= entryArrays.count) {
        failed.store(true);
        return false;
    }
    TRNUtils::TrnArray<VolumeShaderBBoxIntersectEntry>& e = entryArrays[slot];
    TRNUtils::TrnArray<uint64_t>& w = visitedBits[slot];
    // A capacity of 0 marks a slot not yet sized. No lock is taken, so two threads must not use
    // one slot at once. An empty tree has an entryCapacity of 0 and nothing to size.
    if (e.capacity == 0 && !preallocate && entryCapacity > 0) {
        if (failed.load()) {
            return false;
        }
        const uint64_t zero = 0;
        const VolumeShaderBBoxIntersectEntry none{};
        if (!e.setSize(entryCapacity, &none, true) || !w.setSize(bitsetWords, &zero, true)) {
            failed.store(true);
            return false;
        }
    }
    return true;
}

KUtils::RaycastQuery VolumeInstancesTree::makeQuery(const Vector& origin, const Vector& dir,
                                                    float tMin, float tMax, int slot) const {
    KUtils::RaycastQuery q;
    q.setRay(origin, dir, tMin, tMax);
    q.hitDistance = 1e18f;
    q.threadIndex = uint32_t(slot);
    return q;
}

int VolumeInstancesTree::intersectRay(const Vector& origin, const Vector& dir, float tMin,
                                      float tMax, int threadIndex) {
    if (!ensureBuilt()) {
        return 0;
    }
    const int slot = slotFor(threadIndex);
    if (slot < 0) {
        failed.store(true);
        return 0;
    }
    KUtils::RaycastQuery q = makeQuery(origin, dir, tMin, tMax, slot);
    q.queryFlags = KUtils::kQueryAnyHit;
    return int(runQuery(q));
}

VolumeShaderBBoxIntersectEntry*
VolumeInstancesTree::collectSegmentHits(int& count, const Vector& origin, const Vector& dir,
                                        float tMin, float tMax, int threadIndex) {
    count = 0;
    if (!ensureBuilt()) {
        return nullptr;
    }
    const int slot = slotFor(threadIndex);
    if (slot < 0) {
        failed.store(true);
        return nullptr;
    }
    if (!slotBuffers(slot)) {
        return nullptr;
    }
    TRNUtils::TrnArray<VolumeShaderBBoxIntersectEntry>& e = entryArrays[slot];
    TRNUtils::TrnArray<uint64_t>& w = visitedBits[slot];
    KUtils::IntersectCollector c;
    c.maxResults = maxResults;
    c.capacity = std::min(entryCapacity, e.count);
    c.entries = e.data;
    c.visitedBits = w.data;
    c.wordCount = w.count;
    c.segmentMin = tMin;
    c.segmentMax = tMax;
    KUtils::RaycastQuery q = makeQuery(origin, dir, tMin, tMax, slot);
    q.collector = &c;
    runQuery(q);
    // Whole words can be cleared because this query set every bit in them; the cost follows the
    // number of hits, not of volumes.
    for (int i = 0; i < c.count; ++i) {
        w[int(e[i].box->volumeIndex() >> 6)] = 0;
    }
    count = c.count;
    // Up to the limit, entries stay in the order in which the traversal found them, so callers
    // must not expect them sorted by distance.
    if (count > maxResults) {
        sortByNear(e.data, count);
        count = maxResults;
    }
    return e.data;
}

VolumeShaderBBoxIntersectEntry*
VolumeInstancesTree::collectSegmentHitsStepped(int& count, const Vector& origin, const Vector& dir,
                                               float tMin, float tMax, int threadIndex) {
    count = 0;
    if (!ensureBuilt()) {
        return nullptr;
    }
    const int slot = slotFor(threadIndex);
    if (slot < 0) {
        failed.store(true);
        return nullptr;
    }
    if (!slotBuffers(slot)) {
        return nullptr;
    }
    TRNUtils::TrnArray<VolumeShaderBBoxIntersectEntry>& e = entryArrays[slot];
    TRNUtils::TrnArray<uint64_t>& w = visitedBits[slot];
    KUtils::RaycastQuery q = makeQuery(origin, dir, tMin, tMax, slot);
    KUtils::Box rb;
    for (int k = 0; k < 3; ++k) {
        rb.min[k] = rootBox[k];
        rb.max[k] = rootBox[k + 3];
    }
    float tNear = 0.0f, tFar = 0.0f;
    KUtils::slabTest(rb, q.origin, q.invDirection, q.signMask, tMin, tMax, tNear, tFar);
    KUtils::IntersectCollector c;
    c.maxResults = maxResults;
    c.capacity = std::min(entryCapacity, e.count);
    c.entries = e.data;
    c.visitedBits = w.data;
    c.wordCount = w.count;
    q.collector = &c;
    int kept = 0;      // entries of finished sub-intervals
    int lastStart = 0; // where the last sub-interval's entries begin
    if (maxResults >= 1 && root >= 2) {
        // The step starts at a sixteenth of the clipped span and grows after each finished pass:
        // for a span of 16, steps of 1, 2.01, 4.04 and 8.12 reach about 15.17, and a fifth pass
        // covers the rest.
        float g = tNear - 1e-6f;
        float h = (tFar - tNear) / 16.0f;
        // Each pass either advances g or shrinks h towards its 1e-6 floor; the count bounds
        // what a degenerate segment could still take.
        for (int guard = 0; g < tFar && guard < 100000; ++guard) {
            const float g0 = g;
            q.tMin = g;
            q.tMax = q.hitDistance = g + h;
            c.segmentMin = g;
            c.segmentMax = g + h;
            lastStart = kept;
            c.count = kept;
            traverse(q, uint32_t(slot));
            g = g + h;
            // A full buffer may have cut the traversal short, so only a count below capacity
            // completes the sub-interval.
            if (c.count < c.capacity) {
                h *= 2.01f;
                kept = c.count;
                if (kept >= maxResults) {
                    break;
                }
            } else {
                if (h < 1e-6f) {
                    kept = c.count;
                    break;
                }
                // Scales the step as if volumes were evenly spread, aiming at half the results
                // still wanted: with capacity 4096, limit 128 and nothing kept, h shrinks to 1/64.
                // The divisor stays positive because kept is below maxResults here.
                h = std::max(1e-6f,
                             (0.5f / float(c.capacity - kept)) * (float(maxResults - kept) * h));
                // Withdraw this sub-interval's entries: their own bits only, so volumes of
                // earlier sub-intervals stay collected.
                for (int i = kept; i < c.count; ++i) {
                    const uint64_t idx = e[i].box->volumeIndex();
                    w[int(idx >> 6)] &= ~bitOf(idx);
                }
                c.count = kept;
                g = g0;
            }
            if (g == g0 && h == 0.0f) {
                break;
            }
        }
    }
    for (int i = 0; i < kept; ++i) {
        w[int(e[i].box->volumeIndex() >> 6)] = 0;
    }
    count = kept;
    if (count > maxResults) {
        // The sub-intervals before the last hold fewer than maxResults entries together, so the
        // cut falls inside the last one, and sorting that part is enough to keep the nearest.
        sortByNear(e.data + lastStart, count - lastStart);
        count = maxResults;
    }
    return e.data;
}

void VolumeInstancesTree::clear() {
    for (VolumeShaderWrappingBox* b : m_boxes) {
        delete b;
    }
    m_boxes.clear();
    clearAll();
    visitedBits.clear();
    entryArrays.clear();
    built.store(false, std::memory_order_release);
    enabled = false;
    std::copy_n(std::begin({1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f}), 6, rootBox);
}

} // namespace TrnVolume
