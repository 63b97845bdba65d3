// Descriptions of a mesh (GeometryDescriptor) or of one map channel (MapChannelDescriptor) as
// the polygons, positions, creases and corners that the subdivider hands to OpenSubdiv. The
// descriptor also prepares the topology: non-manifold vertices (an edge of more than two faces,
// more than two boundary edges at a vertex) are split into one vertex per face use, pinned as
// infinitely sharp corners, with creases and corners following the split; for map channels it
// gathers the corners and creases that hold seams and borders.
//
// Sharpness 100 marks an infinitely sharp corner. The polygons are those of the mesh's polygon
// list (a map channel's are its own copy); the split changes them in place.
#pragma once

#include "core/ptr_array.h"
#include "core/table.h"
#include "scene/lang/trace_transform.h"
#include "scene/subdivision/polygon_list.h"

#include <cstdint>
#include <vector>

namespace KUtils {

class MapChannelBase;
class MeshInfoSubdiv;

constexpr float kPinnedSharpness = 100.0f;

// One side of an edge: its vertices ordered, the polygon and the corner it starts at.
struct HalfEdge {
    int32_t lower;
    int32_t higher;
    int32_t polygon;
    int32_t corner;
};

// A run of equal half-edges: the edge's face count and its first half-edge.
struct EdgeRecord {
    int32_t faceCount;
    int32_t firstHalfEdge;
};

class TopologyDescriptor {
public:
    explicit TopologyDescriptor(MeshInfoSubdiv& mesh);
    virtual ~TopologyDescriptor();
    TopologyDescriptor(const TopologyDescriptor&) = delete;
    TopologyDescriptor& operator=(const TopologyDescriptor&) = delete;

    virtual Polygon* getPolygons();
    virtual Polygon* getSourcePolygons() = 0;
    // Three indices per triangle.
    virtual int* getTriangles() = 0;
    virtual Vector* getVertexPositions() = 0;
    virtual int getNumPolygons() = 0;
    virtual int getNumVertices() = 0;
    virtual int getNumTriangles() = 0;
    virtual int getNumVelocities();
    virtual Vector* getVelocities();
    virtual bool refinesReferenceMesh() = 0;
    // Elements the refined vertex array holds beyond the last level's vertices.
    virtual int getNumSpareVertices();
    // Hands the split positions and triangles to the mesh or map channel.
    virtual void commitTopology() = 0;

    // True when every polygon has at least three vertices, all inside the vertex range, and
    // every triangle's indices do too; the split and the refiner rely on it.
    bool checkIndices();
    // Half-edges, boundary counts, the manifold test and, when it fails, the split.
    void prepareTopology();
    // Every vertex with exactly two boundary edges becomes a pinned corner.
    void pinBoundaryVertices();
    void buildHalfEdges();
    void countBoundaryEdges();
    void buildEdgeList();
    // True when prepareTopology split vertices.
    bool wasSplit() const { return m_split; }
    // For each vertex after the split, the vertex it was split from (empty without a split).
    const std::vector<int>& splitSources() const { return m_splitSources; }

    // New pairs of n corners (n indices, n values) and n creases (2n indices, n values).
    void setCorners(int n);
    void setCreases(int n);

    PtrArray<int> cornerVerts;
    PtrArray<float> cornerSharpness;
    PtrArray<int> creaseVerts;
    PtrArray<float> creaseSharpness;
    PtrArray<Vector> splitPositions;
    PtrArray<int> splitTriangles;

    int numHalfEdges() const { return m_numHalfEdges; }
    const std::vector<HalfEdge>& halfEdges() const { return m_halfEdges; }
    const std::vector<EdgeRecord>& edges() const { return m_edges; }
    const std::vector<int>& boundaryEdgeCounts() const { return m_boundaryCounts; }

protected:
    // Drops corner and crease entries outside the vertex range.
    void dropOutOfRangeEntries();
    // Forgets the half-edges and the edge list, so that they are built again.
    void forgetEdges();
    MeshInfoSubdiv& m_mesh;
    int m_numHalfEdges = 0;

private:
    void split(std::vector<uint8_t>& marked);

    std::vector<HalfEdge> m_halfEdges;
    std::vector<EdgeRecord> m_edges;
    std::vector<int> m_boundaryCounts;
    std::vector<int> m_splitSources;
    bool m_halfEdgesBuilt = false;
    bool m_boundaryCounted = false;
    bool m_edgesBuilt = false;
    bool m_split = false;
};

class GeometryDescriptor : public TopologyDescriptor {
public:
    // Takes the mesh's corners and creases; inconsistent arrays are dropped.
    explicit GeometryDescriptor(MeshInfoSubdiv& mesh);

    Polygon* getSourcePolygons() override;
    int* getTriangles() override;
    Vector* getVertexPositions() override;
    int getNumPolygons() override;
    int getNumVertices() override;
    int getNumTriangles() override;
    int getNumVelocities() override;
    Vector* getVelocities() override;
    bool refinesReferenceMesh() override;
    int getNumSpareVertices() override;
    // setVerts, setFaces, clearNormals; velocities of the old vertex count follow the split.
    void commitTopology() override;

private:
    PtrArray<Vector> m_velocities;
};

class MapChannelDescriptor : public TopologyDescriptor {
public:
    MapChannelDescriptor(MeshInfoSubdiv& mesh, MapChannelBase& channel);

    Polygon* getSourcePolygons() override;
    int* getTriangles() override;
    Vector* getVertexPositions() override;
    int getNumPolygons() override;
    int getNumVertices() override;
    int getNumTriangles() override;
    bool refinesReferenceMesh() override;
    int getNumSpareVertices() override;
    void commitTopology() override;

    // One map polygon per geometry polygon: the geometry polygon's vertices mapped through the
    // triangles to map vertices. False when a vertex finds no map vertex.
    bool buildMapPolygons();
    // The geometry's corner sharpness carried to the map vertices at its corners.
    void takeGeometryCorners(TopologyDescriptor& geometry);
    // The geometry's creases as creases between the map vertices of the same polygon edges.
    void takeGeometryCreases(TopologyDescriptor& geometry);
    // Mode 1: the map vertices on both sides of a seam are pinned; mode 2: both ends of every
    // map edge of one face (seams and borders); any other mode: nothing.
    void holdMapBoundaries(TopologyDescriptor& geometry, int mode);
    // Every map vertex a pinned corner.
    void pinAllMapVertices();

private:
    MapChannelBase& m_channel;
    std::vector<Polygon> m_polygons;
    std::vector<int> m_polygonVerts;
};

// The in-place quicksort of half-edges by (lower, higher) and of crease-lookup records by one
// integer key: middle pivot, the smaller side recursed, ranges of ten or fewer by selection.
void sortHalfEdges(HalfEdge* first, HalfEdge* last);
struct EdgeKey {
    int32_t key; // the higher vertex
    int32_t polygon;
    int32_t corner;
};
void sortEdgeKeys(EdgeKey* first, EdgeKey* last);

} // namespace KUtils
