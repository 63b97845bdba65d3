// Materials: a named material with an ordered list of sub-materials (a multi-material when the
// list is not empty).
#pragma once

#include "platform/host/ref.h"

class MtlBase : public ReferenceTarget {
public:
    virtual MSTR GetName() { return name_; }
    virtual void SetName(const MSTR& name) { name_ = name; }

private:
    MSTR name_;
};

class Mtl : public MtlBase {
public:
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    virtual int NumSubMtls() { return 0; }
    virtual Mtl* GetSubMtl(int i) { return nullptr; }
    virtual void SetSubMtl(int i, Mtl* m) {}
};

namespace KovaHost {

// The host's own material class; its sub-materials are references.
constexpr Class_ID HOST_MATERIAL_CLASS_ID(0x4B564800, 0x00000001);

class HostMaterial : public Mtl {
public:
    HostMaterial();
    ~HostMaterial() override;
    Class_ID ClassID() override { return HOST_MATERIAL_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"HostMaterial"; }
    int NumSubMtls() override { return int(subs_.size()); }
    Mtl* GetSubMtl(int i) override;
    // Slot i of the list, which grows to hold it.
    void SetSubMtl(int i, Mtl* m) override;
    int NumRefs() override { return int(subs_.size()); }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle rtarg) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    // Name, render-material switch and the number of sub-material slots.
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;

    // Whether the render side has a default render material for it (scene files may say no).
    bool renderMaterial = true;

private:
    std::vector<Mtl*> subs_;
};

} // namespace KovaHost
