// Triangle objects, conversions of the mesh-holding objects, the dependent walk.
#include "platform/host/triobj.h"

TriObject* CreateNewTriObject() {
    return new TriObject();
}

ObjectRenderMesh::ObjectRenderMesh(Object* object, INode* node, TimeValue t, View& view)
    : object_(object) {
    // The object's own mesh comes first. needDelete_ tells the destructor whether that mesh has to
    // be freed.
    mesh_ = object->GetRenderMesh(t, node, view, needDelete_);
    if (mesh_ || !object->CanConvertToType(triObjectClassID)) {
        return;
    }
    converted_ = object->ConvertToType(t, triObjectClassID);
    // The mesh stays part of the converted object, so converted_ must live as long as this holder
    // does.
    if (auto* tri = dynamic_cast<TriObject*>(converted_)) {
        mesh_ = &tri->GetMesh();
    }
}

ObjectRenderMesh::~ObjectRenderMesh() {
    if (needDelete_) {
        delete mesh_;
    }
    // A TriObject converts to itself, and deleting converted_ then would destroy the caller's
    // object.
    if (converted_ && converted_ != object_) {
        converted_->DeleteThis();
    }
}

bool meshRenderItems(Mesh& mesh, const DisplayContext& context, NodeContext& node,
                     RenderItemContainer& items) {
    auto* display =
        static_cast<MeshDisplayInterface*>(mesh.GetInterface(MESH_DISPLAY_INTERFACE_ID));
    GenerateMeshRenderItemsContext generate;
    generate.GenerateDefaultContext(context);
    // GetRenderItems runs only after PrepareDisplay has succeeded; a failure of either returns
    // false.
    return display->PrepareDisplay(generate) && display->GetRenderItems(generate, node, items);
}

bool TriObject::UpdatePerNodeItems(const DisplayContext& context, NodeContext& node,
                                   RenderItemContainer& items) {
    return meshRenderItems(mesh, context, node, items);
}

int SimpleObject2::CanConvertToType(Class_ID obtype) {
    return obtype == triObjectClassID;
}

Object* SimpleObject2::ConvertToType(TimeValue t, Class_ID obtype) {
    if (obtype != triObjectClassID) {
        return nullptr;
    }
    // This must precede the assignment below, which would otherwise hand over the mesh of an
    // earlier time.
    UpdateMesh(t);
    TriObject* tri = CreateNewTriObject();
    tri->mesh = mesh;
    tri->validity = ObjectValidity(t);
    return tri;
}

DependentIterator::DependentIterator(ReferenceTarget* target) {
    // A null target leaves the list empty, so the first Next already returns null.
    if (target) {
        list_ = target->Dependents();
    }
}

ReferenceMaker* DependentIterator::Next() {
    return next_ < list_.size() ? list_[next_++] : nullptr;
}
