/*
 * Builds a binary hierarchy of bounding boxes over primitive records and sends ray queries through
 * it. The add methods collect records in a pool and grow the overall box; build copies them into
 * one array, splits that array into nodes and leaves, and sorts the keyed records for lookup.
 * runQuery prepares the ray's range and traverse walks the nodes with a stack owned by the calling
 * thread. The order is reset with a thread count, add, build, then query. Keyed records start
 * without geometry, which addStatic attaches later under the same key.
 */
#include "fluid/volume/quasi_nd_tree.h"

#include "core/obj_mesh.h"
#include "core/perf_timer.h"
#include "platform/kova/valloc.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace TRNUtils::QuasiNDTree {

using KUtils::GeometryGenerator;
using KUtils::RaycastQuery;

namespace {

constexpr float kBig = 1e20f;

// A box is three minima followed by three maxima. The inverted start lets the first grow call take
// over the other box or point whole, and growing by another empty box changes nothing.
void emptyBox(float b[6]) {
    for (int k = 0; k < 3; ++k) {
        b[k] = kBig;
        b[k + 3] = -kBig;
    }
}

void growBox(float b[6], const float o[6]) {
    for (int k = 0; k < 3; ++k) {
        b[k] = std::min(b[k], o[k]);
        b[k + 3] = std::max(b[k + 3], o[k + 3]);
    }
}

void growPoint(float b[6], const float p[3]) {
    for (int k = 0; k < 3; ++k) {
        b[k] = std::min(b[k], p[k]);
        b[k + 3] = std::max(b[k + 3], p[k]);
    }
}

// Half the surface area: a box of 1 by 2 by 3 gives 1 * (2 + 3) + 2 * 3 = 11. An empty box
// overflows to infinity here, which the cost search in buildSplit depends on.
float halfArea(const float b[6]) {
    const float dx = b[3] - b[0], dy = b[4] - b[1], dz = b[5] - b[2];
    return dx * (dy + dz) + dy * dz;
}

void centroid(const float b[6], float c[3]) {
    for (int k = 0; k < 3; ++k) {
        c[k] = (b[k] + b[k + 3]) * 0.5f;
    }
}

// Gives flat boxes some thickness: one lying in z = 0 then spans -0.0001 to 0.0001. Only
// buildSplit stores such widened boxes; the Morton build stores the plain ones.
void enlarged(const float b[6], float out[6]) {
    for (int k = 0; k < 3; ++k) {
        out[k] = b[k] - 1e-4f;
        out[k + 3] = b[k + 3] + 1e-4f;
    }
}

// Inverted on no axis and with a finite extent sum.
bool usable(const float b[6]) {
    for (int k = 0; k < 3; ++k) {
        if (b[k] > b[k + 3]) {
            return false;
        }
    }
    // A NaN bound passes the comparisons above, since they are all false for it, and is caught
    // here because it makes the sum NaN.
    return std::isfinite((b[3] - b[0]) + (b[4] - b[1]) + (b[5] - b[2]));
}

// Tests against the query's present tMin and tMax, so boxes beyond a hit already found are
// rejected once traverse has lowered tMax.
bool slab(const float b[6], const RaycastQuery& q, float& tNear) {
    float tFar = 0.0f;
    KUtils::Box box;
    for (int k = 0; k < 3; ++k) {
        box.min[k] = b[k];
        box.max[k] = b[k + 3];
    }
    return KUtils::slabTest(box, q.origin, q.invDirection, q.signMask, q.tMin, q.tMax, tNear, tFar);
}

// A reference is one 64-bit word: 0 is nothing, an even value is a Node pointer and an odd value
// is a leaf. This needs nodes at even addresses.
bool isNode(uint64_t ref) {
    return ref != 0 && (ref & 1u) == 0;
}

// Bits 1 to 31 hold the first record and the upper half holds the count. The word 0x30000000B is
// odd and reads as 3 records from index 5.
uint32_t leafFirst(uint64_t ref) {
    return uint32_t((ref >> 1) & 0x7fffffffu);
}

uint32_t leafCount(uint64_t ref) {
    return uint32_t(ref >> 32);
}

// Pools: chunks of a header and 64-byte-aligned storage, kept over a reset.
constexpr size_t kChunkHeader = 96;

// Takes the next slot of the current chunk, else moves on to a spare chunk kept by poolEmpty, else
// allocates one. The slot is raw memory that the caller must construct in. On a failed allocation
// it returns null and leaves the pool as it was. A pool must be used with one element size and one
// perChunk throughout.
void* poolTake(Tree::Pool& pool, size_t elementSize, uint32_t perChunk) {
    using Chunk = Tree::Pool::Chunk;
    if (pool.current && pool.current->used < perChunk) {
        ++pool.handedOut;
        return pool.current->storage + size_t(pool.current->used++) * elementSize;
    }
    Chunk* next = pool.current ? pool.current->next : pool.first;
    if (!next) {
        const size_t bytes = size_t(perChunk) * elementSize + kChunkHeader;
        void* block = KUtils::vmalloc(bytes);
        if (!block) {
            return nullptr;
        }
        next = static_cast<Chunk*>(block);
        next->next = nullptr;
        next->previous = pool.current;
        // Storage starts at the next multiple of 64 after the header. kChunkHeader has to cover
        // sizeof(Chunk) plus this padding, so a field added to Chunk uses up part of that
        // allowance.
        const uintptr_t after = reinterpret_cast<uintptr_t>(block) + sizeof(Chunk);
        next->storage = reinterpret_cast<unsigned char*>((after + 63) & ~uintptr_t(63));
        if (pool.current) {
            pool.current->next = next;
        } else {
            pool.first = next;
        }
        pool.bytes += bytes;
    }
    next->used = 0;
    pool.current = next;
    ++pool.handedOut;
    return pool.current->storage + size_t(pool.current->used++) * elementSize;
}

// Runs no destructors and frees nothing. With current null, the next poolTake starts again at the
// first chunk.
void poolEmpty(Tree::Pool& pool) {
    for (Tree::Pool::Chunk* c = pool.first; c; c = c->next) {
        c->used = 0;
    }
    pool.current = nullptr;
    pool.handedOut = 0;
}

void poolFree(Tree::Pool& pool) {
    for (Tree::Pool::Chunk* c = pool.first; c;) {
        Tree::Pool::Chunk* n = c->next;
        KUtils::vfree(c);
        c = n;
    }
    pool = Tree::Pool{};
}

// Guards the dump prefix, which all trees share. The static inside a function is created on first
// use, even when several threads arrive together.
std::mutex& prefixLock() {
    static std::mutex m;
    return m;
}

// A null generator or one without owner info counts as not set. The add methods return this bit,
// and traverse uses it to decide whether an any-hit query may stop.
bool ownerBit(GeometryGenerator* g) {
    KUtils::OwnerInfo* info = g ? g->ownerInfo() : nullptr;
    return info && (info->flags() & 1u);
}

// The flag alone decides the cast, so it must match the class the primitive was added as;
// addMovingPrimitive sets it. The primitive must not be null.
int intersectRecord(const Tree::PrimitiveRecord& r, RaycastQuery& q) {
    if (r.flags & Tree::kRecordMovingBase) {
        return static_cast<KUtils::MovingPrimitive*>(r.primitive)->intersect(q);
    }
    return static_cast<KUtils::StaticPrimitive*>(r.primitive)->intersect(q);
}

// Types that pass are recorded by key and loaded when a ray reaches them; addCommon loads the
// others at once.
bool keyedType(int type) {
    for (int t : KUtils::kKeyedPrimitiveTypes) {
        if (t == type) {
            return true;
        }
    }
    return (type & KUtils::kKeyedPrimitiveTypeBit) != 0;
}

void boxOf(const KUtils::StaticBox& s, float b[6]) {
    for (int k = 0; k < 3; ++k) {
        b[k] = s.min[k];
        b[k + 3] = s.max[k];
    }
}

// The box a moving primitive covers while alive; false when nothing may be recorded.
bool sweptBox(const KUtils::MovingBox& m, float b[6]) {
    // Written as a negation so that a NaN time is refused as well as an empty or reversed
    // interval.
    if (!(m.startTime < m.endTime)) {
        return false;
    }
    float p[6], v[6];
    boxOf(m.position, p);
    boxOf(m.velocity, v);
    if (!std::isfinite((p[3] - p[0]) + (p[4] - p[1]) + (p[5] - p[2])) ||
        !std::isfinite((v[3] - v[0]) + (v[4] - v[1]) + (v[5] - v[2]))) {
        return false;
    }
    boxOf(m.bound(), b);
    return usable(b);
}

} // namespace

