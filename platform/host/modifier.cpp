// Derived objects, the transform-gizmo modifier and the matrix controller.
#include "platform/host/modifier.h"

#include "platform/host/inode.h"

void KovaHost::MatrixControl::GetValue(TimeValue t, void* val, Interval& valid,
                                       GetSetMethod method) {
    Matrix3 m = value;
    // Keys take precedence over the constant value. Only the keyed path passes valid on to be
    // narrowed; a constant leaves it as it came.
    if (!keys.empty()) {
        m = KovaHost::interpolateTransform(keys, t, &valid);
    }
    Matrix3* out = static_cast<Matrix3*>(val);
    *out = method == CTRL_RELATIVE ? m * *out : m;
}

XFormModifier::XFormModifier() = default;

RefTargetHandle XFormModifier::GetReference(int i) {
    return i == 0 || i == 1 ? controls_[i] : nullptr;
}

void XFormModifier::SetReference(int i, RefTargetHandle rtarg) {
    if (i == 0 || i == 1) {
        controls_[i] = static_cast<Control*>(rtarg);
    }
}

// Only the interval matters here; the matrices gathered in scratch are dropped.
Interval XFormModifier::LocalValidity(TimeValue t) {
    Interval valid = FOREVER;
    Matrix3 scratch;
    for (Control* c : controls_) {
        if (c) {
            c->GetValue(t, &scratch, valid, CTRL_RELATIVE);
        }
    }
    return valid;
}

void XFormModifier::ModifyObject(TimeValue t, ModContext&, ObjectState* os, INode*) {
    if (!os || !os->obj || !os->obj->CanConvertToType(triObjectClassID)) {
        return;
    }
    auto* tri = static_cast<TriObject*>(os->obj->ConvertToType(t, triObjectClassID));
    Interval valid = FOREVER;
    Matrix3 centre, gizmo;
    if (controls_[1]) {
        controls_[1]->GetValue(t, &centre, valid, CTRL_RELATIVE);
    }
    if (controls_[0]) {
        controls_[0]->GetValue(t, &gizmo, valid, CTRL_RELATIVE);
    }
    // Points are row vectors, so the centre acts first: with a centre move of 10 in x and a gizmo
    // scale of 2, (1,0,0) becomes (11,0,0), then (22,0,0).
    const Matrix3 m = centre * gizmo;
    for (Point3& p : tri->mesh.verts) {
        p = p * m;
    }
    // The loop wrote verts directly, which leaves a cached bounding box marked valid.
    tri->mesh.InvalidateGeomCache();
    tri->validity &= valid;
}

IDerivedObject::IDerivedObject() = default;

IDerivedObject::~IDerivedObject() {
    // Only the evaluated result is owned; the base object and the modifiers are held as references
    // and are not deleted here.
    if (result_) {
        result_->DeleteThis();
    }
}

RefTargetHandle IDerivedObject::GetReference(int i) {
    if (i == 0) {
        return base_;
    }
    return i > 0 && i <= int(mods_.size()) ? mods_[size_t(i - 1)] : nullptr;
}

void IDerivedObject::SetReference(int i, RefTargetHandle rtarg) {
    if (i == 0) {
        base_ = static_cast<Object*>(rtarg);
    } else if (i > 0 && i <= int(mods_.size())) {
        mods_[size_t(i - 1)] = static_cast<Modifier*>(rtarg);
    }
}

RefResult IDerivedObject::NotifyRefChanged(const Interval&, RefTargetHandle, PartID&, RefMessage,
                                           BOOL) {
    return REF_SUCCEED;
}

void IDerivedObject::AddModifier(Modifier* mod, int index) {
    if (!mod) {
        return;
    }
    // An index out of range appends, which puts the modifier at the bottom of the stack.
    if (index < 0 || index > int(mods_.size())) {
        index = int(mods_.size());
    }
    // The empty slot gives ReplaceReference a place to fill. Without it, SetReference would
    // overwrite the modifier at that index, or ignore an index just past the end.
    mods_.insert(mods_.begin() + index, nullptr);
    ReplaceReference(1 + index, mod);
}

ObjectState IDerivedObject::Eval(TimeValue t) {
    if (!base_) {
        return ObjectState(this);
    }
    ObjectState base = base_->Eval(t);
    bool anyEnabled = false;
    for (Modifier* m : mods_) {
        anyEnabled = anyEnabled || (m && m->IsEnabled());
    }
    if (!anyEnabled || !base.obj || !base.obj->CanConvertToType(triObjectClassID)) {
        return base;
    }
    Object* converted = base.obj->ConvertToType(t, triObjectClassID);
    if (!converted) {
        return base;
    }
    if (!result_) {
        result_ = CreateNewTriObject();
    }
    auto* tri = static_cast<TriObject*>(converted);
    // Modifiers work on this copy, so the base object's mesh stays unchanged. result_ is reused,
    // so the next Eval that applies modifiers overwrites what an earlier one returned.
    result_->mesh = tri->mesh;
    result_->validity = base.obj->ObjectValidity(t);
    // Conversion may return the base object itself; only a separate temporary is deleted.
    if (converted != base.obj) {
        converted->DeleteThis();
    }
    ObjectState os(result_);
    ModContext mc;
    // Entry 0 is the top of the stack, so counting down applies the bottom modifier first.
    for (int i = int(mods_.size()) - 1; i >= 0; --i) {
        Modifier* m = mods_[size_t(i)];
        if (m && m->IsEnabled()) {
            result_->validity &= m->LocalValidity(t);
            m->ModifyObject(t, mc, &os, nullptr);
        }
    }
    return os;
}

Interval IDerivedObject::ObjectValidity(TimeValue t) {
    Interval valid = base_ ? base_->ObjectValidity(t) : FOREVER;
    for (Modifier* m : mods_) {
        if (m && m->IsEnabled()) {
            valid &= m->LocalValidity(t);
        }
    }
    return valid;
}

int IDerivedObject::CanConvertToType(Class_ID obtype) {
    return base_ ? base_->CanConvertToType(obtype) : 0;
}

Object* IDerivedObject::ConvertToType(TimeValue t, Class_ID obtype) {
    ObjectState os = Eval(t);
    // Without a base object Eval returns this derived object, and converting that would recurse
    // without end.
    if (!os.obj || os.obj == this) {
        return nullptr;
    }
    Object* r = os.obj->ConvertToType(t, obtype);
    // A triangle object asked for its own type answers itself, so result_ can come back here;
    // handing it out would let the caller delete an object still owned here.
    if (r != result_ || !result_) {
        return r;
    }
    // The caller owns what it gets: a copy of the evaluated result.
    TriObject* copy = CreateNewTriObject();
    copy->mesh = result_->mesh;
    copy->validity = result_->validity;
    return copy;
}

IDerivedObject* CreateDerivedObject(Object* obj) {
    auto* d = new IDerivedObject();
    if (obj) {
        d->ReferenceObject(obj);
    }
    return d;
}
