/*
 * Builds mesher cameras from the host's scene camera or viewport. One entry point makes a plain or
 * orthographic camera directly. The other also reads lens parameters, renderer overrides and
 * stereo settings, picks a kind, and passes the description down through createMesherCameraOfKind
 * and createRendererCameraModel to createCameraModel, which wraps a renderer model or falls back
 * to a dome. Overrides must be applied before the description is filled, and stereo before the
 * size is reduced. Creators return a camera that the caller owns, or null.
 */
#include "fluid/mesher/host/camera_factories.h"

#include "fluid/mesher/host/renderer_info.h"
#include "fluid/mesher/mesher_params.h"
#include "platform/host/inode.h"
#include "platform/host/interface.h"
#include "platform/host/object.h"
#include "platform/host/paramblock.h"
#include "platform/host/physical_camera.h"
#include "platform/host/render_objects.h"
#include "platform/host/shade_context.h"
#include "platform/host/viewport.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>

using KUtils::Vec4;
using KUtils::Vector;

namespace {

constexpr float kDegToRad = 0.017453292519943295f;

// A size of 0 (or below) divides as 1.
float atLeastOne(int v) {
    return v < 1 ? 1.0f : float(v);
}

// The widening of a fallback dome: the pixel count scaled by full / fov, the angle the old
// view spread over it. A degenerate view (a field of view below 1e-4, as the dome's projection
// takes it, or NaN) spreads nothing, so the count is kept; a count past the int range
// saturates.
int widenedSize(float full, float fov, int n) {
    if (!(fov >= 1e-4f) || !std::isfinite(fov)) {
        return n;
    }
    // For example, full 3 over fov 1.5 turns 100 pixels into 200.
    const float v = std::trunc(full / fov * float(n));
    // Written as a negation so that NaN ends here too, along with a count of 0 or less.
    if (!(v > 0.0f)) {
        return 0;
    }
    // 2147483648 is the first float above the int range, and converting such a value to int is
    // undefined.
    return v >= 2147483648.0f ? INT_MAX : int(v);
}

Vector toVector(const Point3& p) {
    return Vector(p.x, p.y, p.z);
}

// The frame of a camera-to-world transform: position row 3, forward -row 2, up row 1, right
// row 0.
void setFrameOf(MesherCameraDesc& d, const Matrix3& tm, const MesherParams& params) {
    d.setFrame(toVector(tm.GetRow(3)), toVector(-tm.GetRow(2)), toVector(tm.GetRow(1)),
               toVector(tm.GetRow(0)), KUtils::toRows(params.worldToGrid));
}

// Width W, height H and the description of step 5.
void describe(MesherCameraDesc& d, const Matrix3& tm, const MesherParams& params, float fov, int w,
              int h, float pixelAspect) {
    setFrameOf(d, tm, params);
    // setFrame only maps the vectors. The matrix has to be stored as well, because the stereo
    // adjustment and the fallback domes call setFrame again with desc.frameTransform.
    d.setTransform(KUtils::toRows(params.worldToGrid));
    d.fovHorizontal = fov;
    // The same linear ratio as setFov, for instance 100 * 1.2 / 200 = 0.6, but a width of 0
    // divides as 1 instead of leaving the old value.
    d.fovVertical = float(h) * fov / atLeastOne(w);
    d.width = w;
    d.height = h;
    d.pixelAspect = pixelAspect;
}

// Shrinks the image to 100 columns at about the same shape: 1920 x 1080 becomes 100 x 56, the
// fraction being cut off. The height is computed first because it needs the old width. The fields
// of view stay as they are.
void reduce(MesherCameraDesc& d) {
    d.height = int(std::trunc(float(d.height) / atLeastOne(d.width) * 100.0f));
    d.width = 100;
}

// Allocation failure gives null instead of an exception, so callers test the result before using
// it.
template <class T>
T* make() {
    return new (std::nothrow) T;
}

ReferenceMaker* productionRenderer() {
    return GetCOREInterface()->GetProductionRenderer();
}

// The view's scale: 1 over its screen scale, or its extension's own.
float viewScale(ViewExp* view) {
    const float screen = view->GetScreenScaleFactor();
    float scale = screen != 0.0f ? 1.0f / screen : 1.0f;
    if (ViewExtension* ext = view->GetViewExtension()) {
        scale = ext->GetViewScale();
    }
    return scale;
}

void outputSize(int& w, int& h, float& aspect) {
    RendParams rp;
    Interface* ip = GetCOREInterface();
    ip->SetupRendParams(rp, nullptr);
    w = rp.width;
    h = rp.height;
    aspect = ip->GetRendPixelAspect();
}

// Walks the scene until the first stereo rig and reads its parameters. That rig decides even when
// it is disabled or incomplete, because the walk stops there either way.
class StereoSceneTreeEnum final : public ITreeEnumProc {
public:
    int callback(INode* node) override {
        if (!node) {
            return TREE_CONTINUE;
        }
        Object* obj = node->GetObjectRef();
        if (!obj || obj->ClassID() != kStereoRigClassId) {
            return TREE_CONTINUE;
        }
        read(obj);
        return TREE_ABORT;
    }
    StereoSettings settings;

private:
    void read(Object* obj) {
        StereoSettings& s = settings;
        int i = 0;
        float f = 0.0f;
        // enabled stays false until the last line of read, so a missing parameter on the way
        // leaves stereo off, even though some fields may already be filled in.
        s.enabled = false;
        if (!findParamInt(obj, "enabled", 0, i)) {
            return;
        }
        const bool enabled = i != 0;
        if (!findParamInt(obj, "view", 0, s.view) || !findParamFloat(obj, "eye_distance", 0, f)) {
            return;
        }
        s.eyeDistance = f;
        if (!findParamInt(obj, "adjust_resolution", 0, i)) {
            return;
        }
        s.adjustResolution = i != 0;
        if (!findParamInt(obj, "focus_method", 0, i)) {
            return;
        }
        s.focusMethod = i != 0;
        if (!findParamInt(obj, "specify_focus", 0, i)) {
            return;
        }
        s.specifyFocus = i != 0;
        // The distance is required only when the rig specifies its focus; otherwise its absence
        // does not matter.
        if (s.specifyFocus) {
            if (!findParamFloat(obj, "focus_distance", 0, f)) {
                return;
            }
            s.focusDistance = f;
        }
        if (!findParamInt(obj, "output_layout", 0, i)) {
            return;
        }
        // A layout other than 0 or 1 turns stereo off even if the rig is enabled.
        bool on = enabled;
        if (i == 0) {
            s.verticalLayout = false;
        } else if (i == 1) {
            s.verticalLayout = true;
        } else {
            on = false;
        }
        if (!findParamInt(obj, "interocular_method", 0, s.interocularMethod)) {
            return;
        }
        s.enabled = on;
    }
};

// Deletes a camera unless released.
struct CameraGuard {
    MesherCamera* camera;
    ~CameraGuard() { delete camera; }
    MesherCamera* release() {
        MesherCamera* c = camera;
        camera = nullptr;
        return c;
    }
};

} // namespace