// Tells whether two floats lie more than one float step apart, so that a plane can fall between
// them. 8388609 and 8388608 differ by a single step: the exponents 24 and 1 are 23 apart and the
// mantissa is exactly 0.5, so the result is false. With 8388610 the exponents are 22 apart and it
// is true.
bool isSignificantExtent(float max, float min) {
    const double d = double(max) - double(min);
    if (float(max - min) == 0.0f) {
        return false;
    }
    int e1 = 0, e2 = 0;
    std::frexp(std::max(std::fabs(double(max)), std::fabs(double(min))), &e1);
    const double m2 = std::frexp(std::fabs(d), &e2);
    return e1 - e2 < 23 || m2 > 0.5;
}

// One string for the whole process; reset and build hold prefixLock while they touch it.
std::string& Tree::dumpPrefix() {
    static std::string prefix;
    return prefix;
}

// Leaves the tree with no thread slots, so queries find nothing until a reset with a count above
// 0.
Tree::Tree() {
    emptyBox(box);
    reset(0, nullptr, nullptr);
}

Tree::~Tree() {
    clearAll();
}

void Tree::freeStacks() {
    if (threadStacks) {
        for (uint32_t i = 0; i < threadSlotCount; ++i) {
            KUtils::vfree(threadStacks[i]);
        }
        KUtils::vfree(threadStacks);
    }
    threadStacks = nullptr;
    threadSlotCount = 0;
}

// Gives back all memory, including the chunks that reset keeps. The root is cleared because it may
// point into the freed node pool.
void Tree::clearAll() {
    poolFree(nodePool);
    poolFree(recordPool);
    KUtils::vfree(records);
    records = nullptr;
    recordCount = 0;
    KUtils::vfree(mortonCodes);
    mortonCodes = nullptr;
    KUtils::vfree(keyedList.entries);
    keyedList = KeyedList{};
    freeStacks();
    root = 0;
    depth = 0;
    pendingKeyed = 0;
}

