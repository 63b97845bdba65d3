/*
 * Splits polygons into triangle fans in two passes: the first checks the counts and works out the
 * sizes, the second writes the triangles into arrays of just that size. Both passes must therefore
 * skip the same faces. The reversing functions flip the winding afterwards, in place.
 */
#include "scene/alembic/mesh_triangulation.h"

#include <cstddef>
#include <utility>

namespace KUtils {

namespace {
constexpr uint64_t kMaxElements = 0x7ffffffe;
}

bool triangulate(const int32_t* indices, uint64_t indexCount, const int32_t* counts,
                 uint64_t countCount, bool withFaces, Triangulation& out) {
    // Drops earlier contents, so a failed call leaves an empty result.
    out = Triangulation();
    if (countCount == 0 || countCount > kMaxElements) {
        return false;
    }
    uint64_t total = 0;
    uint64_t triangles = 0;
    uint64_t fitting = countCount; // faces before the first that overruns
    for (uint64_t f = 0; f < countCount; ++f) {
        if (counts[f] < 0) {
            return false;
        }
        const uint64_t end = total + uint64_t(counts[f]);
        // Keeps the total and the vertex positions within int32_t.
        if (end > 0x7fffffffu) {
            return false;
        }
        // Later faces add no triangles but still count toward the total: counts {4, 4} with 6
        // indices give 2 triangles and faceVertices 8.
        if (fitting == countCount) {
            if (end > indexCount) {
                fitting = f;
            } else if (counts[f] >= 3) {
                triangles += uint64_t(counts[f]) - 2;
            }
        }
        total = end;
    }
    if (triangles > kMaxElements) {
        return false;
    }
    out.faceVertices = int32_t(total);
    out.corners.resize(size_t(triangles) * 3);
    if (withFaces) {
        out.face.resize(size_t(triangles));
        out.edges.resize(size_t(triangles));
    }
    size_t t = 0;
    uint64_t start = 0;
    for (uint64_t f = 0; f < fitting; ++f) {
        const int32_t n = counts[f];
        if (n >= 3) {
            auto at = [&](int32_t k) {
                const uint64_t p = start + uint64_t(k);
                return indices ? indices[p] : int32_t(p);
            };
            // A quad gives (p3,p2,p1) with bits 3 and (p3,p1,p0) with bits 6.
            for (int32_t k = 0; k <= n - 3; ++k, ++t) {
                out.corners[3 * t] = at(n - 1);
                out.corners[3 * t + 1] = at(n - 2 - k);
                out.corners[3 * t + 2] = at(n - 3 - k);
                if (withFaces) {
                    out.face[t] = int32_t(f);
                    out.edges[t] =
                        uint8_t(kEdge12 | (k == 0 ? kEdge01 : 0) | (k == n - 3 ? kEdge20 : 0));
                }
            }
        }
        // Skipped faces still use up their indices.
        start += uint64_t(n);
    }
    return true;
}

void reverseTriples(int32_t* triples, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        std::swap(triples[3 * i], triples[3 * i + 2]);
    }
}

void reverseWinding(Triangulation& t) {
    reverseTriples(t.corners.data(), t.corners.size() / 3);
    for (uint8_t& e : t.edges) {
        // Bits 6 become 5.
        e = uint8_t((e & kEdge20) | ((e & kEdge01) ? kEdge12 : 0) | ((e & kEdge12) ? kEdge01 : 0));
    }
}

} // namespace KUtils
