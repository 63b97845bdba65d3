// Test helpers of the KD-tree: trees over boxes, oriented boxes and points held in vectors,
// random scenes, a brute-force closest hit and a walk of a tree's structure.
#pragma once

#include "fluid/util/kdtree_primitives.h"
#include "fluid/util/trn_kdtree.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace kdTesting {

using TRNUtils::TrnKDTree;

// Euclidean length; the generators below divide by it, so each first rules out a vector close to
// zero.
inline float len(const KUtils::Vector& v) {
    return std::sqrt(KUtils::dot(v, v));
}

// The primitive index is the position in `boxes`, with no range check, so the vector must hold a
// box for each index the tree asks for. Ray tests read the vector live: a box edited after the
// build is tested in its new place.
class BoxTree : public TrnKDTree {
public:
    std::vector<KUtils::Box> boxes;
    int progressCalls = 0;
    bool abortAtFirstProgress = false;
    void getBox(int i, KUtils::Box& b) override { b = boxes[size_t(i)]; }
    int intersectPrimitive(int i, Ray& ray, uint32_t) override {
        return TRNUtils::rayBoxHit(boxes[size_t(i)].min, ray);
    }
    // Counts the call and answers with the flag, which a test sets beforehand.
    bool onProgress(int32_t) override {
        ++progressCalls;
        return abortAtFirstProgress;
    }
};

class OrientedTree : public TrnKDTree {
public:
    std::vector<KUtils::Transform> boxes;
    void getTransform(int i, KUtils::Transform& t) override { t = boxes[size_t(i)]; }
    int intersectPrimitive(int i, Ray& ray, uint32_t) override {
        return TRNUtils::rayOrientedBoxHit(boxes[size_t(i)], ray);
    }
};

class PointTree : public TrnKDTree {
public:
    std::vector<KUtils::Vector> points;
    KUtils::Vector getPoint(int i) override { return points[size_t(i)]; }
};

inline std::vector<KUtils::Box> randomBoxes(int n, uint32_t seed, float lo = 0.001f,
                                            float hi = 0.01f) {
    std::mt19937 rng(seed);
    // The edge lengths take their range from the parameters here, before the loop's own `lo` and
    // `hi`, the box corners, hide those names.
    std::uniform_real_distribution<float> u(0.0f, 1.0f), e(lo, hi);
    std::vector<KUtils::Box> out(static_cast<size_t>(n));
    for (KUtils::Box& b : out) {
        const KUtils::Vector lo(u(rng), u(rng), u(rng));
        const KUtils::Vector hi = lo + KUtils::Vector(e(rng), e(rng), e(rng));
        b = KUtils::Box{{lo.x, lo.y, lo.z}, {hi.x, hi.y, hi.z}};
    }
    return out;
}

inline std::vector<KUtils::Transform> randomOrientedBoxes(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), s(-1.0f, 1.0f), e(0.002f, 0.02f);
    std::vector<KUtils::Transform> out(static_cast<size_t>(n));
    for (KUtils::Transform& t : out) {
        // An orthogonal frame from a random axis, scaled per axis.
        KUtils::Vector a(s(rng), s(rng), s(rng));
        float l = len(a);
        a = l > 1e-3f ? a * (1.0f / l) : KUtils::Vector(1, 0, 0);
        // b starts as a helper that must not be nearly parallel to a. With |a.x| below 0.9 the x
        // axis gives a cross product at least 0.43 long, otherwise the y axis gives at least 0.9,
        // so the division by len(c) stays far from zero.
        KUtils::Vector b = std::abs(a.x) < 0.9f ? KUtils::Vector(1, 0, 0) : KUtils::Vector(0, 1, 0);
        KUtils::Vector c(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
        c = c * (1.0f / len(c));
        // The cross product of two perpendicular unit vectors is already of unit length, so b
        // needs no scaling.
        b = KUtils::Vector(c.y * a.z - c.z * a.y, c.z * a.x - c.x * a.z, c.x * a.y - c.y * a.x);
        t.m.m[0] = a * e(rng);
        t.m.m[1] = b * e(rng);
        t.m.m[2] = c * e(rng);
        t.offset = {u(rng), u(rng), u(rng)};
    }
    return out;
}

inline TrnKDTree::Ray randomRay(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-0.2f, 1.2f), s(-1.0f, 1.0f);
    KUtils::Vector d(s(rng), s(rng), s(rng));
    if (len(d) < 1e-3f) {
        d = {0, 0, 1};
    }
    return TRNUtils::makeKDRay({u(rng), u(rng), u(rng)}, d * (1.0f / len(d)));
}

// The closest hit over every primitive with the same test; -1 for none.
template <class Tree>
int bruteForce(Tree& tree, int n, TrnKDTree::Ray& ray, int* code) {
    // Each hit overwrites `best`, so the last one wins. That is the closest only if
    // intersectPrimitive shortens the shared ray on a hit, making later primitives count only when
    // nearer. Without a hit, *code is not written.
    int best = -1;
    for (int i = 0; i < n; ++i) {
        const int c = tree.intersectPrimitive(i, ray, 0);
        if (c) {
            best = i;
            *code = c;
        }
    }
    return best;
}

// Axes, splits, planes and leaf index lists in depth-first order.
inline void walk(const TrnKDTree::KDNode& node, std::string& out) {
    char text[96];
    if (node.isLeaf()) {
        // A leaf with indices 3 and 7 becomes "L2:3,7,;".
        std::snprintf(text, sizeof text, "L%d:", node.count);
        out += text;
        for (int i = 0; i < node.count; ++i) {
            out += std::to_string(node.indices()[i]) + ",";
        }
        out += ";";
        return;
    }
    // The axis value tells which node type this is, so it must be checked before the cast to
    // MBNode.
    if (node.axis == TrnKDTree::KDNode::kPlane) {
        const auto& mb = static_cast<const TrnKDTree::MBNode&>(node);
        std::snprintf(text, sizeof text, "P%a,%a,%a/%a,%a,%a;", mb.planePoint[0], mb.planePoint[1],
                      mb.planePoint[2], mb.planeNormal[0], mb.planeNormal[1], mb.planeNormal[2]);
    } else {
        // %a writes the exact value in hexadecimal, so splits that differ in the last bit give
        // different texts; axis 0 at 0.5 gives "A0:0x1p-1;".
        std::snprintf(text, sizeof text, "A%d:%a;", node.axis, node.split);
    }
    out += text;
    walk(node.child(0), out);
    walk(node.child(1), out);
}

struct Shape {
    int depth = 0, nodes = 0, leaves = 0;
};
// Adds to what `s` already holds, so start with a fresh Shape. A root with two leaves, entered at
// depth 0, gives depth 1, 3 nodes and 2 leaves.
inline void shape(const TrnKDTree::KDNode& node, int depth, Shape& s) {
    ++s.nodes;
    s.depth = depth > s.depth ? depth : s.depth;
    if (node.isLeaf()) {
        ++s.leaves;
        return;
    }
    shape(node.child(0), depth + 1, s);
    shape(node.child(1), depth + 1, s);
}

} // namespace kdTesting