// Empties the tree but keeps the pool chunks and the keyed list's storage for the next build. A
// threadSlots of 0 keeps the present number of slots. No query may be running, since records and
// stacks are freed.
void Tree::reset(uint32_t threadSlots, KUtils::ResourceManager* manager, ForwardTarget* target) {
    poolEmpty(nodePool);
    poolEmpty(recordPool);
    // The entries point into records, which is freed next.
    keyedList.count = 0;
    KUtils::vfree(records);
    records = nullptr;
    recordCount = 0;
    KUtils::vfree(mortonCodes);
    mortonCodes = nullptr;
    pendingKeyed = 0;
    if (threadSlots != 0) {
        freeStacks();
        threadStacks = static_cast<StackEntry**>(KUtils::vcalloc(threadSlots, sizeof(StackEntry*)));
        // If the table cannot be allocated the count stays 0, and traverse turns every thread
        // away.
        threadSlotCount = threadStacks ? threadSlots : 0;
    } else if (threadStacks) {
        // The same slots begin the new tree with fresh stacks: the depth may grow.
        for (uint32_t i = 0; i < threadSlotCount; ++i) {
            KUtils::vfree(threadStacks[i]);
            threadStacks[i] = nullptr;
        }
    }
    root = 0;
    emptyBox(box);
    depth = 0;
    maxDepth = 60;
    primitiveCount = 0;
    resourceManager = manager;
    forwardTarget = target;
    builder = 0;
    // An unset or unknown name leaves 0, which build treats like 1: the split by cost.
    if (const char* b = std::getenv("KOVA_DOZ_BUILDER")) {
        builder = std::strcmp(b, "sah") == 0      ? 1
                  : std::strcmp(b, "morton") == 0 ? 2
                  : std::strcmp(b, "even") == 0   ? 3
                                                  : 0;
    }
    std::lock_guard<std::mutex> lock(prefixLock());
    const char* d = std::getenv("KOVA_DOZ_DUMP");
    dumpPrefix() = d ? d : "";
}

// A key of 0 marks an ordinary record. Any other key raises pendingKeyed, which makes findByKey
// search the pool until build has run.
Tree::PrimitiveRecord* Tree::newRecord(uint32_t flags, GeometryGenerator* primitive, uint64_t key,
                                       const float b[6]) {
    void* at = poolTake(recordPool, sizeof(PrimitiveRecord), kRecordsPerChunk);
    if (!at) {
        return nullptr;
    }
    auto* r = new (at) PrimitiveRecord;
    r->flags = flags;
    r->primitive = primitive;
    r->key = key;
    std::memcpy(r->box, b, sizeof r->box);
    if (key != 0) {
        ++pendingKeyed;
    }
    return r;
}

Tree::Node* Tree::newNode() {
    void* at = poolTake(nodePool, sizeof(Node), kNodesPerChunk);
    return at ? new (at) Node : nullptr;
}

// Scans the pool while keyed records wait there, and uses a binary search in the sorted list after
// build. The pointer returned before a build goes stale with it, because build moves the records.
Tree::PrimitiveRecord* Tree::findByKey(uint64_t key) {
    if (key == 0) {
        return nullptr;
    }
    if (pendingKeyed > 0) {
        // Not built yet: the records still lie in the pool.
        for (Pool::Chunk* c = recordPool.first; c; c = c->next) {
            auto* r = reinterpret_cast<PrimitiveRecord*>(c->storage);
            for (uint32_t i = 0; i < c->used; ++i) {
                if (r[i].key == key) {
                    return &r[i];
                }
            }
            // Chunks past the current one are empty spares from an earlier use.
            if (c == recordPool.current) {
                break;
            }
        }
        return nullptr;
    }
    PrimitiveRecord** b = keyedList.entries;
    PrimitiveRecord** e = b + keyedList.count;
    PrimitiveRecord** at =
        std::lower_bound(b, e, key, [](PrimitiveRecord* r, uint64_t k) { return r->key < k; });
    return at != e && (*at)->key == key ? *at : nullptr;
}

// The record stays with its key and box, so a later addStatic with the same owner can attach
// geometry again. Until then traverse finds no primitive to intersect in it.
void* Tree::detachGenerated(uint64_t key) {
    PrimitiveRecord* r = findByKey(key);
    if (r) {
        r->primitive = nullptr;
    }
    return r;
}

// The return value is the owner bit and not a sign of success: a record added without that bit
// also gives 0.
int Tree::addStatic(GeometryGenerator* primitive, GeometryGenerator* owner, const float b[6],
                    uint32_t flags) {
    const bool bit = ownerBit(primitive);
    // The owner's address is the key under which addCommon recorded it. In this case b is ignored
    // and the record keeps its first box. A null owner gives key 0, which is not found, so a new
    // record is made.
    if (PrimitiveRecord* r = findByKey(reinterpret_cast<uint64_t>(owner))) {
        r->primitive = primitive; // generated geometry attached to its on-demand entry
        r->flags |= flags | (bit ? kRecordOwnerFlag : 0u);
        return bit ? 1 : 0;
    }
    if (!usable(b)) {
        return 0;
    }
    growBox(box, b);
    ++primitiveCount;
    newRecord(flags | (bit ? kRecordOwnerFlag : 0u), primitive, 0, b);
    return bit ? 1 : 0;
}

