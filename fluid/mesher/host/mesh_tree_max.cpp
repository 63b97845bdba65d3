/*
 * Keeps a KD tree over a private copy of a node's triangles and rebuilds it lazily. Notifications
 * and reference messages only mark a tree stale; Update then evaluates the node, copies its mesh,
 * drops faces with bad vertex indices and builds the tree, which reads the copy through the
 * primitive slots. A hit shortens the ray, and getNormal finds the hit point from that shortened
 * ray, so it has to follow the intersection.
 */
#include "fluid/mesher/host/mesh_tree_max.h"

#include "fluid/render/ray_triangle.h"
#include "fluid/util/log_message.h"
#include "platform/host/interface.h"
#include "platform/host/notify.h"
#include "platform/host/triobj.h"

#include <atomic>
#include <cmath>
#include <mutex>

namespace {

std::atomic<int> g_registrations{0};

// A node's dependents can be other kinds of reference maker, so this test has to come before a
// cast to MeshTreeMax.
bool isTree(ReferenceMaker* m) {
    return m && m->ClassID() == MeshTreeMax::kClassID;
}

// Notification 68: every tree on the node is stale.
void markNodeTreesStale(void*, NotifyInfo* info) {
    auto* node = info ? static_cast<INode*>(info->callParam) : nullptr;
    if (!node) {
        return;
    }
    DependentIterator it(node);
    while (ReferenceMaker* m = it.Next()) {
        if (isTree(m)) {
            static_cast<MeshTreeMax*>(m)->markStale();
        }
    }
}

// The callback finds the trees through the node it is handed, so one registration with no object
// attached is enough for the process.
void registerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterNotification(markNodeTreesStale, nullptr, NOTIFY_SCENE_PRE_DELETED_NODE);
        g_registrations.fetch_add(1);
    });
}

KUtils::Vector toVector(const Point3& p) {
    return {p.x, p.y, p.z};
}

} // namespace

int MeshTreeMax::notificationRegistrations() {
    return g_registrations.load();
}

MeshTreeMax* MeshTreeMax::findOrCreate(INode* node, bool create, int32_t key) {
    if (!node) {
        return nullptr;
    }
    DependentIterator it(node);
    while (ReferenceMaker* m = it.Next()) {
        if (isTree(m) && static_cast<MeshTreeMax*>(m)->key == key) {
            return static_cast<MeshTreeMax*>(m);
        }
    }
    if (!create) {
        return nullptr;
    }
    // Running out of memory gives null, just as a missing tree does when create is off.
    auto* tree = new (std::nothrow) MeshTreeMax();
    if (!tree) {
        return nullptr;
    }
    registerOnce();
    // This makes the tree a dependent of the node, which is how later calls and the notification
    // find it.
    tree->ReplaceReference(0, node);
    tree->key = key;
    return tree;
}

MeshTreeMax::~MeshTreeMax() {
    clear();
    freeKDNodeBlocks();
    freeMBNodeBlocks();
}

void MeshTreeMax::SetReference(int i, RefTargetHandle rtarg) {
    if (i == 0) {
        node = static_cast<INode*>(rtarg);
    }
}

bool MeshTreeMax::Update(TimeValue t) {
    // A tree without faces never counts as current, so a node without triangles is evaluated again
    // on each call.
    if (!isStale() && mesh.getNumFaces() > 0 && validity.InRange(t)) {
        return false;
    }
    clear();
    mesh = Mesh();
    // copyNodeMesh sets the validity only once the node yields an object; an early return must not
    // leave the old interval in place.
    validity = NEVER;
    // The copy of the host's mesh allocates through the host's containers, which throw when
    // memory runs out: that ends the update as a failed build does.
    bool copied = true;
    try {
        copyNodeMesh(t);
    } catch (...) {
        mesh = Mesh();
        copied = false;
    }
    // Cleared after the copy, so a stale mark set while the node was being evaluated goes too. The
    // failure path below has to set it again.
    flags &= ~kStale;
    const int n = mesh.getNumFaces();
    if (!copied || !build(n, false, false, false)) {
        TRNUtils::logMessage("MeshTreeMax::Update out of memory\n");
        clear();
        mesh = Mesh();
        // Stale, so that a transient failure does not leave the cutter off until the node
        // changes.
        markStale();
        return false;
    }
    primitiveCount = n;
    // Without faces rVerts stays empty, and getNormal compares the sizes before it reads a render
    // normal.
    if (n > 0) {
        mesh.buildRenderNormals();
    }
    return true;
}

