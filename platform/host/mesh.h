// The host mesh: vertices and triangular faces with their edge-visibility flags. Drawing,
// selection and the display interface belong to the viewport side.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/ref.h"

#include <vector>

constexpr DWORD EDGE_A = 1;
constexpr DWORD EDGE_B = 2;
constexpr DWORD EDGE_C = 4;
constexpr DWORD EDGE_ALL = EDGE_A | EDGE_B | EDGE_C;
constexpr int EDGE_VIS = 1;
constexpr int EDGE_INVIS = 0;

class Face {
public:
    DWORD v[3] = {0, 0, 0};
    DWORD smGroup = 0;
    DWORD flags = 0;
    void setVerts(int a, int b, int c) {
        v[0] = DWORD(a);
        v[1] = DWORD(b);
        v[2] = DWORD(c);
    }
    void setEdgeVisFlags(int va, int vb, int vc) {
        flags = (flags & ~EDGE_ALL) | (va ? EDGE_A : 0) | (vb ? EDGE_B : 0) | (vc ? EDGE_C : 0);
    }
    int getEdgeVis(int edge) const { return (flags & (1u << edge)) ? EDGE_VIS : EDGE_INVIS; }
    void setSmGroup(DWORD g) { smGroup = g; }
    DWORD getVert(int i) const { return v[i]; }
};

class GraphicsWindow;
struct HitRegion;
class INode;
struct DisplayContext;
struct NodeContext;
class RenderItemContainer;
class Mesh;

// A display material: what a node hands its mesh's selection, its wire colour as the diffuse.
class Material {
public:
    Color Kd{0.5f, 0.5f, 0.5f};
};

constexpr Interface_ID MESH_DISPLAY_INTERFACE_ID(0x177B2945, 0x776A1F62);

// What the retained-mode display hands a mesh: made with the host's default settings from a
// display context; removing the descriptions of elements a render node does not show is
// recorded.
class GenerateMeshRenderItemsContext {
public:
    void GenerateDefaultContext(const DisplayContext& displayContext);
    void RemoveInvisibleMeshElementDescriptions(INode* renderNode);
    TimeValue time() const { return time_; }
    const std::vector<INode*>& removals() const { return removals_; }

private:
    TimeValue time_ = 0;
    std::vector<INode*> removals_;
};

// The mesh's retained-mode display: prepared from a context, then its render items added to a
// node's container.
class MeshDisplayInterface : public BaseInterface {
public:
    explicit MeshDisplayInterface(Mesh* mesh) : mesh_(mesh) {}
    Interface_ID GetID() override { return MESH_DISPLAY_INTERFACE_ID; }
    virtual bool PrepareDisplay(const GenerateMeshRenderItemsContext& context);
    virtual bool GetRenderItems(const GenerateMeshRenderItemsContext& context, NodeContext& node,
                                RenderItemContainer& items);

private:
    Mesh* mesh_;
};

// A map face: three indices into its channel's map vertices.
class TVFace {
public:
    DWORD t[3] = {0, 0, 0};
    void setTVerts(int a, int b, int c) {
        t[0] = DWORD(a);
        t[1] = DWORD(b);
        t[2] = DWORD(c);
    }
};
using UVVert = Point3;

// One map channel (0 vertex colour, 1 and up texture coordinates): its map vertices and one
// map face per mesh face.
class MeshMap {
public:
    bool flag = false; // supported
    std::vector<UVVert> tv;
    std::vector<TVFace> tf;
};

// A render normal: the normal of the faces of one smoothing-group set around a vertex.
class RNormal {
public:
    Point3 normal;
    DWORD smGroup = 0;
    const Point3& getNormal() const { return normal; }
    DWORD getSmGroup() const { return smGroup; }
};

// A render vertex: one normal (rn) when the faces around it share their smoothing groups (or
// there is a single group set), else one per set (ern).
class RVertex {
public:
    RNormal rn;
    std::vector<RNormal> ern;
    int normalCount() const { return ern.empty() ? 1 : int(ern.size()); }
};

// Channel masks of Mesh::DeepCopy.
constexpr DWORD TOPO_CHANNEL = 1u << 0;      // faces with smoothing groups and flags
constexpr DWORD GEOM_CHANNEL = 1u << 1;      // vertex positions
constexpr DWORD TEXMAP_CHANNEL = 1u << 2;    // map channels 1 and up
constexpr DWORD MTL_CHANNEL = 1u << 3;       // not held by the stand-in's mesh
constexpr DWORD VERTCOLOR_CHANNEL = 1u << 7; // map channel 0