// Looks through the object's references in order for parameter blocks, and the first block that
// knows the name decides. A type mismatch there answers false without trying later blocks.
// Integers and booleans both serve as int, while a float must be a float. T has to agree with
// wantInt, as it does in the two wrappers below.
template <class T>
static bool findParam(ReferenceMaker* obj, const char* name, TimeValue t, T& out, bool wantInt) {
    // Callers may pass a null renderer or object straight in and get false.
    if (!obj || !name) {
        return false;
    }
    // Widens each char to one char16_t, which is enough for the ASCII names used here.
    const std::u16string wide(name, name + std::strlen(name));
    for (int r = 0; r < obj->NumRefs(); ++r) {
        auto* block = dynamic_cast<IParamBlock2*>(obj->GetReference(r));
        if (!block || !block->GetDesc()) {
            continue;
        }
        const int index = block->GetDesc()->NameToIndex(wide.c_str());
        if (index < 0) {
            continue;
        }
        const ParamDef& def = block->GetDesc()->paramdefs[size_t(index)];
        const bool isInt = def.type == TYPE_INT || def.type == TYPE_BOOL;
        if (wantInt ? !isInt : def.type != TYPE_FLOAT) {
            return false;
        }
        Interval valid = FOREVER;
        return block->GetValue(def.ID, t, out, valid) != FALSE;
    }
    return false;
}

bool findParamInt(ReferenceMaker* obj, const char* name, TimeValue t, int& out) {
    return findParam(obj, name, t, out, true);
}

bool findParamFloat(ReferenceMaker* obj, const char* name, TimeValue t, float& out) {
    return findParam(obj, name, t, out, false);
}

