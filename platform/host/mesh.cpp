/*
 * Sizes a triangle mesh's vertex and face lists, caches its bounding box and feeds its faces to a
 * GraphicsWindow for drawing and picking. The untransformed box is built lazily: resizing and the
 * two Invalidate methods clear boxValid_, and the next getBoundingBox recomputes it. Writes
 * through setVert or the public vectors leave the flag set, so the caller invalidates the box
 * after them. The display interface handed out by GetInterface rebuilds the box, then adds a
 * render item for the mesh.
 */
#include "platform/host/mesh.h"

#include "platform/host/object.h"
#include "platform/host/viewport.h"

Mesh::Mesh() = default;
Mesh::~Mesh() = default;

BOOL Mesh::setNumVerts(int n, BOOL keep) {
    if (!keep) {
        verts.clear();
    }
    verts.resize(n > 0 ? size_t(n) : 0);
    boxValid_ = false;
    return TRUE;
}

BOOL Mesh::setNumFaces(int n, BOOL keep) {
    if (!keep) {
        faces.clear();
    }
    faces.resize(n > 0 ? size_t(n) : 0);
    // Supported channels hold one map face per mesh face, so tf follows the new count.
    for (MeshMap& m : maps) {
        if (m.flag) {
            if (!keep) {
                m.tf.clear();
            }
            m.tf.resize(faces.size());
        }
    }
    boxValid_ = false;
    return TRUE;
}

void Mesh::InvalidateTopologyCache() {
    boxValid_ = false;
}
void Mesh::InvalidateGeomCache() {
    boxValid_ = false;
}

void Mesh::buildBoundingBox() {
    box_.Init();
    if (faces.empty()) {
        for (const Point3& p : verts) {
            box_ += p;
        }
    } else {
        for (const Face& f : faces) {
            if (f.v[0] < verts.size() && f.v[1] < verts.size() && f.v[2] < verts.size()) {
                box_ += verts[f.v[0]];
                box_ += verts[f.v[1]];
                box_ += verts[f.v[2]];
            }
        }
    }
    boxValid_ = true;
}

Box3 Mesh::getBoundingBox(Matrix3* tm) {
    if (!boxValid_) {
        buildBoundingBox();
    }
    // Only the untransformed box is cached; a box under tm is computed anew on each call.
    if (!tm) {
        return box_;
    }
    // Under a transform: the box of the transformed vertices, tighter than the box of corners.
    Box3 b;
    for (const Face& f : faces) {
        for (DWORD v : f.v) {
            if (f.v[0] < verts.size() && f.v[1] < verts.size() && f.v[2] < verts.size()) {
                b += verts[v] * *tm;
            }
        }
    }
    if (faces.empty()) {
        for (const Point3& p : verts) {
            b += p * *tm;
        }
    }
    return b;
}

void Mesh::render(GraphicsWindow* gw) {
    gw->startTriangles();
    for (const Face& f : faces) {
        if (validFace(f)) {
            Point3 p[3] = {verts[f.v[0]], verts[f.v[1]], verts[f.v[2]]};
            gw->triangle(p, nullptr);
        }
    }
    gw->endTriangles();
}

BOOL Mesh::select(GraphicsWindow* gw, Material* ma, HitRegion* hr, int abortOnHit, int numMat) {
    // Recorded before the null checks, so lastSelect() also reports a call that returns FALSE for
    // a missing window or region.
    lastSelect_ = SelectCall{ma, numMat, abortOnHit};
    if (!gw || !hr) {
        return FALSE;
    }
    gw->setHitRegion(hr);
    const Matrix3 tm = gw->transform();
    for (const Face& f : faces) {
        if (!validFace(f)) {
            continue;
        }
        // pickTriangle gets vertices already taken through the window's transform, while render
        // passes them untransformed.
        const Point3 w[3] = {verts[f.v[0]] * tm, verts[f.v[1]] * tm, verts[f.v[2]] * tm};
        const int edges[3] = {f.getEdgeVis(0), f.getEdgeVis(1), f.getEdgeVis(2)};
        gw->pickTriangle(w, edges);
        if (abortOnHit && gw->checkHitCode()) {
            return TRUE;
        }
    }
    return gw->checkHitCode();
}

BaseInterface* Mesh::GetInterface(Interface_ID id) {
    return id == MESH_DISPLAY_INTERFACE_ID ? &display_ : nullptr;
}

void GenerateMeshRenderItemsContext::GenerateDefaultContext(const DisplayContext& displayContext) {
    time_ = displayContext.displayTime;
    // Earlier removals are dropped here, so RemoveInvisibleMeshElementDescriptions has to come
    // after this call.
    removals_.clear();
}

void GenerateMeshRenderItemsContext::RemoveInvisibleMeshElementDescriptions(INode* renderNode) {
    removals_.push_back(renderNode);
}

bool MeshDisplayInterface::PrepareDisplay(const GenerateMeshRenderItemsContext& context) {
    // Rebuilds even when boxValid_ is set, which picks up vertices written without an
    // invalidation.
    mesh_->buildBoundingBox();
    return true;
}

bool MeshDisplayInterface::GetRenderItems(const GenerateMeshRenderItemsContext& context,
                                          NodeContext& node, RenderItemContainer& items) {
    items.AddRenderItem({mesh_, context.removals()});
    return true;
}