class Mesh {
public:
    Mesh();
    Mesh(const Mesh& o) : verts(o.verts), faces(o.faces), maps(o.maps) {}
    Mesh& operator=(const Mesh& o) {
        verts = o.verts;
        faces = o.faces;
        maps = o.maps;
        rVerts.clear();
        boxValid_ = false;
        return *this;
    }
    virtual ~Mesh();
    // MESH_DISPLAY_INTERFACE_ID answers the mesh's retained-mode display interface.
    virtual BaseInterface* GetInterface(Interface_ID id);

    // Both answer TRUE; a negative count gives an empty list.
    BOOL setNumVerts(int n, BOOL keep = FALSE);
    BOOL setNumFaces(int n, BOOL keep = FALSE);
    int getNumVerts() const { return int(verts.size()); }
    int getNumFaces() const { return int(faces.size()); }
    void setVert(int i, const Point3& p) { verts[size_t(i)] = p; }
    void setVert(int i, float x, float y, float z) { verts[size_t(i)] = {x, y, z}; }
    Point3& getVert(int i) { return verts[size_t(i)]; }
    const Point3& getVert(int i) const { return verts[size_t(i)]; }
    void InvalidateTopologyCache();
    void InvalidateGeomCache();
    // The box of the vertices that faces use (faces naming a vertex beyond the list are
    // skipped), or of all vertices when there are no faces.
    void buildBoundingBox();
    Box3 getBoundingBox(Matrix3* tm = nullptr);

    // Faces naming a vertex beyond the list are skipped by every reader below.
    bool validFace(const Face& f) const {
        return f.v[0] < verts.size() && f.v[1] < verts.size() && f.v[2] < verts.size();
    }
    // The faces as triangles under the window's transform.
    void render(GraphicsWindow* gw);
    // The faces and their visible edges tested against region under the window's transform,
    // whatever its render limits (a selection is a pick); answers whether something was hit.
    BOOL select(GraphicsWindow* gw, Material* ma, HitRegion* hr, int abortOnHit = FALSE,
                int numMat = 1);
    // What the last select was given (host-side).
    struct SelectCall {
        Material* materials = nullptr;
        int numMaterials = 0;
        int abortOnHit = 0;
    };
    const SelectCall& lastSelect() const { return lastSelect_; }

    // Map channels: a channel is supported once set so; a new channel has no map vertices and
    // one zero map face per mesh face.
    int getNumMaps() const { return int(maps.size()); }
    void setNumMaps(int n, BOOL keep = FALSE);
    BOOL mapSupport(int mp) const {
        return mp >= 0 && mp < int(maps.size()) && maps[size_t(mp)].flag;
    }
    void setMapSupport(int mp, BOOL support = TRUE);
    int getNumMapVerts(int mp) const;
    void setNumMapVerts(int mp, int n, BOOL keep = FALSE);
    UVVert* mapVerts(int mp);
    TVFace* mapFaces(int mp);
    // Weights of p on face's triangle (p taken in its plane); (1/3, 1/3, 1/3) for a degenerate
    // or invalid face.
    Point3 BaryCoords(DWORD face, const Point3& p) const;
    // Copies the channels that the mask names from a mesh (see the channel masks above); render
    // normals are not copied.
    void DeepCopy(const Mesh* from, DWORD channels);
    // Render normals per vertex from the faces' normals and smoothing groups: faces whose groups
    // share a bit (transitively) at a vertex share one normal; a face without groups has its
    // own. Faces naming a vertex beyond the list are skipped.
    void buildRenderNormals();
    RVertex& getRVert(int i) { return rVerts[size_t(i)]; }
    const RVertex& getRVert(int i) const { return rVerts[size_t(i)]; }
    // The face normal (B - A) x (C - A), normalised.
    Point3 faceNormal(int face) const;

    std::vector<Point3> verts;
    std::vector<Face> faces;
    std::vector<MeshMap> maps;
    std::vector<RVertex> rVerts;

private:
    Box3 box_;
    bool boxValid_ = false;
    SelectCall lastSelect_;
    MeshDisplayInterface display_{this};
};