// Fills lens from the host's physical camera at time t. For another class or a null object it
// returns false before writing, so the caller's defaults stay.
bool readPhysicalCameraParams(TimeValue t, Object* cameraObject, Class_ID classId,
                              LensParams& lens) {
    if (classId != kHostPhysicalCameraClassId || !cameraObject) {
        return false;
    }
    auto* cam = dynamic_cast<KovaHost::PhysicalCamera*>(cameraObject);
    if (!cam) {
        return false;
    }
    Interval valid = FOREVER;
    const Point2 tilt = cam->GetTiltCorrection(t, valid);
    lens.tiltVertical = tilt.y;
    lens.tiltHorizontal = tilt.x;
    const Point2 shift = cam->GetFilmPlaneOffset(t, valid);
    lens.shiftHorizontal = shift.x;
    lens.shiftVertical = shift.y;
    lens.zoom = cam->GetZoom(t, valid);
    lens.focusDistance = cam->GetFocusDistance(t, valid);
    lens.shutterOffset = cam->GetShutterOffset(t, valid);
    lens.anisotropy = cam->GetBokehAnisotropy(t, valid);
    lens.centerBias = cam->GetBokehCenterBias(t, valid);
    // Disabled blades are passed on as a count of 0, and the rotation then keeps its earlier
    // value.
    if (cam->GetBokehBladesEnabled(t, valid)) {
        lens.bladeCount = cam->GetBokehNumberOfBlades(t, valid);
        lens.bladeRotation = cam->GetBokehBladesRotationDegrees(t, valid) * kDegToRad;
    } else {
        lens.bladeCount = 0;
    }
    return true;
}

// Success depends on the class alone. The individual results are ignored on purpose of the
// defaults: a parameter that is not found leaves the value the caller put into lens, such as a
// zoom of 1 or a focus distance of 1800.
bool readKovaPhysicalCameraParams(TimeValue t, Object* cameraObject, Class_ID classId,
                                  LensParams& lens) {
    if (classId != kKovaPhysicalCameraClassId) {
        return false;
    }
    findParamFloat(cameraObject, "lens_tilt", t, lens.tiltVertical);
    findParamFloat(cameraObject, "lens_horTilt", t, lens.tiltHorizontal);
    findParamFloat(cameraObject, "horizontal_shift", t, lens.shiftHorizontal);
    findParamFloat(cameraObject, "vertical_shift", t, lens.shiftVertical);
    findParamFloat(cameraObject, "zoom_factor", t, lens.zoom);
    findParamFloat(cameraObject, "focus_distance", t, lens.focusDistance);
    findParamFloat(cameraObject, "shutter_offset", t, lens.shutterOffset);
    int blades = 0;
    // When use_blades cannot be read, the blade count is left alone; only a value of 0 that was
    // read clears it.
    if (findParamInt(cameraObject, "use_blades", t, blades)) {
        if (blades != 0) {
            findParamInt(cameraObject, "blades_number", t, lens.bladeCount);
            findParamFloat(cameraObject, "blades_rotation", t, lens.bladeRotation);
        } else {
            lens.bladeCount = 0;
        }
    }
    findParamFloat(cameraObject, "anisotropy", t, lens.anisotropy);
    findParamFloat(cameraObject, "center_bias", t, lens.centerBias);
    return true;
}

// Replaces the size and the field of view with the renderer's own settings where it has them. The
// field of view part runs whatever useRendererOutput says. Height comes before width in the
// parameter list, and both are int references, so swapped arguments would still compile.
void applyRendererOutputOverrides(bool useRendererOutput, bool viewUsed, float& fov,
                                  float& focusDistance, int& height, int& width) {
    ReferenceMaker* r = productionRenderer();
    if (useRendererOutput) {
        int w = 0, h = 0, fromHost = 0;
        // All three values must be read and the last must be 0 before either size changes, so
        // width and height are replaced together or not at all.
        if (findParamInt(r, "output_width", 0, w) && findParamInt(r, "output_height", 0, h) &&
            findParamInt(r, "output_getsetsfrommax", 0, fromHost) && fromHost == 0) {
            width = w;
            height = h;
        }
    }
    int overrideFov = 0;
    float degrees = 0.0f;
    if (findParamInt(r, "camera_overrideFOV", 0, overrideFov) && overrideFov != 0 &&
        findParamFloat(r, "camera_fov", 0, degrees)) {
        const float old = fov;
        fov = float(double(degrees) * 0.017453292519943295);
        // For a viewport the focus distance follows the change of angle linearly: from 1.2 to 0.6
        // radians, 1800 becomes 3600. A new angle of 0 is left out to avoid the division.
        if (viewUsed && fov != 0.0f) {
            focusDistance *= old / fov;
        }
    }
}

