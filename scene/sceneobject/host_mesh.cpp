// The host mesh of a KovaScene object: the triangles of every visible mesh of the preview, each
// placed by its transform, and the local box, widened by hair too.
//
// One walk collects the pieces (a mesh geometry and its transform) that the mesh will hold,
// so the sizes the mesh gets and what the fill writes always agree. A unit (a node, or one
// record of an object instancer) that would take the mesh past the cap is left out whole.
#include "scene/preview/preview_geometry.h"
#include "scene/sceneobject/host_mesh_cap.h"
#include "scene/sceneobject/kova_scene_object.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace KovaScene {

using namespace KUtils::Kvscene::Preview;
using KUtils::DVector;
using KUtils::PtrArray;
using KUtils::TraceTransform;
using KUtils::Vector;

HostMeshCap& hostMeshCap() {
    static HostMeshCap cap;
    return cap;
}

namespace {

bool hasBit(int dataType, int bit) {
    return (dataType & bit) != 0;
}

// The mesh part of a geometry with the mesh or plane bit; null for any other.
KvsceneObjectDataMesh* meshGeometry(KvsceneObjectDataBase* g) {
    if (!g || !hasBit(g->getDataType(), ObjectDataTypeMesh | ObjectDataTypeInfinitePlane)) {
        return nullptr;
    }
    return dynamic_cast<KvsceneObjectDataMesh*>(g);
}

KvsceneObjectDataBase* geometryOf(KvsceneNodeBase* node) {
    auto* n = node ? dynamic_cast<KvsceneObjectNode*>(node) : nullptr;
    return n ? n->geometryObject : nullptr;
}

struct Piece {
    PtrArray<Vector> points;
    PtrArray<int> faces;
    TraceTransform tm;
    int64_t triangles = 0; // the triples whose indices lie inside the points
};

bool validTriple(const PtrArray<int>& faces, int at, int points) {
    for (int k = 0; k < 3; ++k) {
        const int index = faces[at + k];
        if (index < 0 || index >= points) {
            return false;
        }
    }
    return true;
}

class PieceWalk {
public:
    PieceWalk(double frame, bool hair, bool flip, const Matrix3& axisFlip, Box3& box)
        : frame_(frame), hair_(hair), flip_(flip), axisFlip_(axisFlip), box_(box) {}

    // One unit: its pieces are kept only when they fit under the cap.
    void addUnit(KvsceneNodeBase* node, const TraceTransform& tm) {
        // One scratch list for every unit: most units are one piece.
        std::vector<Piece>& unit = unit_;
        unit.clear();
        addPreviewNode(node, tm, unit);
        int64_t vertices = 0;
        int64_t triangles = 0;
        countPreviewNode(unit, vertices, triangles);
        const HostMeshCap& cap = hostMeshCap();
        if (vertices_ + vertices > cap.vertices || triangles_ + triangles > cap.faces) {
            return;
        }
        vertices_ += vertices;
        triangles_ += triangles;
        for (Piece& p : unit) {
            pieces_.push_back(std::move(p));
        }
    }

    Point3 place(const TraceTransform& tm, const Vector& p) const {
        const KUtils::Matrix& c = tm.m;
        const Vector offset(float(tm.offset.x), float(tm.offset.y), float(tm.offset.z));
        Point3 q(c.m[0].x * p.x + c.m[1].x * p.y + c.m[2].x * p.z + offset.x,
                 c.m[0].y * p.x + c.m[1].y * p.y + c.m[2].y * p.z + offset.y,
                 c.m[0].z * p.x + c.m[1].z * p.y + c.m[2].z * p.z + offset.z);
        return flip_ ? q * axisFlip_ : q;
    }

    void fill(Mesh& mesh) const {
        mesh.setNumVerts(int(vertices_));
        mesh.setNumFaces(int(triangles_));
        int vi = 0;
        int fi = 0;
        for (const Piece& piece : pieces_) {
            const int n = piece.points.count();
            // The box's corners kept in registers over the piece: the same per-axis minima and
            // maxima as adding each vertex, without a call per vertex.
            Point3 low = box_.pmin;
            Point3 high = box_.pmax;
            for (int i = 0; i < n; ++i) {
                const Point3 q = place(piece.tm, piece.points[i]);
                mesh.setVert(vi + i, q);
                low = Point3(std::min(low.x, q.x), std::min(low.y, q.y), std::min(low.z, q.z));
                high = Point3(std::max(high.x, q.x), std::max(high.y, q.y), std::max(high.z, q.z));
            }
            box_.pmin = low;
            box_.pmax = high;
            const bool allValid = piece.triangles * 3 == piece.faces.count();
            for (int at = 0; at + 2 < piece.faces.count(); at += 3) {
                if (!allValid && !validTriple(piece.faces, at, n)) {
                    continue;
                }
                mesh.faces[size_t(fi)].setVerts(vi + piece.faces[at], vi + piece.faces[at + 1],
                                                vi + piece.faces[at + 2]);
                mesh.faces[size_t(fi)].setEdgeVisFlags(1, 1, 1);
                ++fi;
            }
            vi += n;
        }
    }

private:
    // Adds the vertex and triangle counts of a node's pieces.
    static void countPreviewNode(const std::vector<Piece>& unit, int64_t& vertices,
                                 int64_t& triangles) {
        for (const Piece& p : unit) {
            vertices += p.points.count();
            triangles += p.triangles;
        }
    }

