// Triangle objects (the conversion target of geometric objects), the walk over a target's
// dependents, and the reference messages and notification of scene changes that caches of
// a node's geometry listen to.
#pragma once

#include "platform/host/scene_services.h"

#include "platform/host/object.h"

#include <vector>

constexpr Class_ID triObjectClassID(0x0009, 0);

// Sent to a target's dependents; the stand-in gives them no meaning of its own beyond these
// rules: 0x20 asks whether a maker may be a dependent (answers are the maker's), 0x103 says
// the set of makers holding the target changed.
constexpr RefMessage REFMSG_TEST_DEPENDENCY = 0x20;
constexpr RefMessage REFMSG_HOLDERS_CHANGED = 0x103;

// NOTIFY_SCENE_PRE_DELETED_NODE (68), with the node as call parameter, is scene_services.h's.

// A geometric object that is its triangle mesh.
class TriObject : public GeomObject {
public:
    Class_ID ClassID() override { return triObjectClassID; }
    void GetClassName(MSTR& s) override { s = u"Editable Mesh"; }
    Interval ObjectValidity(TimeValue t) override { return validity; }
    int CanConvertToType(Class_ID obtype) override { return obtype == triObjectClassID; }
    // Itself for a triangle object.
    Object* ConvertToType(TimeValue t, Class_ID obtype) override {
        return obtype == triObjectClassID ? this : nullptr;
    }
    Mesh& GetMesh() { return mesh; }
    Mesh* GetRenderMesh(TimeValue t, INode* inode, View& view, BOOL& needDelete) override {
        needDelete = FALSE;
        return &mesh;
    }
    void GetDeformBBox(TimeValue t, Box3& box, Matrix3* tm = nullptr,
                       BOOL useSel = FALSE) override {
        box = mesh.getBoundingBox(tm);
    }
    // The mesh as render items: what the viewport draws of a node whose modifier stack ends in
    // a triangle object.
    bool UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                            RenderItemContainer& items) override;

    Mesh mesh;
    Interval validity = FOREVER;
};

// The render items of mesh for a node, as the host's default display makes them.
bool meshRenderItems(Mesh& mesh, const DisplayContext& context, NodeContext& node,
                     RenderItemContainer& items);

// A new triangle object on the host heap.
TriObject* CreateNewTriObject();

// An object's render mesh at t, else the mesh of its conversion to a triangle object (null when
// it has neither); what the object or the conversion made for the call is freed with it.
class ObjectRenderMesh {
public:
    ObjectRenderMesh(Object* object, INode* node, TimeValue t, View& view);
    ~ObjectRenderMesh();
    ObjectRenderMesh(const ObjectRenderMesh&) = delete;
    ObjectRenderMesh& operator=(const ObjectRenderMesh&) = delete;
    Mesh* mesh() const { return mesh_; }

private:
    Object* object_;
    Object* converted_ = nullptr;
    Mesh* mesh_ = nullptr;
    BOOL needDelete_ = FALSE;
};

// The dependents of a target in the order they became dependents, taken when it is made.
class DependentIterator {
public:
    explicit DependentIterator(ReferenceTarget* target);
    // The next dependent, null at the end.
    ReferenceMaker* Next();
    void Reset() { next_ = 0; }

private:
    std::vector<ReferenceMaker*> list_;
    size_t next_ = 0;
};
