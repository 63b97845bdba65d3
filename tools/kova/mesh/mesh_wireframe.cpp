/*
 * Collects the edges of a subdivision mesh and draws the mesh as a PNG. Both collectors store an
 * edge as the smaller vertex index, then the larger, so an edge met from two neighbours gives two
 * equal pairs, and sort plus unique leaves one. The writer takes such a list, copies it into a
 * drawing with the mesh's points and triangles, and hands that to the shared picture code.
 */
#include "tools/kova/mesh/mesh_wireframe.h"

#include "scene/subdivision/mesh_info.h"
#include "scene/subdivision/polygon_list.h"
#include "tools/kova/common/mesh_picture.h"

#include <algorithm>

namespace kovatool {

std::vector<MeshEdge> polygonOutlineEdges(KUtils::MeshInfoSubdiv& mesh) {
    std::vector<MeshEdge> edges;
    for (int i = 0; i < mesh.getNumPolygons(); ++i) {
        const KUtils::Polygon& p = mesh.getPolygons()[i];
        for (int k = 0; k < p.numVerts; ++k) {
            // The modulo closes the loop: vertices 4, 7, 9 give (4, 7), (7, 9) and, from 9 back to
            // 4, (4, 9).
            const int a = p.verts[k], b = p.verts[(k + 1) % p.numVerts];
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

std::vector<MeshEdge> visibleTriangleEdges(KUtils::MeshInfoSubdiv& mesh) {
    std::vector<MeshEdge> edges;
    const int* f = mesh.getFaces();
    for (int t = 0; t < mesh.getNumFaces(); ++t) {
        for (int e = 0; e < 3; ++e) {
            if (mesh.isEdgeVisible(t, e)) {
                // Edge e joins corner e to the next: triangle 5, edge 2 reads f[17] and f[15].
                const int a = f[3 * t + e], b = f[3 * t + (e + 1) % 3];
                edges.emplace_back(std::min(a, b), std::max(a, b));
            }
        }
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    return edges;
}

bool writeWireframePng(const std::string& path, KUtils::MeshInfoSubdiv& mesh,
                       const std::vector<MeshEdge>& edges, bool wire, std::string& error) {
    MeshDrawing drawing;
    drawing.points.assign(mesh.getVerts(), mesh.getVerts() + mesh.getNumVerts());
    const int* f = mesh.getFaces();
    // Without the clamp a negative count would become a huge size_t.
    drawing.triangles.reserve(size_t(std::max(0, mesh.getNumFaces())));
    for (int t = 0; t < mesh.getNumFaces(); ++t) {
        drawing.triangles.push_back({f[3 * t], f[3 * t + 1], f[3 * t + 2]});
    }
    drawing.edges = edges;
    if (!writeMeshPicture(path, drawing, wire, error)) {
        error = "cannot write " + path + ": " + error;
        return false;
    }
    return true;
}

} // namespace kovatool
