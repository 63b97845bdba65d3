/*
 * Registers a non-public light class with the host and serves the light object behind it. The host
 * creates the object through the class descriptor, then asks it for a light state or a light
 * descriptor. Object and descriptor point at each other, and whichever is destroyed first clears
 * the other's pointer, so neither is left dangling.
 */
#include "fluid/render/fire_light_object.h"

#include "fluid/render/render_hooks.h"
#include "platform/os/module_handle.h"

#include <new>

namespace TrnRender {

namespace {

HINSTANCE moduleHandle() {
    static const HINSTANCE handle = static_cast<HINSTANCE>(
        KovaOS::moduleHandleOf(reinterpret_cast<const void*>(&moduleHandle)));
    return handle;
}

class FireLightObjectDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override {
        // A failed allocation yields null instead of throwing into the host. The cast comes before
        // the conversion to void*, which would otherwise lose any base-class offset.
        return static_cast<Animatable*>(new (std::nothrow) FireLightObjectKovaMax);
    }
    const MCHAR* ClassName() override { return u"KovaVolumeGrid Light"; }
    SClass_ID SuperClassID() override { return LIGHT_CLASS_ID; }
    Class_ID ClassID() override { return kFireLightObjectClassId; }
    const MCHAR* Category() override { return u"Kova"; }
    const MCHAR* InternalName() override { return u"KovaVolumeGridLight"; }
    HINSTANCE HInstance() override { return moduleHandle(); }
};

FireLightObjectDesc fireLightDesc;

} // namespace

FireLightDescriptor::~FireLightDescriptor() {
    if (owner) {
        owner->forgetDescriptor();
    }
}

ClassDesc2* fireLightObjectClassDesc() {
    return &fireLightDesc;
}

FireLightObjectKovaMax::~FireLightObjectKovaMax() {
    // The host deletes the descriptor it was given; it only forgets its maker.
    if (descriptor_) {
        descriptor_->owner = nullptr;
    }
}

int FireLightObjectKovaMax::EvalLightState(TimeValue, Interval& valid, LightState* ls) {
    valid = FOREVER;
    if (ls) {
        *ls = LightState{};
        ls->type = OMNI_LGT;
        ls->color = Color(1, 1, 1);
        ls->intens = 1.0f;
        ls->hotsize = ls->fallsize = 0.0f;
        ls->width = ls->length = 0.0f;
        ls->shadow = TRUE;
        ls->on = TRUE;
    }
    return 1;
}

ObjLightDesc* FireLightObjectKovaMax::CreateLightDesc(INode* node) {
    if (!descriptor_) {
        // A null answer is not remembered, so the next call asks again; once a descriptor exists,
        // node is ignored.
        descriptor_ = static_cast<FireLightDescriptor*>(bridgeNewFireLightsDesc(node, shader));
        if (descriptor_) {
            descriptor_->owner = this;
        }
    }
    return descriptor_ ? descriptor_->hostDescriptor() : nullptr;
}

RefTargetHandle FireLightObjectKovaMax::Clone(RemapDir& remap) {
    auto* copy = new FireLightObjectKovaMax;
    // The copy shares the shader pointer but starts without a descriptor, since a descriptor can
    // name only one owner.
    copy->shader = shader;
    BaseClone(this, copy, remap);
    return copy;
}

} // namespace TrnRender
