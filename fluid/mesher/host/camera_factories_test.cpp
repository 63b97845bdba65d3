/*
 * Exercises the camera factories against a small in-memory host. Test doubles for a camera, a
 * renderer and a motion-blur source are registered with the host core. Each test sets scene,
 * renderer or lens values, calls a factory or reader, and checks the concrete camera type and its
 * description. Parameters are written by numeric id here, while the factories look them up by
 * name, so the block tables tie the two together. The host core, the class descriptors and the
 * motion-blur switches are process-wide, so tests using the scene clear it on exit, and a
 * parameter block must be declared before an object using it is constructed.
 */
#include "fluid/mesher/host/camera_factories.h"

#include "fluid/mesher/mesher_params.h"
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/paramblock.h"
#include "platform/host/physical_camera.h"
#include "platform/host/viewport.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>

namespace {

using KovaHost::HostCore;
using KUtils::Vector;

// Displaces nothing: out is zeroed for whatever grid point is asked, so footprint checks see the
// flat ground plane.
struct Params final : MesherParams {
    void displacementAtGridPoint(Vector& out, const Vector&) override { out = Vector(); }
};

// Clears the scene from a destructor, so it also happens when a failed ASSERT returns early.
// Declare it first in a test: locals are destroyed in reverse order, so cameras held by later
// unique_ptrs go before the scene does.
struct SceneReset {
    ~SceneReset() { HostCore::instance().resetScene(); }
};

// A plain camera looking down its node's -z.
class TestCamera final : public CameraObject {
public:
    Class_ID ClassID() override { return Class_ID(0x4B56FA01, 1); }
    // Horizontal field of view in radians, the same at every time. The tests compare the camera's
    // fovHorizontal with this value directly.
    float GetFOV(TimeValue) override { return fov; }
    BOOL IsOrtho() override { return ortho; }
    float GetOrthoWidth(TimeValue) override { return 10.0f; }
    float fov = 1.0f;
    BOOL ortho = FALSE;
};

// A class of the test whose block 0 holds the parameters a declare function adds.
template <SClass_ID Super, ULONG A, class Base>
class BlockObject final : public Base {
public:
    struct Desc final : ClassDesc2 {
        int IsPublic() override { return 0; }
        // The cast to Animatable* comes before the conversion to void*, because a void* can only
        // be cast back to the exact type it was made from. Returning the derived pointer directly
        // could give a wrong address if Animatable is not its first base.
        void* Create(BOOL) override { return static_cast<Animatable*>(new BlockObject); }
        const MCHAR* ClassName() override { return u"TestBlockObject"; }
        SClass_ID SuperClassID() override { return Super; }
        Class_ID ClassID() override { return Class_ID(A, 7); }
        const MCHAR* Category() override { return u""; }
    };
    // One descriptor per template instantiation, built on first use. That avoids any dependence on
    // the initialisation order of globals.
    static Desc& desc() {
        static Desc d;
        return d;
    }
    static ParamBlockDesc2*& block() {
        static ParamBlockDesc2* b = nullptr;
        return b;
    }
    // Has the descriptor build the auto-constructed blocks, which arrive through SetReference. The
    // block's ParamBlockDesc2 must already be attached to desc(), otherwise there is nothing to
    // build and block_ stays null. The null initialiser of block_ runs before this body, so it
    // cannot wipe out what is stored here.
    BlockObject() { desc().MakeAutoParamBlocks(this); }
    Class_ID ClassID() override { return Class_ID(A, 7); }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    // Slot 0 is the single reference; any other index is ignored. The static_cast is unchecked and
    // relies on slot 0 receiving nothing but parameter blocks.
    void SetReference(int i, RefTargetHandle r) override {
        if (i == 0) {
            block_ = static_cast<IParamBlock2*>(r);
        }
    }
    IParamBlock2* block_ = nullptr;
};

// The renderer's settings by name, and its motion-blur interface when asked for.
class MoblurAnswer final : public IRendererMoblur {
public:
    bool isMotionBlurOn() override { return on; }
    float duration() override { return 0.5f; }
    bool on = true;
};
MoblurAnswer moblur;
// Decides whether the renderer offers its motion-blur interface at all, as opposed to moblur.on,
// which makes an offered interface say that blur is off. Both outlive a test, so a test that
// changes them has to put them back.
bool answerMoblur = false;

class TestRenderer final : public Renderer {
public:
    struct Desc final : ClassDesc2 {
        int IsPublic() override { return 0; }
        void* Create(BOOL) override { return static_cast<Animatable*>(new TestRenderer); }
        const MCHAR* ClassName() override { return u"TestRenderer"; }
        SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
        Class_ID ClassID() override { return Class_ID(0x4B56FA02, 1); }
        const MCHAR* Category() override { return u""; }
    };
    static Desc& desc() {
        static Desc d;
        return d;
    }
    TestRenderer() { desc().MakeAutoParamBlocks(this); }
    Class_ID ClassID() override { return Class_ID(0x4B56FA02, 1); }
    // Answers the address of a global, so the caller must not delete it. Both conditions are
    // needed: with answerMoblur false the renderer looks like one without motion-blur support.
    BaseInterface* GetInterface(Interface_ID id) override {
        return answerMoblur && id == kRendererMoblurInterfaceId ? &moblur : nullptr;
    }
    int NumRefs() override { return 1; }
    RefTargetHandle GetReference(int i) override { return i == 0 ? block_ : nullptr; }
    void SetReference(int i, RefTargetHandle r) override {
        if (i == 0) {
            block_ = static_cast<IParamBlock2*>(r);
        }
    }
    IParamBlock2* block_ = nullptr;
};

// Builds the renderer's parameter table once and keeps it for the whole process. The ids 0 to 5
// are what the tests pass to SetValue, and the names are what the factories search for, so neither
// can change alone.
ParamBlockDesc2& rendererBlock() {
    static ParamBlockDesc2* b = [] {
        auto* d = new ParamBlockDesc2(0, u"TestRendererParams", 0, &TestRenderer::desc(),
                                      P_AUTO_CONSTRUCT, 0);
        d->AddParam(0, u"output_width", TYPE_INT, 0, 0, p_default, 800, p_end);
        d->AddParam(1, u"output_height", TYPE_INT, 0, 0, p_default, 600, p_end);
        d->AddParam(2, u"output_getsetsfrommax", TYPE_INT, 0, 0, p_default, 0, p_end);
        d->AddParam(3, u"camera_overrideFOV", TYPE_INT, 0, 0, p_default, 0, p_end);
        // In degrees, unlike the radians of the camera description: 90 becomes about 1.5708 when
        // the override is on.
        d->AddParam(4, u"camera_fov", TYPE_FLOAT, 0, 0, p_default, 90.0f, p_end);
        d->AddParam(5, u"camera_type", TYPE_INT, 0, 0, p_default, 0, p_end);
        return d;
    }();
    return *b;
}

// Makes TestRenderer the production renderer and returns its block, or null if the host created
// none. The order matters: the parameter table must exist before an instance is constructed, and
// the class must be in the directory before the host is told to use it. The lookup keeps a second
// call from registering the class twice.
IParamBlock2* useTestRenderer() {
    rendererBlock();
    auto& dir = KovaHost::ClassDirectory::instance();
    if (!dir.find(RENDERER_CLASS_ID, TestRenderer::desc().ClassID())) {
        dir.add(&TestRenderer::desc(), nullptr, 0);
    }
    HostCore::instance().setRendererClass(TestRenderer::desc().ClassID());
    auto* r = static_cast<TestRenderer*>(HostCore::instance().GetProductionRenderer());
    return r ? r->block_ : nullptr;
}

// Compares each component with an absolute tolerance, since rotated and normalised floats rarely
// match exactly.
void expectVector(Vector a, Vector b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-5f) << what;
    EXPECT_NEAR(a.y, b.y, 1e-5f) << what;
    EXPECT_NEAR(a.z, b.z, 1e-5f) << what;
}

