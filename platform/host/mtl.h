// Materials and maps: MtlBase (name, validity, the sub-map slots of ISubMap), Mtl (a material
// with an ordered list of sub-materials, a multi-material when the list is not empty, and its
// shading side) and, in texmap.h, Texmap.
#pragma once

#include "platform/host/max_math.h"
#include "platform/host/ref.h"

#include <vector>

class Texmap;
class ShadeContext;
class IParamBlock2;
class ParamBlockDesc2;
class ReferenceTarget;

// Map slot types.
constexpr int MAPSLOT_TEXTURE = 0;
constexpr int MAPSLOT_ENVIRON = 1;

// Requirements bits.
constexpr ULONG MTLREQ_2SIDE = 1 << 0;
constexpr ULONG MTLREQ_UV = 1 << 3;
constexpr ULONG MTLREQ_TRANSP = 1 << 7;
constexpr ULONG MTLREQ_DISPLACEMAP = 0x100000;

class ParamDlg;

// The sub-map slots of a material or map (8 operations).
class ISubMap {
public:
    virtual ~ISubMap() = default;
    virtual int NumSubTexmaps() { return 0; }
    virtual Texmap* GetSubTexmap(int i) { return nullptr; }
    virtual int MapSlotType(int i) { return MAPSLOT_TEXTURE; }
    virtual void SetSubTexmap(int i, Texmap* m) {}
    virtual int SubTexmapOn(int i) { return 1; }
    virtual MSTR GetSubTexmapSlotName(int i) { return MSTR(); }
    // Binds a parameter dialog of this object's (a sub-object's dialog) to it; TRUE when taken.
    virtual BOOL SetDlgThing(ParamDlg* dlg) { return FALSE; }
    // The object whose slots these are.
    virtual ReferenceTarget* GetRefTarget() = 0;
};

// What the material editor gives the parameter dialogs it opens: its window and time.
class IMtlParams {
public:
    virtual ~IMtlParams() = default;
    virtual HWND GetMtlEditorHWnd() { return nullptr; }
    virtual TimeValue GetTime() { return 0; }
};

// A material's or map's dialog in the material editor; the host deletes it with DeleteThis.
class ParamDlg {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~ParamDlg() = default;
    virtual BaseInterface* GetInterface(Interface_ID id) { return nullptr; }
    virtual Class_ID ClassID() = 0;
    // Shows another object of the class.
    virtual void SetThing(ReferenceTarget* m) = 0;
    virtual ReferenceTarget* GetThing() = 0;
    virtual void SetTime(TimeValue t) = 0;
    virtual void ReloadDialog() = 0;
    virtual void DeleteThis() = 0;
    virtual void ActivateDlg(BOOL onOff) = 0;
    virtual int FindSubTexFromHWND(HWND hwnd) { return -1; }
    virtual int FindSubMtlFromHWND(HWND hwnd) { return -1; }
    virtual INT_PTR Execute(int cmd, ULONG_PTR arg1 = 0, ULONG_PTR arg2 = 0, ULONG_PTR arg3 = 0) {
        return 0;
    }
};

// RenderBegin flag: the render is the material editor's.
constexpr ULONG RENDERBEGIN_IN_MEDIT = 1;

class MtlBase : public ReferenceTarget, public ISubMap {
public:
    MtlBase() = default;
    MtlBase(const MtlBase&) = default;
    // Copies the name and G-buffer id (what Save and Load keep), not references or validity.
    MtlBase& operator=(const MtlBase& other);
    virtual MSTR GetName() { return name_; }
    virtual void SetName(const MSTR& name) { name_ = name; }
    // The name, else the class name.
    virtual MSTR GetFullName();
    // Brings the object up to time t; valid shrinks to the interval its values hold over.
    virtual void Update(TimeValue t, Interval& valid) {}
    virtual void Reset() {}
    virtual Interval Validity(TimeValue t) { return FOREVER; }
    // The material editor's dialog of the object (null: none).
    virtual ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) { return nullptr; }
    // MTLREQ_ bits of what shading needs.
    virtual ULONG Requirements(int subMtlNum) { return 0; }
    // What the object itself needs of sub-material subMtlNum, without its sub-objects.
    virtual ULONG LocalRequirements(int subMtlNum) { return 0; }
    // A property of the object by id (null: none).
    virtual void* GetProperty(ULONG id) { return nullptr; }
    virtual int GetGBufID() { return gbufID_; }
    virtual void SetGBufID(int id) { gbufID_ = id; }
    // Called on every map and material of the rendered nodes before a render and after it;
    // flags holds RENDERBEGIN_IN_MEDIT for the material editor's renders.
    virtual int RenderBegin(TimeValue t, ULONG flags = 0) { return 1; }
    virtual int RenderEnd(TimeValue t) { return 1; }
    virtual int NumParamBlocks() { return 0; }
    virtual IParamBlock2* GetParamBlock(int i) { return nullptr; }
    virtual IParamBlock2* GetParamBlockByID(short id) { return nullptr; }
    virtual bool IsParamBlockDesc2Used(ParamBlockDesc2* desc) { return false; }
    // The reference index of sub-animatable i (-1: none).
    virtual int SubNumToRefNum(int subNum) { return subNum; }
    ReferenceTarget* GetRefTarget() override { return this; }
    // The object's own data, in chunks of the host's: the name and the G-buffer id.
    IOResult Save(ISave* isave) override;
    IOResult Load(ILoad* iload) override;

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
    virtual float GetShininess(int mtlNum = 0, BOOL backFace = FALSE) { return 0.0f; }
    virtual float GetShinStr(int mtlNum = 0, BOOL backFace = FALSE) { return 0.0f; }
    virtual float GetXParency(int mtlNum = 0, BOOL backFace = FALSE) { return 0.0f; }
    virtual float GetSelfIllum(int mtlNum = 0, BOOL backFace = FALSE) { return 0.0f; }
    virtual Color GetSelfIllumColor(int mtlNum = 0, BOOL backFace = FALSE) { return Color(); }
    virtual float WireSize(int mtlNum = 0, BOOL backFace = FALSE) { return 1.0f; }
    virtual void SetAmbient(Color c, TimeValue t) {}
    virtual void SetDiffuse(Color c, TimeValue t) {}
    virtual void SetSpecular(Color c, TimeValue t) {}
    virtual void SetShininess(float v, TimeValue t) {}
    virtual float EvalDisplacement(ShadeContext& sc) { return 0.0f; }
    virtual Interval DisplacementValidity(TimeValue t) { return FOREVER; }
};

namespace KovaHost {

// The materials of the nodes with everything below them, each once, depth first: a material,
// its sub-maps (and theirs), then its sub-materials. The render drivers call RenderBegin on
// each before a render and RenderEnd after it.
std::vector<MtlBase*> materialsAndMapsOf(const std::vector<INode*>& nodes);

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
