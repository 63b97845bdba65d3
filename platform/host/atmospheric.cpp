/*
 * Opens and closes parameter rollouts for the render dialog and implements the fog effect. The
 * fog's values live in a parameter block, and pull copies them into plain members when the object
 * is built, when the block reports a change, and at Update. Shade works from those members and
 * does not look at the block, so a new way of changing the block must also lead to a pull.
 */
#include "platform/host/atmospheric.h"

#include "platform/host/host_core.h"
#include "platform/host/paramblock.h"
#include "platform/host/tab_dialog.h"

#include <algorithm>
#include <cmath>

KOVA_HOST_HEAP_OPERATORS_DEFINE(SFXParamDlg)

IParamMap2* CreateRParamMap2(IParamBlock2* pb, IRendParams*, HINSTANCE, int dialogId,
                             const MCHAR* title, DWORD flags, ParamMap2UserDlgProc* proc, HWND,
                             int category) {
    if (!pb) {
        return nullptr;
    }
    ParamMapSpec spec;
    spec.dialogId = dialogId;
    spec.rolloutFlags = int(flags);
    auto* map = new IParamMap2(pb, spec);
    map->setTitle(title ? title : u"");
    map->rolloutCategory = category;
    pb->addMap(map);
    if (proc) {
        map->SetUserDlgProc(proc);
    }
    return map;
}

void DestroyRParamMap2(IParamMap2* map) {
    if (!map) {
        return;
    }
    // The block was given this pointer by addMap, so it has to let go of it before the map is
    // deleted.
    map->GetParamBlock()->removeMap(map);
    KovaHost::forgetRollupMap(map); // a tabbed dialog's page may hold it
    delete map;
}

namespace KovaHost {

namespace {

class FogClassDesc final : public ClassDesc2 {
public:
    int IsPublic() override { return 1; }
    void* Create(BOOL) override {
        // The pointer leaves as void*, so it is first converted to Animatable*; a receiver must
        // cast back to that same base to get a valid address.
        return static_cast<Animatable*>(new (std::nothrow) FogAtmospheric);
    }
    const MCHAR* ClassName() override { return u"Fog"; }
    SClass_ID SuperClassID() override { return ATMOSPHERIC_CLASS_ID; }
    Class_ID ClassID() override { return FOG_CLASS_ID; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return u"Fog"; }
};

FogClassDesc& fogDesc() {
    static FogClassDesc d;
    return d;
}

ParamBlockDesc2& fogBlock() {
    // Built on the first call and kept for the life of the program. The ids 0, 1 and 2 are the
    // ones pull reads, so the two must change together.
    static ParamBlockDesc2* d = [] {
        auto* b = new ParamBlockDesc2(0, u"FogParams", 0, &fogDesc(), P_AUTO_CONSTRUCT, 0);
        b->AddParam(0, u"color", TYPE_RGBA, P_ANIMATABLE, 0, p_default, Color(0.7f, 0.7f, 0.75f),
                    p_end);
        b->AddParam(1, u"density", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.05f, p_range, 0.0f,
                    1e6f, p_end);
        b->AddParam(2, u"backgroundDistance", TYPE_FLOAT, 0, 0, p_default, 100.0f, p_range, 1e-6f,
                    1e30f, p_end);
        return b;
    }();
    return *d;
}

} // namespace

FogAtmospheric::FogAtmospheric() {
    // Called for its effect, not its result: the block description has to exist before
    // MakeAutoParamBlocks is asked to build this object's block.
    fogBlock();
    fogDesc().MakeAutoParamBlocks(this);
    Interval valid = FOREVER;
    pull(0, valid);
}

RefTargetHandle FogAtmospheric::GetReference(int i) {
    return i == 0 ? block_ : nullptr;
}

void FogAtmospheric::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        block_ = static_cast<IParamBlock2*>(r);
        if (block_) {
            block_->SetOwner(this);
        }
    }
}

RefResult FogAtmospheric::NotifyRefChanged(const Interval&, RefTargetHandle hTarget, PartID&,
                                           RefMessage message, BOOL) {
    // Changes are read at the host's current time; the interval is local because no caller here
    // wants it.
    if (hTarget == block_ && message == REFMSG_CHANGE) {
        Interval valid = FOREVER;
        pull(HostCore::instance().GetTime(), valid);
    }
    return REF_SUCCEED;
}

void FogAtmospheric::pull(TimeValue t, Interval& valid) {
    if (block_) {
        block_->GetValue(0, t, color, valid);
        block_->GetValue(1, t, density, valid);
        block_->GetValue(2, t, backgroundDistance, valid);
    }
}

void FogAtmospheric::Update(TimeValue t, Interval& valid) {
    pull(t, valid);
}

RefTargetHandle FogAtmospheric::Clone(RemapDir& remap) {
    auto* copy = new FogAtmospheric;
    // The constructor already gave the copy a default block, which the cloned one replaces. The
    // pull that follows brings the copy's members in line with the new block.
    copy->ReplaceReference(0, remap.CloneRef(block_));
    Interval valid = FOREVER;
    copy->pull(HostCore::instance().GetTime(), valid);
    BaseClone(this, copy, remap);
    return copy;
}

void FogAtmospheric::Shade(ShadeContext& sc, const Point3& p0, const Point3& p1, Color& c,
                           Color& trans, BOOL isBG) {
    float length = Length(p1 - p0);
    if (isBG) {
        length = std::min(length, backgroundDistance);
    }
    // Written as negated comparisons so that a NaN length or density also returns here, leaving c
    // and trans as they came.
    if (!(length > 0.0f) || !(density > 0.0f)) {
        return;
    }
    // With density 0.05 and length 20, t is exp(-1), about 0.37, so a channel of 1.0 behind fog of
    // 0.7 becomes about 0.81.
    const float t = std::exp(-density * length);
    // A shadow ray needs only the attenuation, so its colour is left alone while trans is still
    // reduced.
    if (sc.mode != SCMODE_SHADOW) {
        c = c * t + color * (1.0f - t);
    }
    trans = trans * t;
}

const std::vector<ClassDesc*>& atmosphericClassDescs() {
    static const std::vector<ClassDesc*> all{&fogDesc()};
    return all;
}

} // namespace KovaHost
