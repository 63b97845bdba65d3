/*
 * Implements the physical camera and the stereo rig, two scene objects whose state lies entirely
 * in a parameter block at reference 0. Each class has a description and a block layout, both built
 * on first use, and a constructor that makes sure the layout exists before asking the description
 * to create the block. The camera's accessors read parameters by numeric ID and pass the caller's
 * validity interval along. The IDs in the layouts and in the accessors therefore have to be
 * changed together.
 */
#include "platform/host/physical_camera.h"

#include <cmath>

namespace KovaHost {

namespace {

// A class description for a type T that can be built without arguments. The name pointer is kept
// as given, so it must outlive the description; the string literals passed below do.
template <class T>
class SimpleDesc final : public ClassDesc2 {
public:
    SimpleDesc(const MCHAR* name, SClass_ID super, Class_ID id)
        : name_(name), super_(super), id_(id) {}
    int IsPublic() override { return 1; }
    // The cast to Animatable* comes before the conversion to void*, because a caller can only cast
    // back correctly to the type the pointer had at that moment.
    void* Create(BOOL) override { return static_cast<Animatable*>(new (std::nothrow) T); }
    const MCHAR* ClassName() override { return name_; }
    SClass_ID SuperClassID() override { return super_; }
    Class_ID ClassID() override { return id_; }
    const MCHAR* Category() override { return u"Standard"; }
    const MCHAR* InternalName() override { return name_; }

private:
    const MCHAR* name_;
    SClass_ID super_;
    Class_ID id_;
};

// A local static, so the description exists as soon as anything asks for it, whatever the order in
// which source files are initialised.
SimpleDesc<PhysicalCamera>& cameraDesc() {
    static SimpleDesc<PhysicalCamera> d(u"PhysicalCamera", CAMERA_CLASS_ID,
                                        PHYSICAL_CAMERA_CLASS_ID);
    return d;
}

SimpleDesc<StereoRig>& rigDesc() {
    static SimpleDesc<StereoRig> d(u"StereoRig", HELPER_CLASS_ID, STEREO_RIG_CLASS_ID);
    return d;
}

// Builds the layout once and keeps it for the life of the process. It names cameraDesc() as its
// owner, which is how MakeAutoParamBlocks on that description can find it.
ParamBlockDesc2& cameraBlock() {
    static ParamBlockDesc2* b = [] {
        auto* d =
            new ParamBlockDesc2(0, u"PhysicalCameraParams", 0, &cameraDesc(), P_AUTO_CONSTRUCT, 0);
        // The upper limit stays below 180 degrees because GetOrthoWidth takes the tangent of half
        // the angle, which has no finite value at 90.
        d->AddParam(0, u"fov", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 45.0f, p_range, 1e-3f,
                    179.999f, p_end);
        d->AddParam(1, u"ortho", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
        d->AddParam(2, u"targetDistance", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 100.0f, p_range,
                    1e-6f, 1e30f, p_end);
        const MCHAR* floats[] = {u"tiltHorizontal", u"tiltVertical", u"shiftHorizontal",
                                 u"shiftVertical",  u"zoom",         u"focusDistance",
                                 u"shutterOffset",  u"anisotropy",   u"centerBias"};
        // Paired with the names by position, and entry i becomes parameter 3 + i. Entry 4, "zoom",
        // is thus parameter 7 with default 1, and entry 5, "focusDistance", is parameter 8 with
        // default 100.
        const float defaults[] = {0, 0, 0, 0, 1, 100, 0, 0, 0};
        for (int i = 0; i < 9; ++i) {
            d->AddParam(ParamID(3 + i), floats[i], TYPE_FLOAT, P_ANIMATABLE, 0, p_default,
                        defaults[i], p_end);
        }
        d->AddParam(12, u"useBlades", TYPE_BOOL, 0, 0, p_default, FALSE, p_end);
        d->AddParam(13, u"bladeCount", TYPE_INT, 0, 0, p_default, 6, p_range, 3, 64, p_end);
        d->AddParam(14, u"bladeRotation", TYPE_FLOAT, P_ANIMATABLE, 0, p_default, 0.0f, p_end);
        return d;
    }();
    return *b;
}

// The rig's counterpart to cameraBlock(). None of its parameters is animatable, and switches are
// stored as plain integers.
ParamBlockDesc2& rigBlock() {
    static ParamBlockDesc2* b = [] {
        auto* d = new ParamBlockDesc2(0, u"StereoRigParams", 0, &rigDesc(), P_AUTO_CONSTRUCT, 0);
        d->AddParam(0, u"enabled", TYPE_INT, 0, 0, p_default, 1, p_end);
        d->AddParam(1, u"view", TYPE_INT, 0, 0, p_default, 0, p_end);
        d->AddParam(2, u"eye_distance", TYPE_FLOAT, 0, 0, p_default, 6.5f, p_end);
        d->AddParam(3, u"adjust_resolution", TYPE_INT, 0, 0, p_default, 0, p_end);
        d->AddParam(4, u"focus_method", TYPE_INT, 0, 0, p_default, 0, p_end);
        d->AddParam(5, u"specify_focus", TYPE_INT, 0, 0, p_default, 0, p_end);
        d->AddParam(6, u"focus_distance", TYPE_FLOAT, 0, 0, p_default, 200.0f, p_end);
        d->AddParam(7, u"output_layout", TYPE_INT, 0, 0, p_default, 0, p_end);
        d->AddParam(8, u"interocular_method", TYPE_INT, 0, 0, p_default, 0, p_end);
        return d;
    }();
    return *b;
}

// Stores the block and makes the owner known to it. A null reference only clears the slot.
void attach(IParamBlock2*& slot, RefTargetHandle r, ReferenceMaker* owner) {
    slot = static_cast<IParamBlock2*>(r);
    if (slot) {
        slot->SetOwner(owner);
    }
}

} // namespace

PhysicalCamera::PhysicalCamera() {
    // Called for its side effect: the layout must be attached to the description before the next
    // line creates blocks from it.
    cameraBlock();
    cameraDesc().MakeAutoParamBlocks(this);
}

// Only stores the pointer. The dependency bookkeeping is done by ReplaceReference, which calls
// this.
void PhysicalCamera::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        attach(block_, r, this);
    }
}