// Sorts primitives into three cases. One that cannot unload leaves handled false, and the caller
// adds it as plain geometry. One whose type is not keyed loads at once into this tree. A keyed one
// is recorded with its box and no geometry, so that traverse can acquire it when a ray arrives.
template <class BoxT>
int Tree::addCommon(int threadIndex, KUtils::DynamicPrimitive<BoxT>* primitive,
                    GeometryGenerator* owner, uint64_t index, bool& handled) {
    handled = false;
    primitive->setOwnerData(owner, index);
    if (primitive->canUnload() == 0) {
        return 0;
    }
    handled = true;
    const int type = primitive->primitiveTypeId();
    if (!keyedType(type)) {
        // The cast names one of the tree's two raycaster bases as the way to PrimitiveManager.
        KUtils::PrimitiveManager& self =
            static_cast<KUtils::DynamicRaycaster<KUtils::StaticBox>&>(*this);
        return primitive->load(self, 0);
    }
    float b[6];
    uint32_t flags = 0;
    if constexpr (std::is_same_v<BoxT, KUtils::MovingBox>) {
        if (!sweptBox(primitive->computeBounds(), b)) {
            return 0;
        }
        flags = kRecordMoving;
    } else {
        boxOf(primitive->computeBounds(), b);
        if (!usable(b)) {
            return 0;
        }
    }
    growBox(box, b);
    if (resourceManager) {
        resourceManager->registerPrimitive(threadIndex, primitive,
                                           static_cast<KUtils::DynamicRaycaster<BoxT>*>(this));
    }
    ++primitiveCount;
    // The primitive's own address becomes the key, and the null primitive field waits for
    // addStatic.
    return newRecord(flags, nullptr, reinterpret_cast<uint64_t>(primitive), b) ? 1 : 0;
}

int Tree::addPrimitive(int threadIndex, KUtils::DynamicPrimitive<KUtils::StaticBox>* primitive,
                       GeometryGenerator* owner, uint64_t index) {
    if (!primitive) {
        return 0;
    }
    bool handled = false;
    const int r = addCommon(threadIndex, primitive, owner, index, handled);
    if (handled) {
        return r;
    }
    float b[6];
    boxOf(primitive->computeBounds(), b);
    return addStatic(primitive, owner, b, 0);
}

int Tree::addMovingPrimitive(int threadIndex,
                             KUtils::DynamicPrimitive<KUtils::MovingBox>* primitive,
                             GeometryGenerator* owner, uint64_t index) {
    if (!primitive) {
        return 0;
    }
    bool handled = false;
    const int r = addCommon(threadIndex, primitive, owner, index, handled);
    if (handled) {
        return r;
    }
    float b[6];
    if (!sweptBox(primitive->computeBounds(), b)) {
        return 0;
    }
    // This flag makes intersectRecord call the moving interface.
    return addStatic(primitive, owner, b, kRecordMovingBase);
}

KUtils::ResourceValue Tree::relayToResourceManager(uint64_t a, uint64_t b, uint64_t c) {
    return resourceManager ? resourceManager->relayed(a, b, c) : KUtils::ResourceValue{};
}

uint64_t Tree::forwardToTarget(uint64_t a, uint64_t b, uint64_t c) {
    return forwardTarget ? forwardTarget->forward(a, b, c) : 0;
}

uint64_t Tree::forwardToTargetNext(uint64_t a, uint64_t b, uint64_t c) {
    return forwardTarget ? forwardTarget->forwardNext(a, b, c) : 0;
}

uint64_t Tree::memoryUsage() {
    return nodePool.bytes + recordPool.bytes + sizeof(PrimitiveRecord) * uint64_t(keyedList.count) +
           sizeof(PrimitiveRecord*) * uint64_t(keyedList.capacity) + sizeof(Tree);
}

// One record is always a leaf; two, or more than eight, are always split. Between these, heavily
// overlapping boxes stay together, as splitting them would save little.
bool Tree::isLeafRange(uint32_t first, uint32_t count, const float b[6]) const {
    if (count == 1) {
        return true;
    }
    if (count == 2 || count > 8) {
        return false;
    }
    float sum = 0.0f;
    for (uint32_t i = first; i < first + count; ++i) {
        sum += halfArea(records[i].box);
    }
    // S compares the boxes' summed area with that of their union. For 4 records, S = 2.7 gives 2 +
    // 2 + 0 = 4, not above 4, so they are split; S = 3.1 gives 2 + 3 + 1 = 6 and a leaf. A union
    // without area makes S infinite or NaN, and the substituted minimum wraps to a huge unsigned
    // number, which also means a leaf.
    const float S = sum / halfArea(b);
    const int64_t q = (std::isfinite(S) && S >= -2147483648.0f && S < 2147483648.0f)
                          ? int64_t(int32_t(S))
                          : int64_t(INT32_MIN);
    const int64_t t = (count <= 4 ? 2 : 4) + q + (q % 2);
    return uint32_t(t) > count;
}

