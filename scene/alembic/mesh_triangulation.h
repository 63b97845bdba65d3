// Polygons to triangles as the Alembic meshes store them: a fan around each polygon's last
// vertex, with per-triangle edge bits that say which triangle edges are polygon edges.
#pragma once

#include <cstdint>
#include <vector>

namespace KUtils {

// Edge bits of a triangle: corner 0 -> 1, 1 -> 2, 2 -> 0 is an edge of its polygon.
enum : uint8_t {
    kEdge01 = 1,
    kEdge12 = 2,
    kEdge20 = 4,
};

struct Triangulation {
    std::vector<int32_t> corners; // three vertex indices per triangle
    std::vector<int32_t> face;    // the polygon of each triangle
    std::vector<uint8_t> edges;   // edge bits of each triangle
    int32_t faceVertices = 0;     // sum of all face counts

    int32_t triangleCount() const { return int32_t(corners.size() / 3); }
};

// Triangle k of polygon p0..p(n-1) is (p(n-1), p(n-2-k), p(n-3-k)): edge bits 1 | 2 on the
// first, 2 | 4 on the last, 2 between, 7 for a triangle. Faces of fewer than 3 vertices give
// nothing; triangulation stops at the first face that runs past the index array (the faces
// before stay). Null indices: the index positions themselves are the vertices. Fails for no
// faces or more than 0x7ffffffe, a negative count, counts whose sum passes 32 bits or more
// than 0x7ffffffe triangles. withFaces fills face, edges and faceVertices too.
bool triangulate(const int32_t* indices, uint64_t indexCount, const int32_t* counts,
                 uint64_t countCount, bool withFaces, Triangulation& out);

// Reversed winding: corners 0 and 2 swap, and with them the bits of the two edges that swap
// (0 -> 1 and 1 -> 2); the edge 2 -> 0 stays.
void reverseWinding(Triangulation& t);
// Swaps the first and third index of every triple.
void reverseTriples(int32_t* triples, uint64_t count);

} // namespace KUtils