// Moves and widens the view for a stereo rig, changing desc and focusDistance in place. desc must
// already hold its frame transform, since the moved position is mapped to grid space through it.
void adjustViewForStereo(const StereoSettings& st, MesherCameraDesc& desc, float& focusDistance) {
    // The distance by which the camera steps back: an eye distance of 6 at a field of view of pi/2
    // gives 6 / tan(pi/4) = 6.
    const float s = st.eyeDistance / std::tan(desc.fovHorizontal / 2.0f);
    // Method 0 stays in the middle, method 1 goes half the eye distance against right, and other
    // values go half along it.
    const float offset = st.interocularMethod == 0   ? 0.0f
                         : st.interocularMethod == 1 ? -st.eyeDistance / 2.0f
                                                     : st.eyeDistance / 2.0f;
    desc.setFrame(desc.position - desc.forward * s + desc.right * offset, desc.forward, desc.up,
                  desc.right, desc.frameTransform);
    // Has to precede the widening below, which divides by the focus distance.
    if (st.specifyFocus) {
        focusDistance = st.focusDistance;
    }
    if (st.focusMethod) {
        // With an eye distance of 6 and a focus distance of 3, this adds 2 * atan(1), or pi/2.
        desc.setFov(desc.fovHorizontal + 2.0f * std::atan(st.eyeDistance / 2.0f / focusDistance));
    }
    if (!st.adjustResolution && st.view == 0) {
        if (st.verticalLayout) {
            desc.height = desc.height / 2;
        } else {
            desc.width = desc.width / 2;
        }
        // The vertical angle depends on the size ratio, so it is derived again: 200 x 100 at 1.2
        // has 0.6, and after halving the width it has 1.2.
        desc.setFov(desc.fovHorizontal);
    }
}

// Without a scene, or without a rig in it, the default settings are returned.
StereoSettings readStereoSettings() {
    StereoSceneTreeEnum walk;
    if (IScene* scene = GetCOREInterface()->GetScene()) {
        scene->EnumTree(&walk);
    }
    return walk.settings;
}

// Builds a camera without asking the renderer. The node takes precedence over the view; with
// neither, or with a node that is not a camera, the result is null. Orthographic sources get the
// scanline camera, others the pinhole.
MesherCamera* createMesherCamera(INode* cameraNode, ViewExp* view, TimeValue t,
                                 const MesherParams& params, bool fullResolution,
                                 bool /*useRendererOutput*/) {
    Matrix3 tm;
    LensParams lens;
    lens.zoom = 1.0f;
    lens.focusDistance = 1800.0f;
    float scale = 1.0f, focusDistance = 1800.0f, orthoWidth = 100.0f, fov = 0.0f;
    bool isOrthoView = false, ortho = false;
    if (cameraNode) {
        auto* cam = dynamic_cast<CameraObject*>(cameraNode->GetObjectRef());
        if (!cam) {
            return nullptr;
        }
        fov = cam->GetFOV(t);
        // The result can be ignored: for other camera classes lens keeps the zoom of 1 and the
        // focus distance of 1800 set above.
        readPhysicalCameraParams(t, cam, cam->ClassID(), lens);
        tm = cameraNode->GetObjectTM(t);
        focusDistance = lens.focusDistance;
        scale = lens.zoom;
        ortho = cam->IsOrtho() != FALSE;
    } else if (view) {
        fov = view->GetFOV();
        scale = viewScale(view);
        focusDistance = view->GetFocalDist();
        if (!view->IsPerspView()) {
            isOrthoView = true;
            // An orthographic viewport has a width instead of an angle: a scale of 0.5 gives 200
            // units.
            orthoWidth = scale * 400.0f;
        }
        Matrix3 affine;
        view->GetAffineTM(affine);
        // The frame is read from a camera-to-world matrix, while the view supplies the opposite
        // direction.
        tm = Inverse(affine);
        ortho = !view->IsPerspView();
    } else {
        return nullptr;
    }
    int w = 0, h = 0;
    float aspect = 1.0f;
    outputSize(w, h, aspect);
    MesherCameraDesc desc;
    describe(desc, tm, params, fov, w, h, aspect);
    if (!fullResolution) {
        reduce(desc);
    }
    if (ortho) {
        // isOrthoView is set only for viewports. An orthographic scene camera passes false and
        // gets its width from the field of view at the focus distance, not from orthoWidth.
        return new (std::nothrow)
            MesherCameraOrthoScanline(desc, isOrthoView, orthoWidth, focusDistance, scale);
    }
    auto* camera = make<MesherCameraDefault>();
    if (camera) {
        camera->setView(desc);
    }
    return camera;
}

