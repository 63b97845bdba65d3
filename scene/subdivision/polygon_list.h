// Polygons rebuilt from a triangle mesh with hidden edges: triangles that share a hidden edge
// form one polygon whose vertex loop runs along the group's visible edges.
//
// A polygon of j triangles has j + 2 vertices; its triangle indices are ascending. The list
// owns its records and two index blocks, vertex storage (T + 2P entries for T triangles and P
// polygons) and triangle storage (T entries), which the records point into.
#pragma once

#include <cstdint>
#include <memory>

namespace KUtils {

class MeshInfoSubdiv;

struct Polygon {
    int32_t numVerts = 0;
    int* verts = nullptr;
    // numVerts - 2 triangle indices.
    int* faces = nullptr;
};

class PolygonList {
public:
    PolygonList() = default;
    PolygonList(PolygonList&&) noexcept = default;
    PolygonList& operator=(PolygonList&&) noexcept = default;

    int count() const { return m_count; }
    Polygon* polygons() { return m_polygons.get(); }
    const Polygon* polygons() const { return m_polygons.get(); }
    // Sizes of the two index blocks.
    int vertexStorageSize() const { return m_vertexCount; }
    int triangleStorageSize() const { return m_triangleCount; }
    int* vertexStorage() { return m_vertexStorage.get(); }

    // Frees the blocks; the count becomes 0.
    void clear();

    // Makes room for count polygons over the given block sizes (records zeroed).
    void allocate(int count, int vertexEntries, int triangleEntries);
    int* triangleStorage() { return m_triangleStorage.get(); }

private:
    int m_count = 0;
    int m_vertexCount = 0;
    int m_triangleCount = 0;
    std::unique_ptr<Polygon[]> m_polygons;
    std::unique_ptr<int[]> m_vertexStorage;
    std::unique_ptr<int[]> m_triangleStorage;
};

// The polygon list of a mesh from getNumFaces, getFaces, getNumVerts, isEdgeVisible and
// getPolygonStarts. Every index written is a vertex of the mesh; malformed groups (visible
// edges that are not one simple loop) come out as one triangle polygon per triangle.
PolygonList reconstructPolygons(MeshInfoSubdiv& mesh);

} // namespace KUtils