// A camera at (1, 2, 3) looking along +x (its -z), up +z.
INode* cameraNode(CameraObject* cam) {
    INode* n = HostCore::instance().CreateObjectNode(cam);
    // The rows are right, up, back and position. The camera looks along its own -z, so forward is
    // minus row 2: -(-1, 0, 0) = (1, 0, 0).
    n->SetNodeTM(0, Matrix3(Point3(0, -1, 0), Point3(0, 0, 1), Point3(-1, 0, 0), Point3(1, 2, 3)));
    return n;
}

TEST(CreateMesherCamera, FromACameraNodeAndFromViewports) {
    SceneReset reset;
    Params params;
    HostCore::instance().setRenderOutput(1920, 1080, 1.0f);
    auto* cam = new TestCamera;
    INode* node = cameraNode(cam);
    for (bool fromRenderer : {false, true}) {
        // Both factories share one signature, so a function pointer runs the same checks on each.
        // With no renderer settings in play they have to agree.
        auto make = fromRenderer ? createMesherCameraFromRenderer : createMesherCamera;
        std::unique_ptr<MesherCamera> c(make(node, nullptr, 0, params, true, false));
        auto* d = dynamic_cast<MesherCameraDefault*>(c.get());
        ASSERT_TRUE(d) << fromRenderer;
        expectVector(d->desc.position, Vector(1, 2, 3), "position = row 3");
        expectVector(d->desc.forward, Vector(1, 0, 0), "forward = -row 2");
        // setView scales up and right to the image plane: their directions are the rows'.
        expectVector(KUtils::normaliseOrKeep(d->desc.up), Vector(0, 0, 1), "up = row 1");
        expectVector(KUtils::normaliseOrKeep(d->desc.right), Vector(0, -1, 0), "right = row 0");
        EXPECT_EQ(d->desc.width, 1920);
        EXPECT_FLOAT_EQ(d->desc.fovHorizontal, 1.0f);
        // The vertical angle is the horizontal one scaled linearly by the aspect ratio, 1.0 * 1080
        // / 1920 = 0.5625, and not derived through tangents.
        EXPECT_FLOAT_EQ(d->desc.fovVertical, 1080.0f / 1920.0f);
        // Without full resolution the width is fixed at 100 and the height follows the aspect: 100
        // * 1080 / 1920 = 56.25, stored as 56.
        c.reset(make(node, nullptr, 0, params, false, false));
        EXPECT_EQ(c->desc.width, 100);
        EXPECT_EQ(c->desc.height, 56);
    }
    // An orthographic viewport of width 50: the ortho camera spans scale * 400 = 50.
    ViewCamera vc;
    vc.perspective = false;
    vc.orthoWidth = 50;
    vc.eye = Point3(0, -10, 0);
    std::string why;
    // The fields have to be filled in before setUp, which checks them and puts the reason for a
    // refusal in why. The ViewExp is built from the finished camera.
    ASSERT_TRUE(vc.setUp(why));
    ViewExp ortho(vc);
    std::unique_ptr<MesherCamera> c(createMesherCamera(nullptr, &ortho, 0, params, true, false));
    auto* o = dynamic_cast<MesherCameraOrthoScanline*>(c.get());
    ASSERT_TRUE(o);
    EXPECT_FLOAT_EQ(o->orthoWidth, 50.0f);
    expectVector(o->desc.forward, Vector(0, 1, 0), "the view's forward");
    expectVector(o->desc.position, Vector(0, -10, 0), "the eye");
    // A zero output width is taken as 1 in the ratios: nothing infinite reaches the camera.
    HostCore::instance().setRenderOutput(0, 1080, 1.0f);
    // Dividing 1080 by the raw width of 0 would give infinity. The reduced width stays 100 because
    // it does not depend on the output size.
    c.reset(createMesherCamera(node, nullptr, 0, params, false, false));
    ASSERT_TRUE(c);
    EXPECT_TRUE(std::isfinite(c->desc.fovVertical));
    EXPECT_EQ(c->desc.width, 100);
}

