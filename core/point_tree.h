// The kd-tree builder over the records of a PoolSet (core/pool_set.h). Inner nodes split the
// widest axis of their box at the mean coordinate of their records, or at the median when the
// mean leaves one side empty; leaves hold at most 8 records with copies of their positions.
// After the build the records are re-packed in leaf order, so that a leaf's records lie next to
// each other and a query touches few cache lines.
#pragma once

#include "core/pool_set.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace KUtils {

namespace PointTreeDetail {

// The first three floats of a record: its position.
inline const float* positionOf(const void* record) {
    return static_cast<const float*>(record);
}

// The box of the records' positions, from minimum 1e20 and maximum -1e20 on every axis.
void boundsOf(void* const* records, int32_t count, float* boxMin, float* boxMax);

// Builds the subtree over records[0 .. count) (count >= 1) inside the box at depth, taking its
// nodes and leaves from the pools (each under its lock) and raising *maxDepth; answers the
// subtree's root and its kind in *kind. Reorders the range.
void* buildRange(ThreadSafePool<PointTreeNode>& nodes, ThreadSafePool<PointTreeLeaf>& leaves,
                 void** records, int32_t count, const float* boxMin, const float* boxMax,
                 int32_t depth, int32_t* maxDepth, int32_t* kind);

// The split axis of a box: y when |extent y| > |extent x| (else x), then z when |extent z|
// exceeds the larger of those.
int splitAxisOf(const float* boxMin, const float* boxMax);

// Reorders records[0 .. count) so that position target holds the (target + 1)-th smallest
// coordinate on axis, the smaller or equal ones before it and the others after it (quickselect
// with the middle element as pivot).
void selectNth(void** records, int32_t count, int axis, int32_t target);

// Calls f(leaf) for every leaf of the pool in allocation order.
template <class F>
void forEachLeaf(ThreadSafePool<PointTreeLeaf>& leaves, F&& f) {
    for (PoolBlock<PointTreeLeaf>* block = leaves.firstBlock(); block; block = block->next) {
        for (int32_t i = 0; i < block->used; ++i) {
            f(block->elements[i]);
        }
    }
}

} // namespace PointTreeDetail

// Builds the tree over every record of set.points and re-packs the records in leaf order. With
// fewer than two records no tree is made (the root stays as the last reset left it). The node
// and leaf pools are recycled first. Throws ExceptionMsg when a block cannot be allocated.
template <class R>
void buildPointTree(PoolSet<R>& set) {
    static_assert(std::is_standard_layout_v<R> && std::is_trivially_copyable_v<R>,
                  "a tree record is plain data that begins with its position");
    static_assert(sizeof(R) >= 3 * sizeof(float), "a tree record begins with its position");
    set.nodes.recycle();
    set.leaves.recycle();
    set.maxDepth = 0;
    const int32_t count = set.points.lockedRecordCount();
    if (count < 2) {
        return;
    }
    std::vector<void*> records;
    records.reserve(size_t(count));
    for (PoolBlock<R>* block = set.points.firstBlock(); block; block = block->next) {
        for (int32_t i = 0; i < block->used; ++i) {
            records.push_back(&block->elements[i]);
        }
    }
    float boxMin[3], boxMax[3];
    PointTreeDetail::boundsOf(records.data(), int32_t(records.size()), boxMin, boxMax);
    int32_t kind = kPointTreeNode;
    set.root =
        PointTreeDetail::buildRange(set.nodes, set.leaves, records.data(), int32_t(records.size()),
                                    boxMin, boxMax, 1, &set.maxDepth, &kind);
    set.rootKind = kind;

    // Re-pack: the leaves' records in leaf order into a temporary pool, then back into the
    // recycled record pool, each leaf's records as one run.
    ThreadSafePool<R> temporary;
    PointTreeDetail::forEachLeaf(set.leaves, [&](PointTreeLeaf& leaf) {
        R* run = temporary.allocate(leaf.count);
        for (int32_t k = 0; k < leaf.count; ++k) {
            std::memcpy(static_cast<void*>(&run[k]), leaf.records[k], sizeof(R));
            leaf.records[k] = &run[k];
        }
    });
    set.points.recycle();
    PointTreeDetail::forEachLeaf(set.leaves, [&](PointTreeLeaf& leaf) {
        R* run;
        {
            CriticalSectionLock hold(set.points.lock());
            run = set.points.allocate(leaf.count);
        }
        for (int32_t k = 0; k < leaf.count; ++k) {
            std::memcpy(static_cast<void*>(&run[k]), leaf.records[k], sizeof(R));
            leaf.records[k] = &run[k];
        }
    });
}

} // namespace KUtils