// Builds the camera that matches the production renderer's settings. It gathers the source's
// angle, lens and matrix, applies the renderer's overrides, chooses a kind, fills the description,
// adjusts it for stereo, and creates the camera. A node takes precedence over a view, and null is
// returned when neither is usable.
MesherCamera* createMesherCameraFromRenderer(INode* cameraNode, ViewExp* view, TimeValue t,
                                             const MesherParams& params, bool fullResolution,
                                             bool useRendererOutput) {
    Matrix3 tm;
    LensParams lens;
    lens.zoom = 1.0f;
    lens.shutterOffset = 1.0f;
    lens.focusDistance = 1800.0f;
    float orthoWidth = 100.0f, fov = 0.0f;
    bool isOrthoView = false, isDome = false, viewUsed = false, ortho = false, physical = false;
    Object* cameraObject = nullptr;
    if (cameraNode) {
        auto* cam = dynamic_cast<CameraObject*>(cameraNode->GetObjectRef());
        if (!cam) {
            return nullptr;
        }
        cameraObject = cam;
        fov = cam->GetFOV(t);
        const Class_ID id = cam->ClassID();
        isDome = id == kDomeCameraClassId;
        physical = readKovaPhysicalCameraParams(t, cam, id, lens);
        // The call stands to the left of ||, so it runs even when the read before it succeeded.
        physical = readPhysicalCameraParams(t, cam, id, lens) || physical;
        tm = cameraNode->GetObjectTM(t);
        ortho = cam->IsOrtho() != FALSE;
    } else if (view) {
        fov = view->GetFOV();
        lens.zoom = viewScale(view);
        if (!view->IsPerspView()) {
            isOrthoView = true;
            orthoWidth = lens.zoom * 400.0f;
        }
        viewUsed = true;
        lens.focusDistance = view->GetFocalDist();
        Matrix3 affine;
        view->GetAffineTM(affine);
        tm = Inverse(affine);
        ortho = !view->IsPerspView();
    } else {
        return nullptr;
    }
    int w = 0, h = 0;
    float aspect = 1.0f;
    outputSize(w, h, aspect);
    // Must come before describe, which copies the size and the angle and derives the vertical one
    // from them. Note the order h, w.
    applyRendererOutputOverrides(useRendererOutput, viewUsed, fov, lens.focusDistance, h, w);
    int cameraType = 0;
    const bool hasType = findParamInt(productionRenderer(), "camera_type", 0, cameraType);
    // The order of the tests is the priority: orthographic, then dome, then a non-zero renderer
    // camera type, then physical, then plain. A physical camera therefore becomes kind 3 when the
    // renderer has a type set.
    const int kind = ortho ? 2 : isDome ? 4 : hasType && cameraType != 0 ? 3 : physical ? 1 : 0;
    MesherCameraDesc desc;
    describe(desc, tm, params, fov, w, h, aspect);
    const StereoSettings stereo = readStereoSettings();
    if (stereo.enabled) {
        // Works on the full size, before the reduction. 1920 x 1080 halved to 960 x 1080 then
        // reduces to 100 x 112; the other way round the image would end up 50 wide.
        adjustViewForStereo(stereo, desc, lens.focusDistance);
    }
    if (!fullResolution) {
        reduce(desc);
    }
    // Handled here because createMesherCameraOfKind answers null for kind 0.
    if (kind == 0) {
        auto* camera = make<MesherCameraDefault>();
        if (camera) {
            camera->setView(desc);
        }
        return camera;
    }
    // Axis 2 makes a fallback dome look straight down -z.
    return createMesherCameraOfKind(kind, cameraObject, desc, params, fov, 2, isOrthoView,
                                    orthoWidth, lens);
}