TEST(CreateCameraModel, TheTypeTable) {
    Params params;
    struct Case {
        int type;
        const char* kind; // override / dome / default
        bool bounded;
    };
    // Type 9 is left out because its result depends on the field of view; it is checked separately
    // below.
    const Case cases[] = {{1, "override", false}, {2, "override", true}, {3, "override", true},
                          {4, "dome", true},      {5, "override", true}, {6, "override", false},
                          {7, "override", true},  {8, "override", true}, {10, "dome", true},
                          {11, "default", true}};
    for (const Case& k : cases) {
        MesherCameraDesc desc;
        desc.width = 320;
        desc.height = 240;
        desc.setFov(1.0f);
        std::unique_ptr<MesherCamera> c(
            createCameraModel(k.type, desc, 100, 1, 2, 30, true, 2, 1, false, 100, params));
        ASSERT_TRUE(c) << k.type;
        const char* got = dynamic_cast<MesherCameraKovaOverride*>(c.get()) ? "override"
                          : dynamic_cast<MesherCameraKovaDome*>(c.get())   ? "dome"
                          : dynamic_cast<MesherCameraDefault*>(c.get())    ? "default"
                                                                           : "other";
        EXPECT_STREQ(got, k.kind) << k.type;
        EXPECT_EQ(c->isBounded(), k.bounded) << k.type;
        if (auto* o = dynamic_cast<MesherCameraKovaOverride*>(c.get())) {
            const bool approximated = k.type == 2 || k.type == 3 || k.type == 5 || k.type == 6;
            // The approximator counts the cameras holding it. Types 2, 3, 5 and 6 take one, giving
            // a count of 1, while the override types 1, 7 and 8 work without and leave it at 0.
            EXPECT_EQ(o->approximator.holders(), approximated ? 1 : 0) << k.type;
        }
        if (k.type == 10) {
            // Type 10 makes a square image from the height, not the width: 320 x 240 becomes 720 x
            // 720.
            EXPECT_EQ(c->desc.width, 3 * 240);
            EXPECT_EQ(c->desc.height, 3 * 240);
        }
        if (k.type == 4) {
            EXPECT_EQ(c->desc.height, 320) << "height = width";
        }
    }
    // The panorama probe: wider than half a turn, the margin rays look backwards; the dome of
    // trunc(3.1415925 / max(fov) * max(W, H)) takes its place.
    MesherCameraDesc wide;
    wide.width = 400;
    wide.height = 100;
    // 4 radians is more than half a turn (about 3.14), which is what makes the probe fail. The
    // dome then gets trunc(3.1415925 / 4 * 400) = 314 pixels on each side.
    wide.setFovPair(4.0f, 1.0f);
    std::unique_ptr<MesherCamera> c(
        createCameraModel(9, wide, 100, 1, 2, 1.0f * 57.29578f, true, 2, 1, false, 100, params));
    ASSERT_TRUE(dynamic_cast<MesherCameraKovaDome*>(c.get()));
    EXPECT_EQ(c->desc.width, int(std::trunc(3.1415925f / 4.0f * 400.0f)));
    EXPECT_EQ(c->desc.height, c->desc.width);
    MesherCameraDesc narrow;
    narrow.width = 400;
    narrow.height = 300;
    // At 0.8 radians even the margin rays still point forwards, so the panorama model is kept and
    // no dome replaces it.
    narrow.setFovPair(0.8f, 0.6f);
    c.reset(
        createCameraModel(9, narrow, 100, 1, 2, 0.6f * 57.29578f, true, 2, 1, false, 100, params));
    EXPECT_TRUE(dynamic_cast<MesherCameraKovaOverride*>(c.get())) << "the probe passes";
}

