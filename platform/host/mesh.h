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

class Mesh {
public:
    Mesh();
    Mesh(const Mesh& o) : verts(o.verts), faces(o.faces) {}
    Mesh& operator=(const Mesh& o) {
        verts = o.verts;
        faces = o.faces;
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

    std::vector<Point3> verts;
    std::vector<Face> faces;

private:
    Box3 box_;
    bool boxValid_ = false;
    SelectCall lastSelect_;
    MeshDisplayInterface display_{this};
};
