// Modifiers and derived objects: a node's object may be a derived object (super class 2)
// holding a base object (reference 0) and a modifier stack (references 1 and up, entry 0 the
// top of the stack). Evaluating it evaluates the base object and applies the enabled
// modifiers from the bottom of the stack up; the result is a triangle object the derived
// object owns. Transform controllers give modifiers their matrices.
#pragma once

#include "platform/host/control.h"
#include "platform/host/inode.h"
#include "platform/host/max_math.h"
#include "platform/host/triobj.h"

#include <vector>

constexpr SClass_ID GEN_DERIVOB_CLASS_ID = 0x02;
constexpr SClass_ID OSM_CLASS_ID = 0x810;
// Animatable flag of a disabled modifier.
constexpr DWORD A_MOD_DISABLED = 0x20;
// The transform-gizmo modifier.
constexpr Class_ID XFORM_MODIFIER_CLASS_ID(0x25215824, 0);

namespace KovaHost {
// A matrix controller, constant or keyed (entries blended linearly between keys).
class MatrixControl : public Control {
public:
    Class_ID ClassID() override { return Class_ID(0x2005, 0); }
    void GetClassName(MSTR& s) override { s = u"Matrix"; }
    void GetValue(TimeValue t, void* val, Interval& valid,
                  GetSetMethod method = CTRL_ABSOLUTE) override;
    Matrix3 value;
    std::vector<TransformKey> keys;
};
} // namespace KovaHost

struct ModContext {};

class Modifier : public BaseObject {
public:
    SClass_ID SuperClassID() override { return OSM_CLASS_ID; }
    virtual Interval LocalValidity(TimeValue t) { return FOREVER; }
    // Changes the object in os (a triangle object the derived object owns).
    virtual void ModifyObject(TimeValue t, ModContext& mc, ObjectState* os, INode* node) {}
    BOOL IsEnabled() const { return !TestAFlag(A_MOD_DISABLED); }
    void EnableMod() { ClearAFlag(A_MOD_DISABLED); }
    void DisableMod() { SetAFlag(A_MOD_DISABLED); }
};

// The transform-gizmo modifier: reference 0 the gizmo's controller, reference 1 the centre's.
// It moves the mesh's vertices by (centre matrix) * (gizmo matrix), a missing controller
// counting as the identity.
class XFormModifier : public Modifier {
public:
    XFormModifier();
    Class_ID ClassID() override { return XFORM_MODIFIER_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"XForm"; }
    int NumRefs() override { return 2; }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    Interval LocalValidity(TimeValue t) override;
    void ModifyObject(TimeValue t, ModContext& mc, ObjectState* os, INode* node) override;

private:
    Control* controls_[2] = {nullptr, nullptr};
};

class IDerivedObject : public Object {
public:
    IDerivedObject();
    ~IDerivedObject() override;
    SClass_ID SuperClassID() override { return GEN_DERIVOB_CLASS_ID; }
    Class_ID ClassID() override { return Class_ID(1, 0); }
    void GetClassName(MSTR& s) override { s = u"Derived Object"; }
    int NumRefs() override { return 1 + int(mods_.size()); }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;

    Object* GetObjRef() { return base_; }
    void ReferenceObject(Object* obj) { ReplaceReference(0, obj); }
    int NumModifiers() { return int(mods_.size()); }
    Modifier* GetModifier(int index) { return mods_[size_t(index)]; }
    // Puts mod at index (0: the top of the stack).
    void AddModifier(Modifier* mod, int index = 0);

    // The base object with the enabled modifiers applied from the bottom of the stack up; the
    // base object itself while no modifier is enabled or it cannot become a triangle object.
    ObjectState Eval(TimeValue t) override;
    Interval ObjectValidity(TimeValue t) override;
    int CanConvertToType(Class_ID obtype) override;
    Object* ConvertToType(TimeValue t, Class_ID obtype) override;
    Object* FindBaseObject() override { return base_ ? base_->FindBaseObject() : this; }
    int NumberOfRenderMeshes() override { return base_ ? base_->NumberOfRenderMeshes() : 0; }

private:
    Object* base_ = nullptr;
    std::vector<Modifier*> mods_;
    TriObject* result_ = nullptr; // owned
};

// A new derived object on the host heap.
IDerivedObject* CreateDerivedObject(Object* obj = nullptr);