// Creates the camera for kinds 1 to 4 and returns null for others. desc is changed in place when
// the dome of kind 4 has to be widened, so a caller should not count on its old contents
// afterwards.
MesherCamera* createMesherCameraOfKind(int kind, Object* cameraObject, MesherCameraDesc& desc,
                                       const MesherParams& params, float fov, int axis,
                                       bool isOrthoView, float orthoWidth, const LensParams& lens) {
    switch (kind) {
    case 1: {
        auto* camera = make<MesherCameraPhysical>();
        if (!camera) {
            return nullptr;
        }
        const float tilt[2] = {lens.tiltHorizontal, lens.tiltVertical};
        const float shift[2] = {lens.shiftHorizontal, lens.shiftVertical};
        camera->setup(desc, tilt, shift, lens.zoom, lens.shutterOffset, lens.focusDistance,
                      lens.bladeCount, lens.centerBias, lens.bladeRotation, lens.anisotropy);
        return camera;
    }
    case 2:
        // Type 7 is the orthographic model of createCameraModel.
        return createRendererCameraModel(7, desc, lens.focusDistance, lens.zoom, axis, isOrthoView,
                                         orthoWidth, params);
    case 3: {
        // Type 8, the pinhole model, serves when the renderer's type cannot be read; it is set
        // again after a failed read in case type was written to.
        int type = 8;
        if (!findParamInt(productionRenderer(), "camera_type", 0, type)) {
            type = 8;
        }
        return createRendererCameraModel(type, desc, lens.focusDistance, lens.zoom, axis,
                                         isOrthoView, orthoWidth, params);
    }
    case 4: {
        auto* dome = make<MesherCameraKovaDome>();
        if (!dome) {
            return nullptr;
        }
        // Read as the renderer has them; the dome's flip comes from the frame's handedness.
        int flip = 0;
        if (findParamInt(cameraObject, "flip_x", 0, flip)) {
            findParamInt(cameraObject, "flip_y", 0, flip);
        }
        dome->setup(desc);
        // The scene camera's dome is kept only if the plane at 0 on the grid's up axis shows up as
        // one connected area. Otherwise it is replaced below by a dome that looks along the
        // negative axis from the same position.
        if (dome->isPlaneFootprintConnected(params.gridUpAxis, 0.0f)) {
            return dome;
        }
        // The pixel count grows as the angle widens: at a fov of 2, a width of 100 becomes 314.
        desc.width = widenedSize(6.283185f, fov, desc.width);
        desc.height = widenedSize(6.283185f, fov, desc.height);
        desc.setFovPair(3.1415925f, 3.1415925f);
        const AxisViewFrame f = axisViewFrame(axis);
        desc.setFrame(desc.position, f.forward, f.up, f.right, desc.frameTransform);
        // Setup runs a second time because the dome was built from the description before these
        // changes.
        dome->setup(desc);
        return dome;
    }
    default:
        return nullptr;
    }
}

MesherCamera* createRendererCameraModel(int type, MesherCameraDesc& desc, float focusDistance,
                                        float zoom, int axis, bool isOrthoView, float orthoWidth,
                                        const MesherParams& params) {
    productionRenderer(); // asked as the renderer's bridge does; the answer is not used
    // The vertical angle goes on in degrees. The constants after it are the fish-eye settings,
    // which matter only to type 5.
    return createCameraModel(type, desc, focusDistance, zoom, axis,
                             float(double(desc.fovVertical) * 57.29577951308232), true, 2.0f, 1.0f,
                             isOrthoView, orthoWidth, params);
}

