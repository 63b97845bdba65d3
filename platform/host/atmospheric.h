// Atmospheric effects: a SpecialFX the render asks to shade every camera or shadow ray segment
// (Shade(sc, p0, p1, colour, transparency, isBG), ends in the context's camera space), the
// parameter dialog it may offer, and the host's own fog. The scene holds its atmospherics in
// order through the core interface (NumAtmospheric, GetAtmospheric, AddAtmosphere,
// DeleteAtmosphere); each is a reference of the scene and goes when it is deleted or the scene
// is reset.
#pragma once

#include "platform/host/classdesc.h"
#include "platform/host/shade_context.h"
#include "platform/host/special_fx.h"

#include <vector>

class IParamBlock2;
class IParamMap2;
class ParamMap2UserDlgProc;

// The render dialog an effect's rollouts open in.
class IRendParams {
public:
    virtual ~IRendParams() = default;
    virtual TimeValue GetTime() { return 0; }
};

// The rollout categories (ROLLUP_CAT_STANDARD) are paramblock.h's.

// A rollout of block in the render dialog: dialog dialogId of the block's class module (hInst
// names the same module), titled title, in rollout category category; proc, when given, is the
// map's user procedure. Null without a block. DestroyRParamMap2 closes it.
IParamMap2* CreateRParamMap2(IParamBlock2* pb, IRendParams* ip, HINSTANCE hInst, int dialogId,
                             const MCHAR* title, DWORD flags, ParamMap2UserDlgProc* proc = nullptr,
                             HWND hOldRollup = nullptr, int category = ROLLUP_CAT_STANDARD);
void DestroyRParamMap2(IParamMap2* map);

// A rollout an effect offers the render dialog; the host deletes it through DeleteThis.
class SFXParamDlg {
public:
    KOVA_HOST_HEAP_OPERATORS;
    virtual ~SFXParamDlg() = default;
    virtual Class_ID ClassID() = 0;
    virtual void SetThing(ReferenceTarget* m) = 0;
    virtual ReferenceTarget* GetThing() = 0;
    virtual void SetTime(TimeValue t) {}
    virtual void DeleteThis() = 0;
};

class Atmospheric : public SpecialFX {
public:
    SClass_ID SuperClassID() override { return ATMOSPHERIC_CLASS_ID; }
    virtual SFXParamDlg* CreateParamDialog(IRendParams* ip) { return nullptr; }
    // The segment from p0 to p1 (camera space; for a shadow context, sc.mode SCMODE_SHADOW,
    // from the point towards the light); isBG: p1 is where the ray leaves for the background.
    // color and trans come in as what lies behind the segment and leave as seen through it.
    virtual void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& color,
                       Color& trans, BOOL isBG = FALSE) = 0;
};

namespace KovaHost {

constexpr Class_ID FOG_CLASS_ID(0x4B564840, 0x00000001);

// Uniform fog: over a segment of length L, transmission exp(-density * L) and colour
// c * T + fog colour * (1 - T) in each channel. Background segments are fogged over
// min(L, backgroundDistance). Parameters (block 0): 0 "color", 1 "density" (>= 0),
// 2 "backgroundDistance" (> 0). Safe from many threads.
class FogAtmospheric : public Atmospheric {
public:
    FogAtmospheric();
    Class_ID ClassID() override { return FOG_CLASS_ID; }
    void GetClassName(MSTR& s) override { s = u"Fog"; }
    MSTR GetName() override { return MSTR(u"Fog"); }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override;
    void SetReference(int i, RefTargetHandle r) override;
    RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle hTarget, PartID& partID,
                               RefMessage message, BOOL propagate) override;
    void Update(TimeValue t, Interval& valid) override;
    RefTargetHandle Clone(RemapDir& remap) override;
    void Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& color, Color& trans,
               BOOL isBG = FALSE) override;

    Color color{0.7f, 0.7f, 0.75f};
    float density = 0.05f;
    float backgroundDistance = 100.0f;

private:
    void pull(TimeValue t, Interval& valid);
    class IParamBlock2* block_ = nullptr;
};

// The atmospheric classes of the host, in the order the class directory lists them.
const std::vector<ClassDesc*>& atmosphericClassDescs();

} // namespace KovaHost