TEST(RendererSettings, OutputFovAndCameraType) {
    SceneReset reset;
    Params params;
    IParamBlock2* r = useTestRenderer();
    ASSERT_TRUE(r);
    HostCore::instance().setRenderOutput(640, 480, 1.0f);
    int w = 640, h = 480;
    float fov = 1.0f, focus = 100.0f;
    // Height comes before width in this signature. Both are int references, so swapping them would
    // compile and silently exchange the sizes.
    applyRendererOutputOverrides(true, false, fov, focus, h, w);
    EXPECT_EQ(w, 800) << "output_getsetsfrommax 0 takes the renderer's size";
    EXPECT_EQ(h, 600);
    r->SetValue(2, 0, 1);
    w = 640, h = 480;
    applyRendererOutputOverrides(true, false, fov, focus, h, w);
    EXPECT_EQ(w, 640) << "1 keeps the host's";
    r->SetValue(2, 0, 0);
    w = 640, h = 480;
    applyRendererOutputOverrides(false, false, fov, focus, h, w);
    EXPECT_EQ(w, 640) << "without the renderer output";
    EXPECT_EQ(fov, 1.0f) << "no override";
    r->SetValue(3, 0, 1);
    // The field-of-view override applies even though the renderer's output size is not requested;
    // the two settings are independent.
    applyRendererOutputOverrides(false, true, fov, focus, h, w);
    const float newFov = float(90.0 * 0.017453292519943295);
    EXPECT_FLOAT_EQ(fov, newFov);
    // The focus distance shrinks as the view widens: 100 * 1.0 / 1.5708 is about 63.66.
    EXPECT_FLOAT_EQ(focus, 100.0f * 1.0f / newFov) << "a viewport scales its focus distance";
    // Both values are changed in place by the call, so they are restored before the camera-node
    // case.
    fov = 1.0f;
    focus = 100.0f;
    applyRendererOutputOverrides(false, false, fov, focus, h, w);
    EXPECT_FLOAT_EQ(focus, 100.0f) << "a camera node does not";
    // Switches the override off again so that it does not affect the cameras built below.
    r->SetValue(3, 0, 0);

    // Kind 3 takes the renderer's camera type; kind 3 without it is type 8 (a pinhole model).
    auto* cam = new TestCamera;
    INode* node = cameraNode(cam);
    // Renderer type 7 is the orthographic model. The output size flag was put back to 0 above, so
    // the camera also takes the renderer's width of 800 rather than the host's 640.
    r->SetValue(5, 0, 7);
    std::unique_ptr<MesherCamera> c(
        createMesherCameraFromRenderer(node, nullptr, 0, params, true, true));
    auto* o = dynamic_cast<MesherCameraKovaOverride*>(c.get());
    ASSERT_TRUE(o);
    EXPECT_TRUE(dynamic_cast<KUtils::OrthoCamera*>(o->model));
    EXPECT_EQ(c->desc.width, 800);
    HostCore::instance().setRendererClass(KovaHost::DEFAULT_RENDERER_CLASS_ID); // none loaded
    MesherCameraDesc desc;
    LensParams lens;
    lens.zoom = 1;
    lens.focusDistance = 100;
    c.reset(createMesherCameraOfKind(3, cam, desc, params, 1.0f, 2, false, 100, lens));
    o = dynamic_cast<MesherCameraKovaOverride*>(c.get());
    ASSERT_TRUE(o);
    EXPECT_TRUE(dynamic_cast<KUtils::PinholeCamera*>(o->model));
    // With no renderer loaded no parameter can be found, so the values passed in must come back
    // unchanged even with both flags set.
    w = 640, h = 480, fov = 1.0f;
    applyRendererOutputOverrides(true, true, fov, focus, h, w);
    EXPECT_EQ(w, 640) << "missing parameters keep the defaults";
    EXPECT_EQ(fov, 1.0f);
    // A kind outside 1 to 4 answers null rather than a default camera.
    EXPECT_FALSE(createMesherCameraOfKind(5, cam, desc, params, 1.0f, 2, false, 100, lens));
}

