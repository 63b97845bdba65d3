// The hidden light node's object of a burning grid, "KovaVolumeGrid Light": it hands the host
// the grid's fire lights as a light descriptor (made through render hook entry 0) and answers a
// plain white omni light state for the host's light lists.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/render_objects.h"

class IVolumeShader3dsMax;

namespace TrnRender {

class FireLightsKova;
class FireLightObjectKovaMax;

constexpr Class_ID kFireLightObjectClassId(0x42e83fda, 0x94136ad4);

// What the light object knows of the descriptor hook entry 0 made for it: the renderer-side
// lights, the host descriptor and the light's affect-diffuse switch. Entry 0 answers one of
// these (as void*); the host deletes it through its host descriptor.
class FireLightDescriptor {
public:
    virtual ~FireLightDescriptor();
    virtual FireLightsKova& fireLights() = 0;
    virtual ObjLightDesc* hostDescriptor() = 0;
    virtual bool affectsDiffuse() = 0;

    // The light object that made it (cleared when either goes first).
    FireLightObjectKovaMax* owner = nullptr;
};

class FireLightObjectKovaMax : public LightObject {
public:
    FireLightObjectKovaMax() = default;
    ~FireLightObjectKovaMax() override;
    void GetClassName(MSTR& s) override { s = u"KovaVolumeGrid Light"; }
    // The object's name in the host's lists.
    const MCHAR* objectName() const { return u"Light"; }
    Class_ID ClassID() override { return kFireLightObjectClassId; }
    ObjectState Eval(TimeValue) override { return ObjectState(this); }
    // A white omni light of intensity 1 with shadows, valid for ever; answers 1.
    int EvalLightState(TimeValue t, Interval& valid, LightState* ls) override;
    // The descriptor of this light object, made on the first ask through hook entry 0 and
    // answered again while it lives (a preview and the render may both ask); null when the
    // entry gives none.
    ObjLightDesc* CreateLightDesc(INode* node) override;
    RefTargetHandle Clone(RemapDir& remap) override;

    // The descriptor made so far, or null.
    FireLightDescriptor* descriptor() const { return descriptor_; }
    void forgetDescriptor() { descriptor_ = nullptr; }

    // The grid node's host volume shader whose lights the object carries (not owned).
    IVolumeShader3dsMax* shader = nullptr;

private:
    FireLightDescriptor* descriptor_ = nullptr;
};

ClassDesc2* fireLightObjectClassDesc();

} // namespace TrnRender