// Splits top down with its own stack instead of recursion. With sah it searches binned planes for
// the lowest cost, otherwise it halves the longest axis. At least one record is required, which
// build ensures. If a node cannot be allocated, the root is cleared and the result is false.
bool Tree::buildSplit(bool sah) {
    struct Work {
        Node* parent;
        int side; // 0 left, 1 right
        uint32_t first, count, level;
    };
    std::vector<Work> stack;
    stack.reserve(maxDepth + 5);
    Work w{nullptr, 0, 0, recordCount, 1};
    // Stores a finished reference and its widened box in the parent. The root has no parent to
    // hold its box, so traverse tests the tree's overall box instead.
    auto place = [&](const Work& at, uint64_t ref, const float b[6]) {
        if (!at.parent) {
            root = ref;
            return;
        }
        float e[6];
        enlarged(b, e);
        if (at.side == 0) {
            at.parent->left = ref;
            std::memcpy(at.parent->leftBox, e, sizeof e);
        } else {
            at.parent->right = ref;
            std::memcpy(at.parent->rightBox, e, sizeof e);
        }
    };
    for (;;) {
        depth = std::max(depth, w.level);
        float b[6], cb[6];
        emptyBox(b);
        // b bounds the boxes and cb only their centroids. Planes are placed within cb because
        // records are assigned to a side by centroid.
        emptyBox(cb);
        for (uint32_t i = w.first; i < w.first + w.count; ++i) {
            float c[3];
            growBox(b, records[i].box);
            centroid(records[i].box, c);
            growPoint(cb, c);
        }
        int axis = -1;
        float plane = 0.0f;
        bool leaf = w.level >= maxDepth;
        if (!leaf && sah) {
            leaf = isLeafRange(w.first, w.count, b);
            if (!leaf) {
                // From 4 bins for small ranges up to 64, reached at 1200 records; 64 is also the
                // size of the arrays below.
                const int bins = std::min(64, int(0.05f * float(w.count) + 4.0f));
                float scale[3];
                for (int a = 0; a < 3; ++a) {
                    const float ext = cb[a + 3] - cb[a];
                    // A scale of 0 marks an axis on which the centroids practically coincide, and
                    // it takes no part in the search.
                    scale[a] = isSignificantExtent(cb[a + 3], cb[a]) ? float(bins) / ext : 0.0f;
                }
                float binBox[3][64][6];
                uint32_t binCount[3][64] = {};
                for (int a = 0; a < 3; ++a) {
                    for (int k = 0; k < bins; ++k) {
                        emptyBox(binBox[a][k]);
                    }
                }
                for (uint32_t i = w.first; i < w.first + w.count; ++i) {
                    float c[3];
                    centroid(records[i].box, c);
                    for (int a = 0; a < 3; ++a) {
                        if (scale[a] == 0.0f) {
                            continue;
                        }
                        int k = int(std::floor((c[a] - cb[a]) * scale[a]));
                        // The largest centroid lands on bins itself and belongs in the last bin.
                        k = std::clamp(k, 0, bins - 1);
                        growBox(binBox[a][k], records[i].box);
                        ++binCount[a][k];
                    }
                }
                float rightBox[3][64][6];
                uint32_t rightCount[3][64];
                for (int a = 0; a < 3; ++a) {
                    float acc[6];
                    emptyBox(acc);
                    uint32_t n = 0;
                    // Sweeps from the right, so that entry j covers the bins from j to the end.
                    // The loop over j below grows the left side to match, and each plane is judged
                    // without visiting the records again.
                    for (int j = bins - 1; j >= 1; --j) {
                        growBox(acc, binBox[a][j]);
                        n += binCount[a][j];
                        std::memcpy(rightBox[a][j], acc, sizeof acc);
                        rightCount[a][j] = n;
                    }
                }
                float leftAcc[3][6];
                uint32_t leftN[3] = {0, 0, 0};
                for (int a = 0; a < 3; ++a) {
                    emptyBox(leftAcc[a]);
                }
                float best = FLT_MAX;
                int bestJ = -1;
                for (int j = 1; j < bins; ++j) {
                    for (int a = 0; a < 3; ++a) {
                        growBox(leftAcc[a], binBox[a][j - 1]);
                        leftN[a] += binCount[a][j - 1];
                        if (scale[a] == 0.0f) {
                            continue;
                        }
                        // Weights each side's area by the square root of its count: 4 records of
                        // area 10 and 9 of area 20 cost 2 * 10 + 3 * 20 = 80. An empty side
                        // multiplies 0 by an infinite area, and the resulting NaN fails both
                        // comparisons, so such a plane is not chosen.
                        const float cost =
                            std::sqrt(float(leftN[a])) * halfArea(leftAcc[a]) +
                            std::sqrt(float(rightCount[a][j])) * halfArea(rightBox[a][j]);
                        // On equal cost the later candidate wins up to plane 32, and the earlier
                        // one after that.
                        if (cost < best || (cost == best && j <= 32)) {
                            best = cost;
                            axis = a;
                            bestJ = j;
                        }
                    }
                }
                if (axis < 0) {
                    leaf = true;
                } else {
                    // With centroids from 0 to 8, 4 bins and bestJ = 1, the plane lies at 2.
                    plane = cb[axis] + float(bestJ) * (cb[axis + 3] - cb[axis]) / float(bins);
                }
            }
        } else if (!leaf) {
            leaf = w.count <= 1;
            if (!leaf) {
                const float dx = cb[3] - cb[0], dy = cb[4] - cb[1], dz = cb[5] - cb[2];
                // On equal extents x is preferred to y, and y to z.
                axis = std::fabs(dz) > std::max(std::fabs(dx), std::fabs(dy)) ? 2
                       : std::fabs(dy) > std::fabs(dx)                        ? 1
                                                                              : 0;
                if (cb[axis + 3] - cb[axis] == 0.0f ||
                    !isSignificantExtent(cb[axis + 3], cb[axis])) {
                    leaf = true;
                } else {
                    plane = (cb[axis] + cb[axis + 3]) * 0.5f;
                }
            }
        }
        // Partitions in place: records before lo lie below the plane, records from hi on do not. A
        // record swapped in has not been tested yet, so lo stays put after a swap. Other ranges
        // are not touched, which keeps the indices in finished leaves correct.
        uint32_t mid = w.first;
        if (!leaf) {
            uint32_t lo = w.first, hi = w.first + w.count;
            while (lo < hi) {
                float c[3];
                centroid(records[lo].box, c);
                if (c[axis] < plane) {
                    ++lo;
                } else {
                    std::swap(records[lo], records[--hi]);
                }
            }
            mid = lo;
            // A plane that rounding put beside every centroid leaves nothing to split.
            leaf = mid == w.first || mid == w.first + w.count;
        }
        if (leaf) {
            place(w, leafCode(w.first, w.count), b);
            if (stack.empty()) {
                return true;
            }
            w = stack.back();
            stack.pop_back();
            continue;
        }
        Node* node = newNode();
        if (!node) {
            root = 0;
            return false;
        }
        place(w, reinterpret_cast<uint64_t>(node), b);
        // The right half waits while the left is done next, so at most one range per level is
        // pending.
        stack.push_back(Work{node, 1, mid, w.first + w.count - mid, w.level + 1});
        w = Work{node, 0, w.first, mid - w.first, w.level + 1};
    }
}

