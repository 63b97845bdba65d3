// The abstract triangle-mesh description that the polygon reconstruction and the subdivider
// read and write: MeshInfoBase (vertices, triangles, normals, map channels) and MeshInfoSubdiv
// (what subdivision needs besides: polygons, material ids, edge visibility, creases, corners,
// polygon starts, velocities, and the setters through which results come back). Map channels
// are MapChannelBase. The virtual operations keep their slot order.
//
// Arrays are PtrArray references: a getter of an array returns a new reference that the
// caller releases; a setter keeps its own copy of the reference it is given. Bare-pointer
// getters point into data that the description keeps alive.
//
// Edge visibility is packed three bits a triangle, ten triangles a word: triangle f uses bits
// 3 (f mod 10) .. 3 (f mod 10) + 2 of word f / 10, bit e for its edge e (corner e to corner
// (e + 1) mod 3); a set bit is a visible edge. The array has triangles / 10 + 1 words.
#pragma once

#include "core/plugin_base.h"
#include "core/ptr_array.h"
#include "scene/lang/trace_transform.h"

#include <cstdint>

namespace KUtils {

struct Polygon;

// Words of a packed visibility array for numFaces triangles.
constexpr int visibilityWordCount(int numFaces) {
    return numFaces / 10 + 1;
}

// A map (texture coordinate) channel: map vertices and map triangles, three indices each.
class MapChannelBase {
public:
    virtual ~MapChannelBase();
    virtual void setMapVerts(const PtrArray<Vector>& verts) = 0;
    virtual int getNumMapVerts() = 0;
    virtual Vector* getMapVerts() = 0;
    virtual void setMapFaces(const PtrArray<int>& faces) = 0;
    // Map triangles (the face array's count / 3).
    virtual int getNumMapFaces() = 0;
    virtual int* getMapFaces() = 0;
    // The map channel number, 0 to 99.
    virtual int getChannelNumber() = 0;
    virtual int mapChannelNoOpA() = 0;
    virtual int mapChannelNoOpB() = 0;
};

class MeshInfoBase : public PluginBase {
public:
    ~MeshInfoBase() override;
    virtual int getNumVerts() = 0;
    // Triangles.
    virtual int getNumFaces() = 0;
    // Normals are per vertex.
    virtual int getNumNormals() = 0;
    virtual Vector* getVerts() = 0;
    // Null until computed.
    virtual Vector* getNormals() = 0;
    // Three vertex indices per triangle.
    virtual int* getFaces() = 0;
    virtual int* getNormalFaces() = 0;
    virtual int getNumMapChannels() = 0;
    // The i-th map channel; null when i is outside the list.
    virtual MapChannelBase* getMapChannel(int i) = 0;
    virtual void baseNoOp() = 0;
};

class MeshInfoSubdiv : public MeshInfoBase {
public:
    ~MeshInfoSubdiv() override;
    virtual int getNumPolygons() = 0;
    virtual Polygon* getPolygons() = 0;
    virtual void clearPolygons() = 0;
    virtual void setVerts(const PtrArray<Vector>& verts) = 0;
    virtual void setFaces(const PtrArray<int>& faces) = 0;
    virtual void endUpdate() = 0;
    // Area-weighted vertex normals from the triangles.
    virtual void computeNormals() = 0;
    virtual void afterNormals() = 0;
    virtual void clearNormals() = 0;
    // One id per triangle, or null.
    virtual int* getMaterialIDs() = 0;
    virtual void setMaterialIDs(const PtrArray<int>& ids) = 0;
    // Non-zero when the edge is visible (also without a visibility array).
    virtual int isEdgeVisible(int face, int edge) = 0;
    virtual void setEdgeVisibility(const PtrArray<int>& words) = 0;
    // Afterwards every edge counts as visible.
    virtual void clearEdgeVisibility() = 0;
    virtual void clearMapChannels() = 0;
    // Two vertex indices per crease edge.
    virtual PtrArray<int> getCreaseEdges();
    virtual PtrArray<float> getCreaseSharpness();
    virtual float floatQueryA();
    virtual PtrArray<int> getCornerVerts();
    virtual PtrArray<float> getCornerSharpness();
    virtual float floatQueryB();
    // One velocity per vertex.
    virtual PtrArray<Vector> getVelocities();
    virtual void setVelocities(const PtrArray<Vector>& velocities);
    // One starting vertex per reconstructed polygon of three or more triangles.
    virtual PtrArray<int> getPolygonStarts();
    virtual void subdivNoOpA() = 0;
    virtual void subdivNoOpB() = 0;
    virtual void setAuxIntArray(const PtrArray<int>& values) = 0;
    virtual PtrArray<int> getAuxIntArray() = 0;
};

} // namespace KUtils
