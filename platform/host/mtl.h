// Materials and maps: MtlBase (name, validity, the sub-map slots of ISubMap), Mtl (a material
// with an ordered list of sub-materials, a multi-material when the list is not empty, and its
// shading side) and, in texmap.h, Texmap.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/ref.h"

class Texmap;
class ShadeContext;

// Map slot types.
constexpr int MAPSLOT_TEXTURE = 0;
constexpr int MAPSLOT_ENVIRON = 1;

// Requirements bits.
constexpr ULONG MTLREQ_2SIDE = 1 << 0;
constexpr ULONG MTLREQ_UV = 1 << 3;
constexpr ULONG MTLREQ_TRANSP = 1 << 7;

// The sub-map slots of a material or map (7 operations).
class ISubMap {
public:
    virtual ~ISubMap() = default;
    virtual int NumSubTexmaps() { return 0; }
    virtual Texmap* GetSubTexmap(int i) { return nullptr; }
    virtual int MapSlotType(int i) { return MAPSLOT_TEXTURE; }
    virtual void SetSubTexmap(int i, Texmap* m) {}
    virtual int SubTexmapOn(int i) { return 1; }
    virtual MSTR GetSubTexmapSlotName(int i) { return MSTR(); }
    virtual void SetDlgThing(void* dlg) {}
};

class MtlBase : public ReferenceTarget, public ISubMap {
public:
    virtual MSTR GetName() { return name_; }
    virtual void SetName(const MSTR& name) { name_ = name; }
    // Brings the object up to time t; valid shrinks to the interval its values hold over.
    virtual void Update(TimeValue t, Interval& valid) {}
    virtual Interval Validity(TimeValue t) { return FOREVER; }
    // MTLREQ_ bits of what shading needs.
    virtual ULONG Requirements(int subMtlNum) { return 0; }
    virtual int GetGBufID() { return gbufID_; }
    virtual void SetGBufID(int id) { gbufID_ = id; }

private:
    MSTR name_;
    int gbufID_ = 0;
};

class Mtl : public MtlBase {
public:
    SClass_ID SuperClassID() override { return MATERIAL_CLASS_ID; }
    virtual int NumSubMtls() { return 0; }
    virtual Mtl* GetSubMtl(int i) { return nullptr; }
    virtual void SetSubMtl(int i, Mtl* m) {}
    // Shades sc's point into sc.out.
    virtual void Shade(ShadeContext& sc) {}
    virtual Color GetAmbient(int mtlNum = 0, BOOL backFace = FALSE) { return Color(); }
    virtual Color GetDiffuse(int mtlNum = 0, BOOL backFace = FALSE) { return Color(); }
    virtual Color GetSpecular(int mtlNum = 0, BOOL backFace = FALSE) { return Color(); }
    virtual float EvalDisplacement(ShadeContext& sc) { return 0.0f; }
    virtual Interval DisplacementValidity(TimeValue t) { return FOREVER; }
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
    // The shading side: the diffuse colour, its map (not owned; the scene keeps it) and opacity.
    Color diffuse{0.5f, 0.5f, 0.5f};
    Texmap* diffuseMap = nullptr;
    float opacity = 1.0f;
    Color GetDiffuse(int mtlNum = 0, BOOL backFace = FALSE) override { return diffuse; }
    // out.c = the diffuse colour (the map's at sc when there is one) times the ambient light
    // plus the lights' Illuminate colours weighted by their diffuse coefficients; out.t = 1 -
    // opacity. Reads only the material and its map: safe from many threads.
    void Shade(ShadeContext& sc) override;
    // MTLREQ_UV with a diffuse map, MTLREQ_TRANSP below full opacity.
    ULONG Requirements(int subMtlNum) override;
    int NumSubTexmaps() override { return 1; }
    Texmap* GetSubTexmap(int i) override { return i == 0 ? diffuseMap : nullptr; }
    void SetSubTexmap(int i, Texmap* m) override {
        if (i == 0) {
            diffuseMap = m;
        }
    }
    MSTR GetSubTexmapSlotName(int i) override { return i == 0 ? MSTR(u"Diffuse") : MSTR(); }
    // Brings the diffuse map up to t.
    void Update(TimeValue t, Interval& valid) override;

private:
    std::vector<Mtl*> subs_;
};

} // namespace KovaHost