// Builds the subtree for the records from first up to but not including end, and returns its
// reference with its box in out. The codes must be sorted. A failed node allocation clears ok, and
// buildMorton then drops the whole tree.
uint64_t Tree::buildMortonRange(uint32_t first, uint32_t end, uint32_t level, float out[6],
                                bool& ok) {
    depth = std::max(depth, level);
    const uint32_t count = end - first;
    auto leafBox = [&]() {
        emptyBox(out);
        for (uint32_t i = first; i < end; ++i) {
            growBox(out, records[i].box);
        }
        return leafCode(first, count);
    };
    // Equal codes at both ends of a sorted range mean that all are equal. Stopping here also keeps
    // diff below from being 0, for which __builtin_clzll is undefined.
    if (level >= maxDepth || mortonCodes[first] == mortonCodes[end - 1]) {
        return leafBox();
    }
    if (count <= 8) {
        leafBox();
        if (isLeafRange(first, count, out)) {
            return leafCode(first, count);
        }
    }
    // All codes in the range agree above the highest differing bit, so those with the bit clear
    // come first and a binary search finds the border. For 0100, 0110 and 1001 the bit is 3 and
    // the split falls before the third code. Neither side can be empty.
    const uint64_t diff = mortonCodes[first] ^ mortonCodes[end - 1];
    const int bit = 63 - __builtin_clzll(diff);
    const uint64_t mask = uint64_t(1) << bit;
    uint32_t lo = first, hi = end - 1;
    while (lo < hi) {
        const uint32_t m = lo + (hi - lo) / 2;
        if (mortonCodes[m] & mask) {
            hi = m;
        } else {
            lo = m + 1;
        }
    }
    Node* node = newNode();
    if (!node) {
        ok = false;
        return 0;
    }
    node->left = buildMortonRange(first, lo, level + 1, node->leftBox, ok);
    node->right = buildMortonRange(lo, end, level + 1, node->rightBox, ok);
    std::memcpy(out, node->leftBox, 6 * sizeof(float));
    growBox(out, node->rightBox);
    return reinterpret_cast<uint64_t>(node);
}

// Sorts the records along a space-filling curve, so that neighbours in the array are close in
// space, and then splits that order by code bits.
bool Tree::buildMorton() {
    float cb[6];
    emptyBox(cb);
    for (uint32_t i = 0; i < recordCount; ++i) {
        float c[3];
        centroid(records[i].box, c);
        growPoint(cb, c);
    }
    std::vector<std::pair<uint64_t, uint32_t>> pairs(recordCount);
    for (uint32_t i = 0; i < recordCount; ++i) {
        float c[3];
        centroid(records[i].box, c);
        uint64_t v[3];
        for (int a = 0; a < 3; ++a) {
            const float ext = cb[a + 3] - cb[a];
            const float n = ext > 0.0f ? (c[a] - cb[a]) / ext : 0.0f;
            // Each coordinate becomes 21 bits, and three of them fit in a 64-bit code. The largest
            // centroid scales to 2097152, one too many, and is lowered to 2097151.
            const float s = std::clamp(n, 0.0f, 1.0f) * 2097152.0f;
            v[a] = std::min<uint64_t>(uint64_t(s), 2097151u);
        }
        // Interleaves the bits with x lowest: x = 3, y = 0, z = 1 sets bits 0, 3 and 2, which
        // makes 13.
        uint64_t code = 0;
        for (int k = 0; k < 21; ++k) {
            for (int a = 0; a < 3; ++a) {
                code |= ((v[a] >> k) & 1u) << (3 * k + a);
            }
        }
        pairs[i] = {code, i};
    }
    // Pairs with equal codes are ordered by record index, so the result is the same on every run.
    std::sort(pairs.begin(), pairs.end());
    auto* sorted =
        static_cast<PrimitiveRecord*>(KUtils::vmalloc(sizeof(PrimitiveRecord) * recordCount));
    mortonCodes = static_cast<uint64_t*>(KUtils::vmalloc(sizeof(uint64_t) * recordCount));
    // The old records are freed only after both allocations have succeeded, so a failure leaves
    // them intact.
    if (!sorted || !mortonCodes) {
        KUtils::vfree(sorted);
        KUtils::vfree(mortonCodes);
        mortonCodes = nullptr;
        return false;
    }
    for (uint32_t i = 0; i < recordCount; ++i) {
        sorted[i] = records[pairs[i].second];
        mortonCodes[i] = pairs[i].first;
    }
    KUtils::vfree(records);
    records = sorted;
    bool ok = true;
    float b[6];
    root = buildMortonRange(0, recordCount, 1, b, ok);
    KUtils::vfree(mortonCodes);
    mortonCodes = nullptr;
    if (!ok) {
        root = 0;
    }
    return ok;
}