// Creates the camera for a renderer camera type. There are three outcomes: a dome for types 4 and
// 10 and for a type 9 that fails its probe, a plain pinhole for unknown types, and otherwise a
// renderer model wrapped in an override, with an approximator for types 2, 3, 5, 6 and 9. A failed
// allocation gives null.
MesherCamera* createCameraModel(int type, MesherCameraDesc& desc, float focusDistance, float zoom,
                                int axis, float fovVerticalDegrees, bool fishEyeAuto,
                                float fishEyeDistance, float fishEyeCurve, bool isOrthoView,
                                float orthoWidth, const MesherParams& params) {
    // Prepared for all types, though only makeDome uses it: same position as the view, looking
    // along the negative axis, with a field of view of about pi. The size is filled in when a dome
    // is made.
    MesherCameraDesc dome = desc;
    const AxisViewFrame frame = axisViewFrame(axis);
    dome.setFrame(desc.position, frame.forward, frame.up, frame.right, desc.frameTransform);
    dome.setFovPair(3.1415925f, 3.1415925f);
    const int W = desc.width, H = desc.height;
    auto makeDome = [&](int w, int h) -> MesherCamera* {
        auto* d = make<MesherCameraKovaDome>();
        if (d) {
            dome.width = w;
            dome.height = h;
            d->setup(dome);
        }
        return d;
    };
    // Owning pointers, so that each early return below frees what was already allocated.
    std::unique_ptr<KUtils::Camera> model;
    std::unique_ptr<MapToScreenApproximator> ownedApproximator;
    const Vector fwd = desc.forward, up = desc.up, right = desc.right;
    switch (type) {
    case 1: {
        auto* m = new (std::nothrow) KUtils::SphereCamera;
        model.reset(m);
        // A null model is not handled here; the test after the switch returns null for it. The
        // types with an approximator test both pointers at once.
        if (m) {
            m->setup(W, H, desc.fovHorizontal);
        }
        break;
    }
    case 2:
    case 3: {
        auto* m = new (std::nothrow) KUtils::CylindricCamera;
        model.reset(m);
        auto* a = new (std::nothrow) MapToScreenApproximatorCylinder;
        ownedApproximator.reset(a);
        if (!m || !a) {
            return nullptr;
        }
        // Type 3 differs from type 2 in using the orthographic form of the approximator and in
        // taking the vertical field of view in degrees.
        if (type == 2) {
            m->setup(W, H, desc.fovHorizontal, desc.fovVertical, 1, 0.0f);
            a->init(W, H, desc.fovHorizontal, desc.fovVertical, fwd, up, right, false);
        } else {
            m->setup(W, H, desc.fovHorizontal, desc.fovVertical, 0, fovVerticalDegrees);
            a->init(W, H, desc.fovHorizontal, fovVerticalDegrees, fwd, up, right, true);
        }
        break;
    }
    case 4:
        return makeDome(W, W);
    case 5: {
        auto* m = new (std::nothrow) KUtils::FishEyeCamera;
        model.reset(m);
        auto* a = new (std::nothrow) MapToScreenApproximatorSphere;
        ownedApproximator.reset(a);
        if (!m || !a) {
            return nullptr;
        }
        m->setup(W, H, desc.fovHorizontal, desc.fovVertical, fishEyeAuto, fishEyeDistance,
                 fishEyeCurve, 0.0f, 1.0f);
        // The approximator puts the image border at half of the angle it is given. At 1.5 times
        // the angle, a direction at half the real field of view lands two thirds of the way to the
        // border, or 33 of 50 pixels.
        a->init(W, H, 1.5f * desc.fovHorizontal, 1.5f * desc.fovVertical, fwd, up, right);
        break;
    }
    case 6: {
        auto* m = new (std::nothrow) KUtils::WarpedSphereCamera;
        model.reset(m);
        auto* a = new (std::nothrow) MapToScreenApproximatorSphere;
        ownedApproximator.reset(a);
        if (!m || !a) {
            return nullptr;
        }
        m->setup(W, H, desc.fovHorizontal);
        a->init(W, H, desc.fovHorizontal, desc.fovVertical, fwd, up, right);
        break;
    }
    case 7: {
        auto* m = new (std::nothrow) KUtils::OrthoCamera;
        model.reset(m);
        if (m) {
            // For a perspective source this is the visible width at the focus distance: pi/2 at a
            // distance of 1800 and a zoom of 1 gives 3600.
            const float width =
                isOrthoView ? orthoWidth
                            : std::tan(desc.fovHorizontal / 2.0f) * 2.0f * focusDistance * zoom;
            m->setup(W, H, width, desc.pixelAspect);
        }
        break;
    }
    case 8: {
        auto* m = new (std::nothrow) KUtils::PinholeCamera;
        model.reset(m);
        if (m) {
            m->setupLens(W, H, desc.fovHorizontal, desc.pixelAspect, 0.0f, 1.0f, 0.0f, 0, 6, 0.0f,
                         0.0f, 1.0f);
        }
        break;
    }
    case 9: {
        auto* m = new (std::nothrow) KUtils::PanoramaCamera;
        model.reset(m);
        auto* a = new (std::nothrow) MapToScreenApproximatorSphere;
        ownedApproximator.reset(a);
        if (!m || !a) {
            return nullptr;
        }
        m->setup(W, H, desc.fovHorizontal, desc.fovVertical);
        a->init(W, H, desc.fovHorizontal, desc.fovVertical, fwd, up, right);
        // The probe, in the model's own frame before it gets the view's (forward along y): a
        // ray of the margin rows that looks backwards fails it.
        const float fovV = float(double(fovVerticalDegrees) * 0.017453292519943295);
        const int m0 = (H + W) / 10;
        const float e = std::clamp(params.oceanExtraMargin, 0.0f, 10.0f);
        // The margins in pixels around the image. For 200 x 100 and an extra margin of 0.5, m0 is
        // 30, so mx = 130 and my = 80, and the probe covers rows -80 and 180 from column -130 to
        // 330.
        const int mx = int(float(W) * e + float(m0)), my = int(float(H) * e + float(m0));
        bool failed = false;
        for (int y : {-my, my + H}) {
            // The test of failed ends this row at the first backward ray and also keeps the second
            // row from starting.
            for (int x = -mx; x <= mx + W && !failed; ++x) {
                KUtils::CameraRay ray;
                m->getScreenRay(float(x), float(y), 0.0f, 0.0f, ray);
                failed = ray.direction.y < 0.0f;
            }
        }
        if (failed) {
            // Scales the larger side by the larger angle: 200 pixels at 2 radians give a square
            // dome of 314.
            const int size =
                widenedSize(3.1415925f, std::max(fovV, desc.fovHorizontal), std::max(H, W));
            return makeDome(size, size);
        }
        break;
    }
    case 10:
        return makeDome(3 * H, 3 * H);
    default: {
        auto* camera = make<MesherCameraDefault>();
        if (camera) {
            camera->setView(desc);
        }
        return camera;
    }
    }
    if (!model) {
        return nullptr;
    }
    // Types 1 and 6, the two sphere models, are the ones marked as having no left and right
    // borders.
    auto* over = new (std::nothrow) MesherCameraKovaOverride(type != 1 && type != 6);
    if (!over) {
        return nullptr;
    }
    // Owns the override from here on, so the return below deletes it together with the model it
    // has taken over.
    CameraGuard guard{over};
    // Has to come after the probe of type 9, which relies on the model's own frame with forward
    // along y.
    model->setFrame(Vec4(desc.position), Vec4(desc.forward), Vec4(desc.up), Vec4(desc.right));
    over->desc = desc;
    delete over->model;
    over->model = model.release();
    // adopt deletes the approximator itself when it fails, and the pointer has already been
    // released, so it is not freed twice.
    if (ownedApproximator && !over->approximator.adopt(ownedApproximator.release())) {
        return nullptr; // an override without its approximator is no camera
    }
    return guard.release();
}