void MeshTreeMax::copyNodeMesh(TimeValue t) {
    if (!node) {
        return;
    }
    const ObjectState& os = node->EvalWorldState(t);
    Object* obj = os.obj;
    if (!obj) {
        return;
    }
    validity = obj->ObjectValidity(t);
    Object* tri =
        obj->CanConvertToType(triObjectClassID) ? obj->ConvertToType(t, triObjectClassID) : nullptr;
    if (!tri) {
        return;
    }
    // The conversion may return obj itself or a separate object, and only the separate one is
    // deleted here. A destructor does it so that a throwing DeepCopy does not leak it.
    struct Release {
        Object* tri;
        Object* obj;
        ~Release() {
            if (tri != obj) {
                tri->DeleteThis();
            }
        }
    } release{tri, obj};
    mesh.DeepCopy(&static_cast<TriObject*>(tri)->mesh, kCopyChannels);
    // Faces naming absent vertices would make every slot read past the vertex list.
    size_t kept = 0;
    // Packs the valid faces to the front in place; kept never passes the face being read. With
    // face 1 of four invalid, faces 2 and 3 move to 1 and 2.
    for (const Face& f : mesh.faces) {
        if (mesh.validFace(f)) {
            mesh.faces[kept++] = f;
        }
    }
    if (kept != mesh.faces.size()) {
        mesh.faces.resize(kept);
        // Map faces are matched to mesh faces by index, so once a face is dropped they would
        // belong to the wrong triangles.
        for (MeshMap& m : mesh.maps) {
            m.flag = false;
            m.tv.clear();
            m.tf.clear();
        }
    }
}

KUtils::Vector MeshTreeMax::vertex(DWORD i) const {
    return toVector(mesh.verts[i]);
}

void MeshTreeMax::getBox(int primitive, KUtils::Box& box) {
    box = KUtils::Box();
    const Face& f = mesh.faces[size_t(primitive)];
    for (int k = 0; k < 3; ++k) {
        const Point3& p = mesh.verts[f.v[k]];
        for (int a = 0; a < 3; ++a) {
            // fmin and fmax return the other operand when one is NaN, so a NaN coordinate does not
            // spread into the box.
            box.min[a] = std::fmin(box.min[a], p[a]);
            box.max[a] = std::fmax(box.max[a], p[a]);
        }
    }
}

// For the triangle (0,0,0), (1,0,0), (0,1,0) and the point (-1, 0.5, 0) the weights (1.5, -1, 0.5)
// clamp to (1, 0, 0.5) and are divided by 1.5. That gives the point (0, 1/3, 0) and the result 1 +
// 1/36.
float MeshTreeMax::distanceSquared(int primitive, const KUtils::Vector& point) {
    const Face& f = mesh.faces[size_t(primitive)];
    Point3 b = mesh.BaryCoords(DWORD(primitive), Point3(point.x, point.y, point.z));
    bool outside = false;
    for (int k = 0; k < 3; ++k) {
        // Negated so that a NaN weight counts as outside and reaches the clamp.
        outside = outside || !(b[k] >= 0.0f && b[k] <= 1.0f);
    }
    if (outside) {
        for (int k = 0; k < 3; ++k) {
            b[k] = b[k] >= 0.0f ? (b[k] <= 1.0f ? b[k] : 1.0f) : 0.0f; // NaN becomes 0
        }
        const float sum = b.x + b.y + b.z;
        // The sum is 0 when all three weights were clamped to 0; dividing then would bring NaN
        // back.
        if (sum != 0.0f) {
            b = b / sum;
        }
    }
    const Point3 q = mesh.verts[f.v[0]] * b.x + mesh.verts[f.v[1]] * b.y + mesh.verts[f.v[2]] * b.z;
    const Point3 d = q - Point3(point.x, point.y, point.z);
    return DotProd(d, d);
}

