// The mesh description of one MeshVoxel: MeshVoxelMeshInfo and its map channels,
// MeshVoxelMapChannel. loadFromVoxel borrows the voxel's channel data (mode-0 references), so
// the voxel must outlive the description and keep its channels unchanged meanwhile; arrays
// set later are owned by their references. storeToVoxel copies everything it writes.
//
// Input is checked on load: a voxel whose triangles index past its vertices loads as the empty
// description (no vertices, no triangles), and a map channel whose face channel is missing,
// is not laid out as triangles or indexes past its map vertices is left out.
#pragma once

#include "core/table.h"
#include "scene/subdivision/mesh_info.h"
#include "scene/subdivision/polygon_list.h"

namespace KUtils {

class MeshVoxel;

class MeshVoxelMapChannel : public MapChannelBase {
public:
    MeshVoxelMapChannel() = default;
    MeshVoxelMapChannel(int number, bool sharesGeometryFaces, const PtrArray<Vector>& verts,
                        const PtrArray<int>& faces);
    MeshVoxelMapChannel(const MeshVoxelMapChannel&) = default;
    MeshVoxelMapChannel& operator=(const MeshVoxelMapChannel&) = default;
    ~MeshVoxelMapChannel() override;

    void setMapVerts(const PtrArray<Vector>& verts) override;
    int getNumMapVerts() override;
    Vector* getMapVerts() override;
    void setMapFaces(const PtrArray<int>& faces) override;
    int getNumMapFaces() override;
    int* getMapFaces() override;
    int getChannelNumber() override;
    int mapChannelNoOpA() override;
    int mapChannelNoOpB() override;

    // Set when the map faces were loaded as the mesh's own face indices (channel 1).
    bool sharesGeometryFaces() const { return m_sharesGeometryFaces; }
    const PtrArray<Vector>& mapVerts() const { return m_verts; }
    const PtrArray<int>& mapFaces() const { return m_faces; }

private:
    PtrArray<Vector> m_verts;
    PtrArray<int> m_faces;
    int m_number = 0;
    bool m_sharesGeometryFaces = false;
};

class MeshVoxelMeshInfo : public MeshInfoSubdiv {
public:
    MeshVoxelMeshInfo() = default;
    ~MeshVoxelMeshInfo() override;

    int getNumVerts() override;
    int getNumFaces() override;
    int getNumNormals() override;
    Vector* getVerts() override;
    Vector* getNormals() override;
    int* getFaces() override;
    int* getNormalFaces() override;
    int getNumMapChannels() override;
    MapChannelBase* getMapChannel(int i) override;
    void baseNoOp() override;

    int getNumPolygons() override;
    Polygon* getPolygons() override;
    void clearPolygons() override;
    void setVerts(const PtrArray<Vector>& verts) override;
    void setFaces(const PtrArray<int>& faces) override;
    void endUpdate() override;
    void computeNormals() override;
    void afterNormals() override;
    void clearNormals() override;
    int* getMaterialIDs() override;
    void setMaterialIDs(const PtrArray<int>& ids) override;
    int isEdgeVisible(int face, int edge) override;
    void setEdgeVisibility(const PtrArray<int>& words) override;
    void clearEdgeVisibility() override;
    void clearMapChannels() override;
    PtrArray<int> getCreaseEdges() override;
    PtrArray<float> getCreaseSharpness() override;
    float floatQueryA() override;
    PtrArray<int> getCornerVerts() override;
    PtrArray<float> getCornerSharpness() override;
    float floatQueryB() override;
    PtrArray<Vector> getVelocities() override;
    void setVelocities(const PtrArray<Vector>& velocities) override;
    PtrArray<int> getPolygonStarts() override;
    void subdivNoOpA() override;
    void subdivNoOpB() override;
    void setAuxIntArray(const PtrArray<int>& values) override;
    PtrArray<int> getAuxIntArray() override;

    // Fills this empty description from the voxel's channels (see the file comment).
    void loadFromVoxel(const MeshVoxel& voxel);
    // Replaces the voxel's geometry channels by this description's content; channels of
    // whole-object data stay. Normals are computed first unless one per vertex is held.
    void storeToVoxel(MeshVoxel& voxel);

    // Appends a map channel (used by loading, and by tests that build descriptions).
    void addMapChannel(const MeshVoxelMapChannel& channel);
    void setCreases(const PtrArray<int>& edges, const PtrArray<float>& sharpness);
    void setCorners(const PtrArray<int>& verts, const PtrArray<float>& sharpness);
    void setPolygonStarts(const PtrArray<int>& starts);
    // Rebuilds the polygon list from the triangles and their visibility.
    void rebuildPolygons();
    PolygonList& polygonList() { return m_polygons; }
    const PtrArray<int>& edgeVisibility() const { return m_visibility; }

private:
    PtrArray<Vector> m_verts;
    PtrArray<int> m_faces;
    PtrArray<Vector> m_normals;
    PtrArray<Vector> m_velocities;
    PtrArray<int> m_materialIds;
    PtrArray<int> m_visibility;
    PtrArray<int> m_auxInts;
    PtrArray<int> m_creaseEdges;
    PtrArray<float> m_creaseSharpness;
    PtrArray<int> m_cornerVerts;
    PtrArray<float> m_cornerSharpness;
    PtrArray<int> m_polygonStarts;
    Table<MeshVoxelMapChannel> m_mapChannels;
    PolygonList m_polygons;
};

} // namespace KUtils