// Finds the motion blur interval in ticks. The renderer's own interface is asked first, then an
// evaluator on the node's object; with neither, the result is false with start and end both at t.
// flag is always set to 0.
bool getRendererMoblurInterval(TimeValue t, INode* node, TimeValue& start, TimeValue& end,
                               uint8_t& flag) {
    flag = 0;
    start = end = t;
    Renderer* r = GetCOREInterface()->GetProductionRenderer();
    if (auto* mb = r ? dynamic_cast<IRendererMoblur*>(r->GetInterface(kRendererMoblurInterfaceId))
                     : nullptr) {
        start = t;
        // The duration is in frames: at t = 100, half a frame of 160 ticks ends at 180.
        end = TimeValue(std::trunc(double(mb->duration()) * double(GetTicksPerFrame()) + t));
        // The interval is filled in even when the answer is false, which happens when blur is off,
        // the node is null or its setting is not 1.
        return mb->isMotionBlurOn() && node && node->GetNodeMBSetting() == 1;
    }
    Object* base = node ? node->GetObjectRef() : nullptr;
    if (auto* ev =
            base ? static_cast<IMoblurEvaluator*>(base->GetInterface(kMoblurEvaluatorInterfaceId))
                 : nullptr) {
        // Both ends start at t, so an evaluator that writes nothing leaves an empty interval. The
        // results are cut to whole ticks whether or not it succeeds.
        double s = double(t), e = double(t);
        const bool ok = ev->evaluate(node, t, s, e);
        start = TimeValue(std::trunc(s));
        end = TimeValue(std::trunc(e));
        return ok;
    }
    return false;
}