// Moves the collected records from the pool into one array, builds the nodes if hierarchy is set,
// and renews the key list. With nothing collected since the last build it returns true and changes
// nothing.
bool Tree::build(TreeLogger* logger, bool hierarchy) {
    const uint64_t n = recordPool.handedOut;
    if (n == 0) {
        return true;
    }
    if (n > 0x7fffffffu) {
        return false; // leaves index records in 31 bits
    }
    recordCount = uint32_t(n);
    KUtils::vfree(records);
    records = static_cast<PrimitiveRecord*>(KUtils::vmalloc(sizeof(PrimitiveRecord) * n));
    if (!records) {
        recordCount = 0;
        return false;
    }
    uint32_t at = 0;
    for (Pool::Chunk* c = recordPool.first; c && at < recordCount; c = c->next) {
        std::memcpy(static_cast<void*>(records + at), c->storage,
                    c->used * sizeof(PrimitiveRecord));
        at += c->used;
        if (c == recordPool.current) {
            break;
        }
    }
    // From here on the array holds the only valid copy, and a pendingKeyed of 0 sends findByKey to
    // the sorted list.
    poolEmpty(recordPool);
    pendingKeyed = 0;
    if (logger && hierarchy) {
        logger->message("DOZ tree contains %u primitives.", recordCount);
    }
    bool ok = true;
    int64_t us = 0;
    if (hierarchy) {
        poolEmpty(nodePool);
        depth = 0;
        KUtils::PerfTimer timer;
        ok = builder == 2 ? buildMorton() : buildSplit(builder != 3);
        us = timer.elapsed(KUtils::PerfTimer::kMicroseconds);
    }
    // The key list comes after the node build because both builders move records, which would
    // leave earlier pointers on the wrong entries.
    int keyed = 0;
    for (uint32_t i = 0; i < recordCount; ++i) {
        keyed += records[i].key != 0 ? 1 : 0;
    }
    if (keyed > keyedList.capacity) {
        const int capacity = keyed + keyedList.growth;
        auto* e = static_cast<PrimitiveRecord**>(
            KUtils::vmalloc(sizeof(PrimitiveRecord*) * size_t(capacity)));
        // If the larger list cannot be allocated the old one stays, and the loop below stops at
        // its capacity.
        if (e) {
            KUtils::vfree(keyedList.entries);
            keyedList.entries = e;
            keyedList.capacity = capacity;
        }
    }
    keyedList.count = 0;
    for (uint32_t i = 0; i < recordCount && keyedList.count < keyedList.capacity; ++i) {
        if (records[i].key != 0) {
            keyedList.entries[keyedList.count++] = &records[i];
        }
    }
    std::sort(keyedList.entries, keyedList.entries + keyedList.count,
              [](PrimitiveRecord* a, PrimitiveRecord* b) { return a->key < b->key; });
    if (logger && hierarchy) {
        logger->message("DOZ tree built in %.2f ms, depth %u.", double(us) * 0.001, depth);
    }
    // Copies the prefix so that the lock is not held while files are written.
    std::string prefix;
    {
        std::lock_guard<std::mutex> lock(prefixLock());
        prefix = dumpPrefix();
    }
    if (hierarchy && ok && !prefix.empty()) {
        dumpOBJ(prefix.c_str());
    }
    return ok;
}

