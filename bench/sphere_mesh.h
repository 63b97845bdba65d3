// The benchmarks' subdivided sphere: an icosahedron split 8 times (4^8 * 20 = 1.3M triangles),
// on the unit sphere, built once per program.
#pragma once

#include "platform/kova/render/trace_scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace benchmesh {

using KUtils::TriangleIndices;
using KUtils::Vector;

// Builds a triangle mesh of the unit sphere by repeatedly splitting an icosahedron and pushing
// each new vertex out to the sphere. The mesh is made on the first call of the accessor and shared
// by reference afterwards, so callers must copy it before changing anything. Eight levels leave 10
// * 4^8 + 2 = 655362 vertices for 1310720 triangles, because neighbouring triangles share their
// corners.
struct Sphere {
    std::vector<Vector> vertices;
    std::vector<TriangleIndices> triangles;
};

// The length must not be zero: the division would give infinity and the product NaN.
inline Vector unit(Vector v) {
    return v * (1.0f / std::sqrt(dot(v, v)));
}

inline const Sphere& subdividedSphere() {
    static const Sphere sphere = [] {
        Sphere s;
        const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
        s.vertices = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
        for (Vector& v : s.vertices) {
            v = unit(v);
        }
        s.triangles = {{{0, 11, 5}}, {{0, 5, 1}},  {{0, 1, 7}},   {{0, 7, 10}}, {{0, 10, 11}},
                       {{1, 5, 9}},  {{5, 11, 4}}, {{11, 10, 2}}, {{10, 7, 6}}, {{7, 1, 8}},
                       {{3, 9, 4}},  {{3, 4, 2}},  {{3, 2, 6}},   {{3, 6, 8}},  {{3, 8, 9}},
                       {{4, 9, 5}},  {{2, 4, 11}}, {{6, 2, 10}},  {{8, 6, 7}},  {{9, 8, 1}}};
        for (int level = 0; level < 8; ++level) {
            // The map is renewed at each level because the edges of one level no longer exist in
            // the next.
            std::map<std::pair<uint32_t, uint32_t>, uint32_t> middles;
            auto middle = [&](uint32_t a, uint32_t b) {
                // Sorting the two indices gives an edge one key whichever way it is walked, so the
                // two triangles beside it get the same middle vertex and no seam opens.
                auto key = std::minmax(a, b);
                auto it = middles.find(key);
                if (it != middles.end()) {
                    return it->second;
                }
                s.vertices.push_back(unit((s.vertices[a] + s.vertices[b]) * 0.5f));
                uint32_t id = uint32_t(s.vertices.size() - 1);
                middles[key] = id;
                return id;
            };
            std::vector<TriangleIndices> next;
            next.reserve(s.triangles.size() * 4);
            for (const TriangleIndices& tri : s.triangles) {
                uint32_t a = middle(tri.v[0], tri.v[1]), b = middle(tri.v[1], tri.v[2]),
                         c = middle(tri.v[2], tri.v[0]);
                // Three corner triangles and the central one keep the winding of the parent, so
                // the facing stays the same through all levels.
                next.push_back({{tri.v[0], a, c}});
                next.push_back({{tri.v[1], b, a}});
                next.push_back({{tri.v[2], c, b}});
                next.push_back({{a, b, c}});
            }
            s.triangles.swap(next);
        }
        return s;
    }();
    return sphere;
}

} // namespace benchmesh