RefTargetHandle PhysicalCamera::Clone(RemapDir& remap) {
    auto* copy = new PhysicalCamera;
    // The copy's constructor has already given it a default block, which is replaced here by a
    // clone of this camera's block.
    copy->ReplaceReference(0, remap.CloneRef(block_));
    BaseClone(this, copy, remap);
    return copy;
}

// Shared reader for the float parameters. It gives 0 when there is no block and otherwise lets the
// block narrow the interval to the time over which the value holds.
float PhysicalCamera::get(ParamID id, TimeValue t, Interval& valid) {
    float v = 0.0f;
    if (block_) {
        block_->GetValue(id, t, v, valid);
    }
    return v;
}

// Converts the stored degrees to radians, so the default of 45 gives about 0.785. The validity is
// dropped because this signature has no way to return it.
float PhysicalCamera::GetFOV(TimeValue t) {
    Interval valid = FOREVER;
    return get(0, t, valid) * 3.14159265358979f / 180.0f;
}

BOOL PhysicalCamera::IsOrtho() {
    return block_ && block_->GetInt(1) != 0;
}

float PhysicalCamera::GetOrthoWidth(TimeValue t) {
    // The width the field of view spans at the target distance.
    Interval valid = FOREVER;
    // With the defaults, a distance of 100 and 45 degrees, this is 2 * 100 * tan(22.5 degrees),
    // about 82.8.
    return 2.0f * get(2, t, valid) * std::tan(GetFOV(t) / 2.0f);
}

Point2 PhysicalCamera::GetTiltCorrection(TimeValue t, Interval& valid) {
    // Both reads narrow the same interval, so it ends up covering only times at which both
    // components hold.
    return Point2(get(3, t, valid), get(4, t, valid));
}

Point2 PhysicalCamera::GetFilmPlaneOffset(TimeValue t, Interval& valid) {
    return Point2(get(5, t, valid), get(6, t, valid));
}

float PhysicalCamera::GetZoom(TimeValue t, Interval& valid) {
    return get(7, t, valid);
}

float PhysicalCamera::GetFocusDistance(TimeValue t, Interval& valid) {
    return get(8, t, valid);
}

float PhysicalCamera::GetShutterOffset(TimeValue t, Interval& valid) {
    return get(9, t, valid);
}

float PhysicalCamera::GetBokehAnisotropy(TimeValue t, Interval& valid) {
    return get(10, t, valid);
}

float PhysicalCamera::GetBokehCenterBias(TimeValue t, Interval& valid) {
    return get(11, t, valid);
}

bool PhysicalCamera::GetBokehBladesEnabled(TimeValue t, Interval& valid) {
    int on = 0;
    // A missing block or a failed read counts as switched off.
    return block_ && block_->GetValue(12, t, on, valid) && on != 0;
}

// Gives 0 without a block, a value below the parameter's own minimum of 3.
int PhysicalCamera::GetBokehNumberOfBlades(TimeValue t, Interval& valid) {
    int n = 0;
    if (block_) {
        block_->GetValue(13, t, n, valid);
    }
    return n;
}

float PhysicalCamera::GetBokehBladesRotationDegrees(TimeValue t, Interval& valid) {
    return get(14, t, valid);
}

StereoRig::StereoRig() {
    rigBlock();
    rigDesc().MakeAutoParamBlocks(this);
}

void StereoRig::SetReference(int i, RefTargetHandle r) {
    if (i == 0) {
        attach(block_, r, this);
    }
}

RefTargetHandle StereoRig::Clone(RemapDir& remap) {
    auto* copy = new StereoRig;
    copy->ReplaceReference(0, remap.CloneRef(block_));
    BaseClone(this, copy, remap);
    return copy;
}

const std::vector<ClassDesc*>& cameraClassDescs() {
    static const std::vector<ClassDesc*> all{&cameraDesc(), &rigDesc()};
    return all;
}

} // namespace KovaHost