// Kind 4: a dome whose footprint on the ground plane breaks up is widened by 2 pi / fov and
// turned to look along the axis. A degenerate field of view (0, below 0, under 1e-4 or NaN)
// widens nothing (the pixel count is kept); a count past the int range saturates.
TEST(CreateMesherCameraOfKind, TheDomeWidensByItsFieldOfView) {
    Params params;
    params.gridUpAxis = 2;
    TestCamera cam;
    LensParams lens;
    // 10 above the plane z = 0 looking straight down: a 7-radian dome wraps past the zenith,
    // so the corners of its top row see the plane again behind a gap.
    auto broken = [] {
        MesherCameraDesc d;
        d.width = 320;
        d.height = 240;
        d.setFrame(Vector(0, 0, 10), Vector(0, 0, -1), Vector(0, 1, 0), Vector(1, 0, 0),
                   KUtils::RowMatrix34{});
        // 7 radians exceeds a full turn (about 6.283), which makes the dome wrap over itself.
        d.setFovPair(7.0f, 7.0f);
        return d;
    };
    {
        // Checks the fixture before relying on it: if the footprint were connected, the dome would
        // be kept as it is and the sizes below would not test the widening.
        MesherCameraKovaDome probe;
        probe.setup(broken());
        ASSERT_FALSE(probe.isPlaneFootprintConnected(2, 0.0f)) << "the fixture breaks up";
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The divisor is the fov argument, not the 7 radians in the description. For 7.0 the size is
    // 287 x 215, slightly smaller than the input; for 0.5 it grows to 4021 x 3015. The last four
    // rows are degenerate views that must leave 320 x 240 alone.
    struct Case {
        float fov;
        int width, height;
    } cases[] = {
        {7.0f, int(std::trunc(6.283185f / 7.0f * 320.0f)),
         int(std::trunc(6.283185f / 7.0f * 240.0f))},
        {0.5f, int(std::trunc(6.283185f / 0.5f * 320.0f)),
         int(std::trunc(6.283185f / 0.5f * 240.0f))},
        {0.0f, 320, 240},
        {-1.0f, 320, 240},
        {nan, 320, 240},
        {1e-30f, 320, 240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fov);
        // Built anew for each case, because the factory takes the description by non-const
        // reference and may alter it.
        MesherCameraDesc desc = broken();
        std::unique_ptr<MesherCamera> dome(
            createMesherCameraOfKind(4, &cam, desc, params, c.fov, 2, false, 100, lens));
        ASSERT_TRUE(dynamic_cast<MesherCameraKovaDome*>(dome.get()));
        EXPECT_EQ(dome->desc.width, c.width);
        EXPECT_EQ(dome->desc.height, c.height);
        // The widened dome covers half a turn whatever angle was passed in, including the
        // degenerate ones.
        EXPECT_FLOAT_EQ(dome->desc.fovHorizontal, 3.1415925f);
        EXPECT_FLOAT_EQ(dome->desc.forward.z, -1.0f) << "looks down the axis";
    }
    // A connected footprint is kept as it is.
    MesherCameraDesc plain = broken();
    // At 1 radian the footprint is in one piece, so neither size nor angle changes, even with a
    // fov argument of 0.
    plain.setFovPair(1.0f, 1.0f);
    std::unique_ptr<MesherCamera> dome(
        createMesherCameraOfKind(4, &cam, plain, params, 0.0f, 2, false, 100, lens));
    ASSERT_TRUE(dome);
    EXPECT_EQ(dome->desc.width, 320);
    EXPECT_FLOAT_EQ(dome->desc.fovHorizontal, 1.0f);
    // A wide image over the smallest usable view: 2 pi / 1e-4 x 40000 passes the int range.
    MesherCameraDesc wideImage = broken();
    // 6.283185 / 1e-4 * 40000 is about 2.5e9, above INT_MAX (2147483647). Converting such a float
    // to int is undefined in C++, so the count has to be clamped first. 1e-4 itself still counts
    // as usable; the cutoff lies below it.
    wideImage.width = 40000;
    dome.reset(createMesherCameraOfKind(4, &cam, wideImage, params, 1e-4f, 2, false, 100, lens));
    ASSERT_TRUE(dome);
    EXPECT_EQ(dome->desc.width, INT_MAX);

    // The panorama's fallback dome divides by the larger field of view the same way.
    MesherCameraDesc wide;
    wide.width = 400;
    wide.height = 100;
    wide.setFovPair(4.0f, 1.0f);
    // The NaN is the vertical angle in degrees. The larger side, 400, is then kept unscaled, where
    // the valid angles of the earlier panorama case gave 314.
    std::unique_ptr<MesherCamera> c(
        createCameraModel(9, wide, 100, 1, 2, nan, true, 2, 1, false, 100, params));
    ASSERT_TRUE(dynamic_cast<MesherCameraKovaDome*>(c.get()));
    EXPECT_EQ(c->desc.width, 400);
    EXPECT_EQ(c->desc.height, 400);
}

TEST(Stereo, TheRigReadAndTheViewAdjustment) {
    SceneReset reset;
    auto* rig = new KovaHost::StereoRig;
    HostCore::instance().CreateObjectNode(rig);
    IParamBlock2* b = rig->block();
    b->SetValue(2, 0, 2.0f); // eye distance
    StereoSettings s = readStereoSettings();
    EXPECT_TRUE(s.enabled);
    EXPECT_FLOAT_EQ(s.eyeDistance, 2.0f);
    // Layout 2 disables stereo even though the rig's own switch, parameter 0, is still on.
    b->SetValue(7, 0, 2);
    EXPECT_FALSE(readStereoSettings().enabled) << "output_layout 2 switches stereo off";
    b->SetValue(7, 0, 1);
    EXPECT_TRUE(readStereoSettings().verticalLayout);
    // The layout is still 1 here, so the false answer comes from the switch alone.
    b->SetValue(0, 0, 0);
    EXPECT_FALSE(readStereoSettings().enabled);

    // Interocular methods move the eye by 0, -e/2, +e/2 along right and back by e / tan(fovH/2).
    for (int method : {0, 1, 2}) {
        MesherCameraDesc d;
        d.width = 200;
        d.height = 100;
        d.setFrame(Vector(0, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), Vector(1, 0, 0),
                   KUtils::RowMatrix34::identity());
        d.setFov(1.0f);
        StereoSettings st;
        st.enabled = true;
        st.eyeDistance = 2.0f;
        st.interocularMethod = method;
        // Keeps the full image size, so this loop sees the eye movement without the halving tested
        // in the next one.
        st.adjustResolution = true;
        float focus = 100.0f;
        adjustViewForStereo(st, d, focus);
        // For an eye distance of 2 and a horizontal view of 1 radian, the eye moves back 2 /
        // tan(0.5), about 3.66. Forward is +y, so that shows up as a negative y; the sideways half
        // distance of 1 lies along x.
        const float back = 2.0f / std::tan(0.5f), side = method == 0   ? 0.0f
                                                         : method == 1 ? -1.0f
                                                                       : 1.0f;
        expectVector(d.position, Vector(side, -back, 0), "the eye");
        EXPECT_EQ(d.width, 200);
    }
    for (bool vertical : {false, true}) {
        MesherCameraDesc d;
        d.width = 200;
        d.height = 100;
        d.setFov(1.0f);
        StereoSettings st;
        st.enabled = true;
        st.eyeDistance = 1.0f;
        st.verticalLayout = vertical;
        float focus = 100.0f;
        adjustViewForStereo(st, d, focus);
        // With adjustResolution off the two eyes share the image: side by side halves the width to
        // 100 x 100, stacked halves the height to 200 x 50. The vertical angle follows the new
        // aspect, 1.0 and 0.25 radians here.
        EXPECT_EQ(d.width, vertical ? 200 : 100);
        EXPECT_EQ(d.height, vertical ? 50 : 100);
        EXPECT_FLOAT_EQ(d.fovVertical, float(d.height) * 1.0f / float(d.width));
    }
}

ParamBlockDesc2* kovaCameraBlock(ClassDesc2& desc) {
    auto* d = new ParamBlockDesc2(0, u"KovaPhysical", 0, &desc, P_AUTO_CONSTRUCT, 0);
    const MCHAR* floats[] = {u"lens_tilt",      u"lens_horTilt",    u"horizontal_shift",
                             u"vertical_shift", u"zoom_factor",     u"focus_distance",
                             u"shutter_offset", u"blades_rotation", u"anisotropy",
                             u"center_bias"};
    // Each parameter defaults to a different multiple of 1/8, so a reader that mixes up two names
    // is caught. Eighths are exact in binary, which allows EXPECT_EQ instead of a tolerance.
    for (int i = 0; i < 10; ++i) {
        d->AddParam(ParamID(i), floats[i], TYPE_FLOAT, 0, 0, p_default, float(i + 1) / 8.0f, p_end);
    }
    d->AddParam(10, u"use_blades", TYPE_INT, 0, 0, p_default, 1, p_end);
    d->AddParam(11, u"blades_number", TYPE_INT, 0, 0, p_default, 7, p_end);
    return d;
}

TEST(LensReaders, BothCamerasEveryField) {
    SceneReset reset;
    KovaHost::PhysicalCamera host;
    IParamBlock2* b = host.block();
    // These go to ids 3 to 11 in the host camera's own order, with horizontal tilt before
    // vertical. The other camera's table starts with the vertical tilt.
    const float values[] = {0.1f, 0.2f, 0.3f, 0.4f, 1.5f, 250.0f, 0.25f, 0.6f, 0.7f};
    for (int i = 0; i < 9; ++i) {
        b->SetValue(ParamID(3 + i), 0, values[i]);
    }
    b->SetValue(12, 0, TRUE);
    b->SetValue(13, 0, 5);
    // Stored in degrees by this camera, so the reader converts it: 90 becomes pi / 2 radians.
    b->SetValue(14, 0, 90.0f);
    LensParams lens;
    ASSERT_TRUE(readPhysicalCameraParams(0, &host, host.ClassID(), lens));
    EXPECT_EQ(lens.tiltHorizontal, 0.1f);
    EXPECT_EQ(lens.tiltVertical, 0.2f);
    EXPECT_EQ(lens.shiftHorizontal, 0.3f);
    EXPECT_EQ(lens.shiftVertical, 0.4f);
    EXPECT_EQ(lens.zoom, 1.5f);
    EXPECT_EQ(lens.focusDistance, 250.0f);
    EXPECT_EQ(lens.shutterOffset, 0.25f);
    EXPECT_EQ(lens.anisotropy, 0.6f);
    EXPECT_EQ(lens.centerBias, 0.7f);
    EXPECT_EQ(lens.bladeCount, 5);
    EXPECT_FLOAT_EQ(lens.bladeRotation, 3.14159265f / 2);
    // The stored count is still 5; with the switch off the reader has to report 0 instead.
    b->SetValue(12, 0, FALSE);
    ASSERT_TRUE(readPhysicalCameraParams(0, &host, host.ClassID(), lens));
    EXPECT_EQ(lens.bladeCount, 0) << "blades off";
    LensParams untouched;
    // A marker value: a reader given the wrong class id must answer false without writing to the
    // record.
    untouched.zoom = 9;
    EXPECT_FALSE(readPhysicalCameraParams(0, &host, Class_ID(1, 2), untouched));
    EXPECT_FALSE(readKovaPhysicalCameraParams(0, &host, host.ClassID(), untouched));
    EXPECT_EQ(untouched.zoom, 9.0f);

    using KovaCam = BlockObject<CAMERA_CLASS_ID, 0x405e3fee, HelperObject>;
    // Has to run before kova is constructed, since the constructor builds its block from this
    // table. Being static, the table is added to the descriptor once even if the test is repeated.
    static ParamBlockDesc2* kb = kovaCameraBlock(KovaCam::desc());
    (void)kb;
    KovaCam kova;
    LensParams k;
    // The class id is passed separately, and the reader goes by that argument: the test object's
    // own ClassID() has 7 as its second part and would not match the constant.
    ASSERT_TRUE(readKovaPhysicalCameraParams(0, &kova, kKovaPhysicalCameraClassId, k));
    EXPECT_EQ(k.tiltVertical, 1 / 8.0f);
    EXPECT_EQ(k.tiltHorizontal, 2 / 8.0f);
    EXPECT_EQ(k.shiftHorizontal, 3 / 8.0f);
    EXPECT_EQ(k.shiftVertical, 4 / 8.0f);
    EXPECT_EQ(k.zoom, 5 / 8.0f);
    EXPECT_EQ(k.focusDistance, 6 / 8.0f);
    EXPECT_EQ(k.shutterOffset, 7 / 8.0f);
    // This camera's rotation is taken as radians already, so 1.0 is passed through without the
    // degree conversion of the host camera.
    EXPECT_EQ(k.bladeRotation, 8 / 8.0f) << "as stored";
    EXPECT_EQ(k.anisotropy, 9 / 8.0f);
    EXPECT_EQ(k.centerBias, 10 / 8.0f);
    EXPECT_EQ(k.bladeCount, 7);
    kova.block_->SetValue(10, 0, 0);
    ASSERT_TRUE(readKovaPhysicalCameraParams(0, &kova, kKovaPhysicalCameraClassId, k));
    EXPECT_EQ(k.bladeCount, 0);
}

class Evaluator final : public IMoblurEvaluator {
public:
    bool evaluate(INode*, TimeValue t, double& s, double& e) override {
        // The fractional offsets show how the times become integers: 279.3 and 360.7 turn into 279
        // and 360, so they are cut, not rounded.
        s = t - 40.7;
        e = t + 40.7;
        return true;
    }
};

class EvaluatedObject final : public GeomObject {
public:
    void* GetInterface(ULONG id) override {
        // The cast to IMoblurEvaluator* must happen before the pointer becomes void*, because the
        // caller casts it back to that type. The evaluator is a member, so it lives as long as
        // this object and is not the caller's to delete.
        return id == kMoblurEvaluatorInterfaceId ? static_cast<IMoblurEvaluator*>(&ev) : nullptr;
    }
    Evaluator ev;
};

TEST(RendererMoblurInterval, InterfaceEvaluatorOrNeither) {
    SceneReset reset;
    useTestRenderer();
    INode* node = HostCore::instance().CreateObjectNode(new EvaluatedObject);
    TimeValue start = 0, end = 0;
    uint8_t flag = 7;
    answerMoblur = true;
    // The node's own setting of 0 makes the answer false, yet the interval is still written. A
    // duration of 0.5 frames is 80 ticks, so a frame is 160 ticks and the interval runs from 320
    // to 400.
    EXPECT_FALSE(getRendererMoblurInterval(320, node, start, end, flag)) << "node setting 0";
    EXPECT_EQ(end, 320 + 80);
    EXPECT_EQ(flag, 0);
    node->setMotionBlur(1);
    EXPECT_TRUE(getRendererMoblurInterval(320, node, start, end, flag));
    EXPECT_EQ(start, 320);
    EXPECT_EQ(end, 400);
    // An interface that says blur is off settles the matter: the object still has an evaluator
    // that would answer true, but it is not used as a fallback.
    moblur.on = false;
    EXPECT_FALSE(getRendererMoblurInterval(320, node, start, end, flag));
    moblur.on = true;
    // With the interface gone, the node's object is asked for its evaluator instead.
    answerMoblur = false;
    EXPECT_TRUE(getRendererMoblurInterval(320, node, start, end, flag)) << "the evaluator";
    EXPECT_EQ(start, 279);
    EXPECT_EQ(end, 360);
    // A node with no object has no evaluator either. The interval then collapses to the requested
    // time, and the flag is cleared from its marker value of 3.
    INode* plain = HostCore::instance().CreateObjectNode(nullptr);
    flag = 3;
    EXPECT_FALSE(getRendererMoblurInterval(160, plain, start, end, flag));
    EXPECT_EQ(start, 160);
    EXPECT_EQ(end, 160);
    EXPECT_EQ(flag, 0);
}

} // namespace