// Answers 0 for a miss and 1 or 2 by the side hit. The order bits come from the vertex indices,
// which faces sharing an edge have in common.
int MeshTreeMax::intersectPrimitive(int primitive, Ray& ray, uint32_t) {
    const Face& f = mesh.faces[size_t(primitive)];
    const int ia = int(f.v[0]), ib = int(f.v[1]), ic = int(f.v[2]);
    return TrnRender::rayTriangleSideTest(vertex(f.v[0]), vertex(f.v[1]), vertex(f.v[2]),
                                          TrnRender::triangleOrderBits(ia, ib, ic), ray);
}

KUtils::Vector MeshTreeMax::getNormal(int primitive, const Ray& ray) {
    if (mesh.getNumFaces() == 0 || primitive < 0 || primitive >= mesh.getNumFaces() ||
        mesh.rVerts.size() != mesh.verts.size()) {
        return {1.0f, 0.0f, 0.0f};
    }
    const Point3 hit(ray.origin[0] + ray.dir[0] * ray.tmax, ray.origin[1] + ray.dir[1] * ray.tmax,
                     ray.origin[2] + ray.dir[2] * ray.tmax);
    const Face& f = mesh.faces[size_t(primitive)];
    const Point3 b = mesh.BaryCoords(DWORD(primitive), hit);
    Point3 sum(0, 0, 0);
    for (int k = 0; k < 3; ++k) {
        const RVertex& rv = mesh.getRVert(int(f.v[k]));
        Point3 n(0, 0, 0);
        // A corner with a single normal may keep it in rn instead of ern. With several, only those
        // sharing a group bit with the face are added, so a hard edge keeps the two sides apart.
        if (rv.normalCount() == 1) {
            n = rv.ern.empty() ? rv.rn.getNormal() : rv.ern[0].getNormal();
        } else {
            for (const RNormal& r : rv.ern) {
                if (r.getSmGroup() & f.smGroup) {
                    n += r.getNormal();
                }
            }
        }
        sum += n * b[k];
    }
    return toVector(sum);
}

// points needs room for three vectors; it is left untouched when the answer is false.
bool MeshTreeMax::getTriangle(int primitive, KUtils::Vector* points) {
    if (primitive < 0 || primitive >= mesh.getNumFaces()) {
        return false;
    }
    const Face& f = mesh.faces[size_t(primitive)];
    for (int k = 0; k < 3; ++k) {
        points[k] = vertex(f.v[k]);
    }
    return true;
}

RefResult MeshTreeMax::NotifyRefChanged(const Interval&, RefTargetHandle hTarget, PartID&,
                                        RefMessage message, BOOL) {
    if (message == REFMSG_TEST_DEPENDENCY) {
        return RefResult(5);
    }
    if (message == REFMSG_CHANGE && hTarget == node) {
        markStale();
    } else if (message == REFMSG_HOLDERS_CHANGED) {
        // Counts the dependents of the tree, which are its users, not those of the node.
        int holders = 0;
        DependentIterator it(this);
        while (it.Next()) {
            ++holders;
        }
        if (holders <= 1) {
            markStale();
        }
    }
    return REF_SUCCEED;
}

BOOL TriMeshValidator::Validate(PB2Value& v) {
    if (!v.n) {
        return TRUE;
    }
    if (!PBValidator::Validate(v)) {
        return FALSE;
    }
    Interface* ip = GetCOREInterface();
    // Without a host interface the node is judged at time 0.
    const TimeValue t = ip ? ip->GetTime() : 0;
    Object* obj = v.n->EvalWorldState(t).obj;
    if (!obj) {
        return FALSE;
    }
    const SClass_ID sc = obj->SuperClassID();
    return (sc == GEOMOBJECT_CLASS_ID || sc == SHAPE_CLASS_ID_FOR_PICKS) &&
           obj->CanConvertToType(triObjectClassID);
}
