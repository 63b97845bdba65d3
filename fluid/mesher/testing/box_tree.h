// Test helper: a ray tree over a box's twelve outward-facing triangles, hit by the shared
// ray/triangle side test, as a gizmo's mesh tree answers.
#pragma once

#include "core/trace_types.h"
#include "fluid/render/ray_triangle.h"
#include "fluid/util/trn_kdtree.h"

#include <algorithm>
#include <array>
#include <vector>

namespace meshTesting {

// Serves a box's twelve triangles to the tree by primitive index. The constructor derives eight
// corners, splits each face in two and then builds; the overrides read those same corners and
// index triples, so neither may change afterwards.
class BoxTree : public TRNUtils::TrnKDTree {
public:
    BoxTree(KUtils::Vector lo, KUtils::Vector hi) {
        // Bit 0 of the index picks x, bit 1 y and bit 2 z: corner 5 (binary 101) is (hi.x, lo.y,
        // hi.z).
        for (int i = 0; i < 8; ++i) {
            corners[size_t(i)] = {(i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y,
                                  (i & 4) ? hi.z : lo.z};
        }
        // Each loop runs counter-clockwise seen from outside, so both halves of a face get an
        // outward normal.
        const int faces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                 {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
        for (const auto& f : faces) {
            tris.push_back({f[0], f[1], f[2]});
            tris.push_back({f[0], f[2], f[3]});
        }
        // Must follow the filling of corners and tris, which getBox reads.
        build(int(tris.size()), false, false, false);
    }
    void getBox(int i, KUtils::Box& b) override {
        const auto& t = tris[size_t(i)];
        b = KUtils::Box();
        for (int k = 0; k < 3; ++k) {
            const KUtils::Vector p = corners[size_t(t[size_t(k)])];
            for (int a = 0; a < 3; ++a) {
                b.min[a] = std::min(b.min[a], p[a]);
                b.max[a] = std::max(b.max[a], p[a]);
            }
        }
    }
    int intersectPrimitive(int i, Ray& ray, uint32_t) override {
        const auto& t = tris[size_t(i)];
        return TrnRender::rayTriangleSideTest(corners[size_t(t[0])], corners[size_t(t[1])],
                                              corners[size_t(t[2])],
                                              TrnRender::triangleOrderBits(t[0], t[1], t[2]), ray);
    }
    KUtils::Vector getNormal(int i, const Ray&) override {
        const auto& t = tris[size_t(i)];
        const KUtils::Vector a = corners[size_t(t[0])], b = corners[size_t(t[1])],
                             c = corners[size_t(t[2])];
        // Left unnormalised: the length is twice the triangle's area, so 4 on a cube of side 2.
        const KUtils::Vector u = b - a, w = c - a;
        return {u.y * w.z - u.z * w.y, u.z * w.x - u.x * w.z, u.x * w.y - u.y * w.x};
    }

    std::array<KUtils::Vector, 8> corners;
    std::vector<std::array<int, 3>> tris;
};

} // namespace meshTesting
