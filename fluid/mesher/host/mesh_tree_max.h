// MeshTreeMax: a KD tree over the triangles of one scene node's mesh, as the gizmo cutter and
// the grid object query it. A host reference target that references the node; several users
// keep separate trees on one node, told apart by a key. Notifications and messages of the node
// mark a tree stale; Update rebuilds it on its next use.
//
// Update and findOrCreate run on the host's main thread; the tree's queries may run from many
// threads once Update returned.
#pragma once

#include "fluid/util/trn_kdtree.h"
#include "platform/host/inode.h"
#include "platform/host/mesh.h"
#include "platform/host/paramblock.h"

#include <cstdint>

class MeshTreeMax : public TRNUtils::TrnKDTree, public ReferenceTarget {
public:
    static constexpr Class_ID kClassID{0x18071679, 0x145247eb};
    static constexpr int32_t kHookFlag = 1;
    static constexpr int32_t kStale = 2;
    // Channels of the node's mesh the tree copies: topology, geometry, maps, vertex colours.
    static constexpr DWORD kCopyChannels = 0x87;

    // The node's tree of this key among its dependents; a new one (referencing node) when
    // there is none and create is set; null for a null node.
    static MeshTreeMax* findOrCreate(INode* node, bool create, int32_t key);

    // Rebuilds the copy of the node's mesh at t and the tree over its faces. False when the
    // tree was current for t (not stale, with faces, t inside the validity) or the build
    // failed; a failed build leaves the tree empty and stale, so the next call tries again.
    bool Update(TimeValue t);

    // The tree's primitive slots; primitive i is face i of mesh.
    void getBox(int primitive, KUtils::Box& box) override;
    // The squared distance to the point at the clamped, renormalised barycentric weights of p
    // on the face: not the true closest point, which the tree's nearest queries accept.
    float distanceSquared(int primitive, const KUtils::Vector& point) override;
    void getTransform(int, KUtils::Transform&) override {}
    // The shared ray/triangle side test with the face's order bits.
    int intersectPrimitive(int primitive, Ray& ray, uint32_t extra) override;
    // At origin + dir * tmax: the render normals of the corners by smoothing group, weighted
    // by the barycentric weights (not normalised); (1, 0, 0) for a mesh without faces.
    KUtils::Vector getNormal(int primitive, const Ray& ray) override;
    bool onProgress(int32_t) override { return false; }
    bool getTriangle(int primitive, KUtils::Vector* points) override;

    // Reference target.
    Class_ID ClassID() override { return kClassID; }
    SClass_ID SuperClassID() override { return REF_TARGET_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"MeshTreeMax"; }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? node : nullptr; }
    void SetReference(int i, RefTargetHandle rtarg) override;
    // 0x20 answers 5; a change of the node, or a change of the holders leaving at most one,
    // marks the tree stale; every message answers REF_SUCCEED otherwise.
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;
    // The two hooks around a dependency test: set and clear bit 0 of flags.
    int BeginDependencyTest() {
        flags |= kHookFlag;
        return 1;
    }
    int EndDependencyTest() {
        flags &= ~kHookFlag;
        return 1;
    }
    bool isStale() const { return (flags & kStale) != 0; }
    void markStale() {
        flags |= kStale;
        primitiveCount = -1;
    }

    int32_t flags = kStale;
    int32_t key = 0;
    Interval validity; // empty
    Mesh mesh;
    INode* node = nullptr;
    int32_t primitiveCount = -1;

    // Times the process registered the stale-marking notification (once at most).
    static int notificationRegistrations();

    ~MeshTreeMax() override;

private:
    MeshTreeMax() = default;
    // mesh and validity from the node's object at t (left empty when it has no triangles).
    void copyNodeMesh(TimeValue t);
    KUtils::Vector vertex(DWORD i) const;
};

// The gizmo pick's validator: an empty pick, or a node whose object at the host's current time
// is geometric (super class 16) or a shape (64) and can become a triangle object.
class TriMeshValidator : public PBValidator {
public:
    BOOL Validate(PB2Value& v) override;
};

// Super class of shapes, which the validator accepts besides geometric objects.
constexpr SClass_ID SHAPE_CLASS_ID_FOR_PICKS = 0x40;