    void addPreviewMesh(KvsceneObjectDataMesh* g, const TraceTransform& tm,
                        std::vector<Piece>& unit) {
        Piece piece;
        piece.points = g->getPoints(frame_);
        piece.faces = g->getFaces(frame_);
        piece.tm = tm;
        for (int at = 0; at + 2 < piece.faces.count(); at += 3) {
            if (validTriple(piece.faces, at, piece.points.count())) {
                ++piece.triangles;
            }
        }
        unit.push_back(std::move(piece));
    }

    void addPreviewNode(KvsceneNodeBase* node, const TraceTransform& tm, std::vector<Piece>& unit) {
        KvsceneObjectDataBase* g = geometryOf(node);
        if (!g) {
            return;
        }
        const int type = g->getDataType();
        if (KvsceneObjectDataMesh* mesh = meshGeometry(g)) {
            addPreviewMesh(mesh, tm, unit);
        } else if (hasBit(type, ObjectDataTypeHair)) {
            auto* hair = dynamic_cast<KvsceneObjectDataMesh*>(g);
            if (hair_ && hair) {
                const PtrArray<Vector> points = hair->getStrandPoints(frame_);
                for (int i = 0; i < points.count(); ++i) {
                    box_ += place(tm, points[i]);
                }
            }
        } else if (hasBit(type, ObjectDataTypeInstancer2)) {
            auto* instancer = dynamic_cast<KvsceneInstancer*>(g);
            if (!instancer) {
                return;
            }
            // Only records whose geometry is a mesh or a plane: an instancer inside an
            // instancer's geometry contributes nothing.
            InstanceList records;
            instancer->getInstances(records, frame_);
            // Each record is capped on its own, so that a huge instancer still shows the
            // copies that fit.
            int64_t vertices = vertices_;
            int64_t triangles = triangles_;
            countPreviewNode(unit, vertices, triangles);
            const HostMeshCap& cap = hostMeshCap();
            for (int i = 0; i < records.count(); ++i) {
                const InstanceRecord& r = records[i];
                if (KvsceneObjectDataMesh* mesh = meshGeometry(geometryOf(r.object))) {
                    addPreviewMesh(mesh,
                                   composeTransforms(composeTransforms(tm, r.transform),
                                                     getWorldTransform(r.object, frame_)),
                                   unit);
                    const Piece& added = unit.back();
                    if (vertices + added.points.count() > cap.vertices ||
                        triangles + added.triangles > cap.faces) {
                        unit.pop_back();
                        continue;
                    }
                    vertices += added.points.count();
                    triangles += added.triangles;
                }
            }
        }
    }

    double frame_;
    bool hair_;
    bool flip_;
    const Matrix3& axisFlip_;
    Box3& box_;
    std::vector<Piece> pieces_;
    std::vector<Piece> unit_;
    int64_t vertices_ = 0;
    int64_t triangles_ = 0;
};

} // namespace

void KovaSceneGeomObject::BuildMesh(TimeValue t) {
    ivalid = FOREVER;
    if (!meshDirty_) {
        return;
    }
    KvsceneDesc* desc = getPreview(t);
    if (!desc) {
        return;
    }
    const double frame = getAnimFrame(t);
    mesh.setNumVerts(0);
    mesh.setNumFaces(0);
    localBox_.Init();
    const bool hair = pblock2 && pblock2->GetInt(pb_drawHair, 0) != 0;
    PieceWalk walk(frame, hair, isAxisFlipped(desc), axisFlipMatrix(), localBox_);
    desc->objectMap.forEach([&](const char*, KvsceneObjectBase* object) {
        if (!object || !isVisible(object, frame)) {
            return;
        }
        const TraceTransform tm = getWorldTransform(object, frame);
        if (object->getObjectType() == ObjectTypeNode) {
            walk.addUnit(object, tm);
        } else if (object->getObjectType() == ObjectTypeInstancer) {
            auto* instancer = dynamic_cast<KvsceneInstancer*>(object);
            if (!instancer) {
                return;
            }
            InstanceList records;
            instancer->getInstances(records, frame);
            for (int i = 0; i < records.count(); ++i) {
                const InstanceRecord& r = records[i];
                walk.addUnit(r.object, composeTransforms(composeTransforms(tm, r.transform),
                                                         getWorldTransform(r.object, frame)));
            }
        }
    });
    walk.fill(mesh);
    mesh.InvalidateTopologyCache();
    meshDirty_ = false;
}

} // namespace KovaScene
