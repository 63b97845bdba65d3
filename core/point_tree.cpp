/*
 * Builds a kd-tree by recursively partitioning an array of record pointers, while the records
 * themselves stay where they are. buildRange turns a short range into a leaf and splits a longer
 * one in place, so that each child gets its own contiguous part of the array. Each part is
 * measured with boundsOf before the descent, and a child that is split again takes its axis from
 * that box. selectNth is needed only when the mean fails to separate a range. The two pools and
 * the depth maximum are shared by the whole recursion.
 */
#include "core/point_tree.h"

#include <cmath>
#include <utility>

namespace KUtils::PointTreeDetail {

namespace {

float coordinate(const void* record, int axis) {
    return positionOf(record)[axis];
}

} // namespace

// With count 0 the box stays inverted, its minimum above its maximum.
void boundsOf(void* const* records, int32_t count, float* boxMin, float* boxMax) {
    for (int a = 0; a < 3; ++a) {
        boxMin[a] = 1e20f;
        boxMax[a] = -1e20f;
    }
    for (int32_t i = 0; i < count; ++i) {
        const float* p = positionOf(records[i]);
        for (int a = 0; a < 3; ++a) {
            if (p[a] < boxMin[a]) {
                boxMin[a] = p[a];
            }
            if (p[a] > boxMax[a]) {
                boxMax[a] = p[a];
            }
        }
    }
}

// Strict comparisons settle ties for the earlier axis: extents 9, 9, 0 give x, and 0, 9, 9 give y
// because z does not exceed 9.
int splitAxisOf(const float* boxMin, const float* boxMax) {
    const float ex = std::fabs(boxMax[0] - boxMin[0]);
    const float ey = std::fabs(boxMax[1] - boxMin[1]);
    const float ez = std::fabs(boxMax[2] - boxMin[2]);
    int axis = ey > ex ? 1 : 0;
    if (ez > (ey > ex ? ey : ex)) {
        axis = 2;
    }
    return axis;
}

// Expects 0 <= target < count. Each partition puts one pivot in its final place and keeps only the
// side that holds target. With coordinates 3 1 2 1 5 and target 2, the pivot 2 is parked at the
// end, the scan gathers 1 1 in front, and the last swap gives 1 1 2 3 5 with store at 2, which
// ends the search.
void selectNth(void** records, int32_t count, int axis, int32_t target) {
    int32_t lo = 0, hi = count - 1;
    // Once a range holds one coordinate only, a partition moves nothing but the pivot to the end
    // of the range: that move alone is made, so that equal coordinates cost linear time, not
    // quadratic, with the same order as the full partitions.
    bool allEqual = false;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (allEqual) {
            std::swap(records[mid], records[hi]);
            if (hi == target) {
                return;
            }
            --hi;
            continue;
        }
        const float pivot = coordinate(records[mid], axis);
        std::swap(records[mid], records[hi]);
        int32_t store = lo;
        bool equal = true;
        for (int32_t i = lo; i < hi; ++i) {
            const float c = coordinate(records[i], axis);
            equal = equal && c == pivot;
            if (c <= pivot) {
                std::swap(records[i], records[store]);
                ++store;
            }
        }
        std::swap(records[store], records[hi]);
        if (store == target) {
            return;
        }
        if (target < store) {
            hi = store - 1;
        } else {
            lo = store + 1;
        }
        allEqual = equal;
    }
}

void* buildRange(ThreadSafePool<PointTreeNode>& nodes, ThreadSafePool<PointTreeLeaf>& leaves,
                 void** records, int32_t count, const float* boxMin, const float* boxMax,
                 int32_t depth, int32_t* maxDepth, int32_t* kind) {
    if (depth > *maxDepth) {
        *maxDepth = depth;
    }
    if (count <= kPointTreeLeafSize) {
        PointTreeLeaf* leaf;
        {
            CriticalSectionLock hold(leaves.lock());
            leaf = leaves.allocate(1);
        }
        leaf->count = count;
        for (int a = 0; a < 3; ++a) {
            leaf->boxMin[a] = 1e20f;
            leaf->boxMax[a] = -1e20f;
        }
        for (int32_t k = 0; k < count; ++k) {
            const float* p = positionOf(records[k]);
            for (int a = 0; a < 3; ++a) {
                leaf->positions[k][a] = p[a];
                if (p[a] < leaf->boxMin[a]) {
                    leaf->boxMin[a] = p[a];
                }
                if (p[a] > leaf->boxMax[a]) {
                    leaf->boxMax[a] = p[a];
                }
            }
            leaf->records[k] = records[k];
        }
        // Pool memory is not initialised and may hold a former leaf, so the unused slots are
        // cleared.
        for (int32_t k = count; k < kPointTreeLeafSize; ++k) {
            leaf->positions[k][0] = leaf->positions[k][1] = leaf->positions[k][2] = 0.0f;
            leaf->records[k] = nullptr;
        }
        *kind = kPointTreeLeaf;
        return leaf;
    }

    PointTreeNode* node;
    {
        // The lock ends before the recursion, which takes it again for child nodes. The node stays
        // valid meanwhile because pool blocks do not move.
        CriticalSectionLock hold(nodes.lock());
        node = nodes.allocate(1);
    }
    for (int a = 0; a < 3; ++a) {
        node->boxMin[a] = boxMin[a];
        node->boxMax[a] = boxMax[a];
    }
    node->radius = 1e18f;
    *kind = kPointTreeNode;

    const int axis = splitAxisOf(boxMin, boxMax);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        sum += coordinate(records[i], axis);
    }
    float split = float(sum / double(count));
    // Coordinates not above the mean first, the others swapped to the end.
    int32_t left = 0, last = count - 1;
    // Records before left are at or below split, those after last are above it. A record swapped
    // in from the end is examined next, so left does not advance.
    while (left <= last) {
        if (coordinate(records[left], axis) <= split) {
            ++left;
        } else {
            std::swap(records[left], records[last]);
            --last;
        }
    }
    // Nine equal coordinates all land left, and recursing on them would repeat the same range for
    // ever. The median cuts them into 5 and 4. As count is above 8 here, both sides get records,
    // but coordinates equal to split may now also lie on the right.
    if (left == 0 || left == count) {
        left = (count + 1) / 2;
        selectNth(records, count, axis, left - 1);
        split = coordinate(records[left - 1], axis);
    }
    node->split = split;

    float leftMin[3], leftMax[3], rightMin[3], rightMax[3];
    boundsOf(records, left, leftMin, leftMax);
    boundsOf(records + left, count - left, rightMin, rightMax);
    int32_t leftKind = kPointTreeNode, rightKind = kPointTreeNode;
    node->left =
        buildRange(nodes, leaves, records, left, leftMin, leftMax, depth + 1, maxDepth, &leftKind);
    node->right = buildRange(nodes, leaves, records + left, count - left, rightMin, rightMax,
                             depth + 1, maxDepth, &rightKind);
    // Set last, since the children's kinds are known only once they are built. Readers need these
    // bits to cast left and right correctly.
    node->flags = uint32_t(axis) | (leftKind == kPointTreeLeaf ? kPointTreeLeftLeaf : 0u) |
                  (rightKind == kPointTreeLeaf ? kPointTreeRightLeaf : 0u);
    return node;
}

} // namespace KUtils::PointTreeDetail