// Walks the tree front to back and returns the value of the last accepted hit, or 0. Queries
// running at the same time must use different thread indices, because each index owns one stack.
uint32_t Tree::traverse(RaycastQuery& query, uint32_t threadIndex) {
    float t0 = 0.0f;
    if (!slab(box, query, t0)) {
        return 0;
    }
    if (threadIndex >= threadSlotCount || !threadStacks) {
        return 0;
    }
    // The stack is made at a thread's first query and sized from the depth: 10 levels give 170
    // entries. At most one sibling per level waits on it.
    StackEntry*& slot = threadStacks[threadIndex];
    if (!slot) {
        // Entry 0 holds the capacity the stack was made with.
        const uint32_t made = std::max<uint32_t>(depth, 1) * 17;
        slot = static_cast<StackEntry*>(KUtils::vmalloc(sizeof(StackEntry) * (made + 1)));
        if (!slot) {
            return 0;
        }
        slot[0] = {made, 0.0f};
    }
    StackEntry* stack = slot + 1;
    const uint32_t capacity = uint32_t(slot[0].ref);
    uint32_t top = 0;
    uint32_t result = 0;
    uint64_t ref = root;
    const bool anyHit = (query.queryFlags & KUtils::kQueryAnyHit) != 0;
    for (;;) {
        if (isNode(ref)) {
            const Node* n = reinterpret_cast<const Node*>(ref);
            float tl = 0.0f, tr = 0.0f;
            const bool hl = n->left != 0 && slab(n->leftBox, query, tl);
            const bool hr = n->right != 0 && slab(n->rightBox, query, tr);
            // Goes into the nearer child and stacks the other with its entry distance, so that a
            // close hit can rule the farther one out.
            if (hl && hr) {
                const bool leftFirst = tl < tr;
                if (top < capacity) {
                    stack[top++] = {leftFirst ? n->right : n->left, std::max(tl, tr)};
                }
                ref = leftFirst ? n->left : n->right;
                continue;
            }
            if (hl || hr) {
                ref = hl ? n->left : n->right;
                continue;
            }
        } else if (ref & 1u) {
            ++query.leafVisits;
            const uint32_t first = leafFirst(ref), count = leafCount(ref);
            for (uint32_t i = first; i < first + count; ++i) {
                PrimitiveRecord& r = records[i];
                float tn = 0.0f;
                // A leaf with a single record needs no test, as its box was already tested on the
                // way down.
                if (count > 1 && !slab(r.box, query, tn)) {
                    continue;
                }
                bool acquired = false;
                // Loads geometry for a keyed record that is not resident. The flags are read and
                // set atomically because other threads may visit the same record. Each acquire
                // must be matched by the release on either way out of this step, and r.primitive
                // is read only afterwards, since addStatic may fill it in.
                if (!(std::atomic_ref<uint32_t>(r.flags).load(std::memory_order_relaxed) &
                      kRecordNoAcquire) &&
                    r.key != 0 && resourceManager && resourceManager->isResident(r.key) == 0) {
                    resourceManager->acquire(int(threadIndex), r.key);
                    acquired = true;
                    if (resourceManager->keepsResident() == 0) {
                        std::atomic_ref<uint32_t>(r.flags).fetch_or(kRecordNoAcquire,
                                                                    std::memory_order_relaxed);
                    }
                }
                if (r.primitive) {
                    if (const int hit = intersectRecord(r, query)) {
                        // Shortens the ray, so later box tests reject anything behind this hit.
                        query.tMax = query.hitDistance;
                        result = uint32_t(hit);
                        // An any-hit query stops early only at a primitive with the owner bit;
                        // after other hits the search goes on.
                        if (anyHit && ownerBit(query.hitPrimitive)) {
                            if (acquired) {
                                resourceManager->release(int(threadIndex), r.key, 0);
                            }
                            return result;
                        }
                    }
                }
                if (acquired) {
                    resourceManager->release(int(threadIndex), r.key, 0);
                }
            }
        }
        bool resumed = false;
        while (top > 0) {
            const StackEntry e = stack[--top];
            // A subtree that the ray enters no nearer than the present hit cannot improve on it
            // and is discarded.
            if (e.tNear < query.hitDistance) {
                ref = e.ref;
                resumed = true;
                break;
            }
        }
        if (!resumed) {
            return result;
        }
    }
}

// Returns 0 at once for a root of 0 or 1, which refers to no records.
uint32_t Tree::runQuery(RaycastQuery& query) {
    if (root < 2) {
        return 0;
    }
    query.tMin = query.requestedMin;
    // A hitDistance already in the query limits the search: with requestedMax 100 and hitDistance
    // 40, only nearer hits count.
    query.tMax = query.hitDistance = std::min(query.requestedMax, query.hitDistance);
    const uint32_t r = traverse(query, query.threadIndex);
    // The owner pinned by the previous query is let go only after the traversal, and the new hit's
    // owner is pinned next. The pin then lasts until this query object is used for another
    // traversal.
    if (query.pinnedRecord) {
        if (resourceManager) {
            resourceManager->unpin(int(query.threadIndex), query.pinnedRecord);
        }
        query.pinnedRecord = nullptr;
    }
    if (r != 0 && query.hitPrimitive) {
        auto* hit = dynamic_cast<KUtils::GenericPrimitive*>(query.hitPrimitive);
        auto* owner = hit ? dynamic_cast<KUtils::GenericPrimitive*>(hit->owner) : nullptr;
        if (owner && owner->index != 0 && resourceManager) {
            resourceManager->pin(int(query.threadIndex), hit->owner);
            query.pinnedRecord = hit->owner;
        }
    }
    return r;
}

// Writes one OBJ file per level, numbered from 0 with the overall box. The children of a node at
// level d go into mesh d + 1; as the root counts as level 1, mesh 1 receives no boxes. A file that
// cannot be opened is skipped.
void Tree::dumpOBJ(const char* prefix) {
    const uint32_t levels = depth + 5;
    std::vector<KUtils::ObjMesh> meshes;
    meshes.reserve(levels);
    for (uint32_t i = 0; i < levels; ++i) {
        meshes.emplace_back(false, false);
    }
    auto add = [](KUtils::ObjMesh& m, const float b[6]) {
        m.addBox(b[0], b[1], b[2], b[3], b[4], b[5]);
    };
    add(meshes[0], box);
    uint32_t deepest = 0;
    std::vector<std::pair<uint64_t, uint32_t>> walk;
    if (isNode(root)) {
        walk.push_back({root, 1});
    }
    while (!walk.empty()) {
        const auto [ref, d] = walk.back();
        walk.pop_back();
        const Node* n = reinterpret_cast<const Node*>(ref);
        const std::pair<uint64_t, const float*> kids[2] = {{n->left, n->leftBox},
                                                           {n->right, n->rightBox}};
        for (const auto& [child, b] : kids) {
            // Skips references to nothing and levels beyond the prepared meshes.
            if (child == 0 || child == 1 || d + 1 >= levels) {
                continue;
            }
            add(meshes[d + 1], b);
            deepest = std::max(deepest, d + 1);
            if (isNode(child)) {
                walk.push_back({child, d + 1});
            }
        }
    }
    for (uint32_t i = 0; i <= deepest; ++i) {
        char name[4096];
        std::snprintf(name, sizeof name, "%s_%d.obj", prefix, int(i));
        FILE* f = std::fopen(name, "w");
        if (!f) {
            continue;
        }
        meshes[i].writeObj(f);
        std::fclose(f);
    }
}

} // namespace TRNUtils::QuasiNDTree
