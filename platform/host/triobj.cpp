// Triangle objects, conversions of the mesh-holding objects, the dependent walk.
#include "platform/host/triobj.h"

TriObject* CreateNewTriObject() {
    return new TriObject();
}

int SimpleObject2::CanConvertToType(Class_ID obtype) {
    return obtype == triObjectClassID;
}

Object* SimpleObject2::ConvertToType(TimeValue t, Class_ID obtype) {
    if (obtype != triObjectClassID) {
        return nullptr;
    }
    UpdateMesh(t);
    TriObject* tri = CreateNewTriObject();
    tri->mesh = mesh;
    tri->validity = ObjectValidity(t);
    return tri;
}

DependentIterator::DependentIterator(ReferenceTarget* target) {
    if (target) {
        list_ = target->Dependents();
    }
}

ReferenceMaker* DependentIterator::Next() {
    return next_ < list_.size() ? list_[next_++] : nullptr;
}
