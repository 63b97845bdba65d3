/*
 * Builds small scenes in the process-wide HostCore, renders them with renderHostScene and compares
 * the frames, warnings, log and recorded calls with values worked out by hand. Probe geometry,
 * lights and materials hand their render side to the driver through GetInterface. They report back
 * through the shared `calls` list or through members of their own, which a test reads before it
 * resets the scene. Since the scene and the notification handlers outlive a single test, the
 * rendering tests start from resetScene and undo what they registered. The last test skips the
 * driver and shades a hand-filled interface directly.
 */
#include "platform/kova/render/sequence_data.h"
#include "platform/krender/krender_driver.h"

#include "platform/host/host_core.h"
#include "platform/host/light_desc.h"
#include "platform/host/mtl.h"
#include "platform/host/notify.h"
#include "platform/host/render_classes.h"
#include "platform/host/square_testing.h"
#include "platform/host/texmap.h"
#include "platform/host/triobj.h"
#include "platform/kova/render/bsdf.h"
#include "platform/kova/render/kova_context.h"
#include "platform/kova/render/light_interface.h"
#include "platform/kova/render/test_bsdfs.h"
#include "platform/kova/valloc.h"
#include "platform/krender/kova_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using KovaHost::HostCore;

// The common record of the probes and of onNotify, in the order of arrival. It is cleared just
// before a render whose order is compared. It has no lock, so code that runs on the render threads
// must count in atomics instead, as the light and BSDF probes below do.
std::vector<std::string> calls;

std::string nameOf(INode* n) {
    return KovaHost::toUtf8(n->GetName());
}

// Records the instance's part of the call order. init is left to the base class, which supplies
// the `node` that deleteRenderInstance names later.
struct ProbeInstance : KRenderInstance {
    void renderBegin(TimeValue, KovaCore*) override { calls.push_back("instance renderBegin"); }
    void frameBegin(TimeValue, KovaCore*) override { calls.push_back("instance frameBegin"); }
    void compileGeometry(KovaCore*) override { calls.push_back("instance compile"); }
    void frameEnd(KovaCore*) override { calls.push_back("instance frameEnd"); }
    void renderEnd(KovaCore*) override { calls.push_back("instance renderEnd"); }
};

struct ProbeRenderObject : KRenderObject {
    // Recorded before the base call, so the line stands ahead of anything init might trigger. One
    // "init a" for a two-frame render shows that init belongs to the render and not to the frame.
    int init(const ObjectState& os, INode* node, KovaCore* core) override {
        calls.push_back("init " + nameOf(node));
        return KRenderObject::init(os, node, core);
    }
    KRenderInstance* newRenderInstance(INode* node, KovaCore* core, int id) override {
        calls.push_back("new " + nameOf(node));
        auto* i = new ProbeInstance;
        // The instance must be initialised before it is handed out: its node is read again when it
        // is deleted.
        i->init(this, node, core, id);
        return i;
    }
    void deleteRenderInstance(KRenderInstance* i) override {
        // The name is taken first, while the instance still exists; after the base call `i` must
        // not be touched.
        calls.push_back("delete " + nameOf(i->node));
        KRenderObject::deleteRenderInstance(i);
    }
    void renderBegin(TimeValue, KovaCore*) override { calls.push_back("object renderBegin"); }
    void frameBegin(TimeValue, KovaCore*) override { calls.push_back("object frameBegin"); }
    void frameEnd(KovaCore*) override { calls.push_back("object frameEnd"); }
    void renderEnd(KovaCore*) override { calls.push_back("object renderEnd"); }
};

struct ProbeObject : GeomObject {
    // Held by value, so the render object lives exactly as long as the geometry object and must
    // not be deleted by whoever asks for it.
    ProbeRenderObject render;
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 1); }
    void* GetInterface(ULONG id) override {
        // The pointer travels as void*, and the receiver can cast it back only to the type it left
        // as. The cast to KRenderObject* therefore has to come before the conversion to void*;
        // every other id gets null.
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

// Turns a notification into one line of `calls`. The type behind callParam depends on the code, so
// each case casts to the type that belongs to its own code, and codes without a case record just
// their number.
void onNotify(void*, NotifyInfo* info) {
    std::string line = "notify " + std::to_string(info->intcode);
    switch (info->intcode) {
    case kNotifyPreRender: {
        auto* p = static_cast<::RendParams*>(info->callParam);
        line += " " + std::to_string(p->width) + "x" + std::to_string(p->height);
        // Asked while notification 20 is being sent, which proves that the global context already
        // exists at that moment and not merely later in the render.
        line += getRenderGlobalContext() ? " context" : " none";
        break;
    }
    case kNotifyRenderPreEval:
        line += " t=" + std::to_string(*static_cast<TimeValue*>(info->callParam));
        break;
    case kNotifyPreRenderFrame: {
        auto* rgc = static_cast<::RenderGlobalContext*>(info->callParam);
        // Execute answers with an integer that carries the address of the record. It is read on
        // the spot, inside the notification, so nothing here depends on how long the record stays
        // valid.
        auto* blur = reinterpret_cast<MotionBlurRecord*>(rgc->Execute(kMotionBlurQuery));
        line += " blur " + std::to_string(blur->enabled) + " " + std::to_string(blur->open) + " " +
                std::to_string(blur->close);
        break;
    }
    default:
        break;
    }
    calls.push_back(line);
}

// Answers yes from the first query on, so a render given this callback stops in its first frame.
class AbortAfter : public ProgressCallback {
public:
    bool isAborted() override { return true; }
};

TEST(RenderDriver, CallOrderNotificationsAndAbort) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* object = new ProbeObject;
    INode* a = host.CreateObjectNode(object);
    a->SetName(u"a");
    // Code 58 has no place in the expected list: if it were sent, its line would make the
    // comparison fail.
    for (int code : {kNotifyPreRender, kNotifyPostRender, kNotifyPreRenderFrame,
                     kNotifyPostRenderFrame, kNotifyRenderPreEval, 58}) {
        RegisterNotification(onNotify, nullptr, code);
    }
    HostRenderSettings s;
    s.width = 8;
    s.height = 6;
    s.spp = 1;
    s.firstFrame = 1;
    s.lastFrame = 2;
    s.motionBlur.on = true;
    s.motionBlur.duration = 0.5f;
    calls.clear();
    HostRenderResult r = renderHostScene(s);
    EXPECT_FALSE(r.aborted);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[1].frame, 2);
    // A frame's time is its number times the ticks per frame, so frames 1 and 2 are evaluated at T
    // and 2T.
    const std::string t1 = std::to_string(GetTicksPerFrame()),
                      t2 = std::to_string(2 * GetTicksPerFrame());
    // The eight lines one frame must add. The object begins before its instance and ends after it,
    // and the geometry is compiled between the two.
    auto frame = [](const std::string& t, const std::string& open, const std::string& close) {
        return std::vector<std::string>{
            "notify 57 t=" + t,  "notify 22 blur 1 " + open + " " + close,
            "object frameBegin", "instance frameBegin",
            "instance compile",  "instance frameEnd",
            "object frameEnd",   "notify 23"};
    };
    std::vector<std::string> expected = {"notify 20 8x6 context", "init a", "new a",
                                         "object renderBegin", "instance renderBegin"};
    // The shutter is 0.5 frames long and centred on the frame time, so it reaches T / 4 to either
    // side. With T = 160, frame 1 would open at 120 and close at 200, frame 2 at 280 and 360.
    const int T = GetTicksPerFrame();
    for (auto part : {frame(t1, std::to_string(T - T / 4), std::to_string(T + T / 4)),
                      frame(t2, std::to_string(2 * T - T / 4), std::to_string(2 * T + T / 4))}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    // These come once, after the last frame. The instance ends and is deleted before its object's
    // renderEnd, as the object is the one that deletes it.
    for (const char* end : {"instance renderEnd", "delete a", "object renderEnd", "notify 21"}) {
        expected.push_back(end);
    }
    EXPECT_EQ(calls, expected);

    // Aborted in the first of three frames: no more frames, every end still called.
    calls.clear();
    s.lastFrame = 3;
    AbortAfter abort;
    r = renderHostScene(s, &abort);
    EXPECT_TRUE(r.aborted);
    // The frame in which the abort was noticed is still handed back, so the result holds one frame
    // and not none.
    EXPECT_EQ(r.frames.size(), 1u);
    // Guards the iterator arithmetic below: with fewer than four entries, end() - 4 would lie
    // before the start of the list.
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"instance renderEnd", "delete a", "object renderEnd",
                                        "notify 21"}));
    // The same handler, parameter and codes as at registration. A handler left behind would add
    // its lines to `calls` in later tests, and the material test compares that whole list.
    for (int code : {kNotifyPreRender, kNotifyPostRender, kNotifyPreRenderFrame,
                     kNotifyPostRenderFrame, kNotifyRenderPreEval, 58}) {
        UnRegisterNotification(onNotify, nullptr, code);
    }
    // The context belongs to a running render, so nothing answers once renderHostScene has
    // returned, even after an abort.
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
    host.resetScene();
}

// Sets the translation alone and leaves the axes as a default Matrix3 has them. The tests count on
// lights and cameras placed with it looking down their -z axis, straight at the z = 0 plane.
Matrix3 at(float x, float y, float z) {
    Matrix3 m;
    m.SetTrans(Point3(x, y, z));
    return m;
}

// An orthographic camera node of the given view width at z = 10, looking down.
void orthoCameraAbove(float width) {
    // The tests leave the settings' camera null, which makes the driver take the first camera
    // node. A scene should therefore get one camera, or a later one will have no effect.
    auto* cam = new KovaHost::HostCamera;
    cam->block()->SetValue(KovaHost::kCameraOrtho, 0, 1);
    cam->block()->SetValue(KovaHost::kCameraOrthoWidth, 0, width);
    HostCore::instance().CreateObjectNode(cam)->SetNodeTM(0, at(0, 0, 10));
}

// A square z = 0 of half size h, two faces, smoothing groups as given.
KovaHost::EditableMesh* square(float h, DWORD group0, DWORD group1) {
    auto* m = new KovaHost::EditableMesh;
    // The corners run counter-clockwise seen from above, so both faces point to +z. The faces
    // share the diagonal from corner 0 to corner 2: face 0 is the lower right half, face 1 the
    // upper left.
    m->mesh.verts = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
    m->mesh.faces.resize(2);
    m->mesh.faces[0].setVerts(0, 1, 2);
    m->mesh.faces[0].setSmGroup(group0);
    m->mesh.faces[1].setVerts(0, 2, 3);
    m->mesh.faces[1].setSmGroup(group1);
    return m;
}

TEST(RenderDriver, OmniOverAHostPlaneGivesTheAnalyticRadiance) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* material = new KovaHost::HostMaterial;
    material->diffuse = ::Color(0.5f, 0.5f, 0.5f);
    host.addMaterial(material);
    INode* plane = host.CreateObjectNode(square(50, 1, 1));
    plane->SetMtl(material);
    auto* omni = new KovaHost::HostLight(OMNI_LGT);
    omni->block()->SetValue(KovaHost::kLightMultiplier, 0, 2.0f);
    host.CreateObjectNode(omni)->SetNodeTM(0, at(0, 0, 2));
    auto* cam = new KovaHost::HostCamera;
    cam->block()->SetValue(KovaHost::kCameraOrtho, 0, 1);
    // Five pixels over 0.05 units make each pixel 0.01 wide. At a light distance of 2 the falloff
    // and the angle hardly change within such a pixel, which is why a tolerance of 1% is enough.
    cam->block()->SetValue(KovaHost::kCameraOrthoWidth, 0, 0.05f);
    INode* camNode = host.CreateObjectNode(cam);
    camNode->SetNodeTM(0, at(0, 0, 10));
    HostRenderSettings s;
    s.width = s.height = 5;
    s.spp = 4;
    s.threads = 2;
    HostRenderResult r = renderHostScene(s);
    ASSERT_EQ(r.frames.size(), 1u);
    // Lambert radiance straight below the light: albedo / pi times intensity over distance
    // squared. With albedo 0.5, intensity 2 and distance 2 that is 0.159 x 2 / 4, about 0.0796.
    // The cosine is 1 at the centre pixel.
    const float expected = 0.5f / 3.14159265f * 2.0f / 4.0f;
    EXPECT_NEAR(r.frames[0].image->pixel(2, 2).r, expected, 0.01f * expected);
    EXPECT_TRUE(r.warnings.empty());
    host.resetScene();
}

TEST(RenderDriver, AFaceBeyondTheVerticesIsDroppedWithOneWarning) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    // A bad face beyond the vertices is dropped with a warning; the mesh still renders.
    auto* m = square(5, 1, 1);
    m->mesh.faces.resize(3);
    // The square has vertices 0 to 3, so 9 is out of range. The two good faces stay ahead of the
    // bad one in the list.
    m->mesh.faces[2].setVerts(0, 1, 9);
    host.CreateObjectNode(m)->SetName(u"ground");
    orthoCameraAbove(4.0f);
    HostRenderSettings s;
    s.width = s.height = 4;
    s.spp = 1;
    s.core.channels = {};
    HostRenderResult r = renderHostScene(s);
    // An ASSERT, since the next line reads the first warning and would index an empty vector
    // without it.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "ground: 1 faces name vertices beyond the mesh");
    // The view is 4 wide over a 10 wide square, so full alpha here means that the two valid faces
    // are still in place.
    EXPECT_EQ(r.frames[0].image->pixel(1, 1).a, 1.0f);
    host.resetScene();
}

// A probe instance that asks the render's context, found by its decorated name, to fill it.
struct RegisteringInstance : KRenderInstance {
    void frameBegin(TimeValue, KovaCore*) override {
        using Get = KUtils::RenderGlobalContext* (*)(int);
        // The cast from void* is unchecked, so this type has to match the exported function's real
        // signature.
        auto get =
            reinterpret_cast<Get>(resolveExport("krender2020.dlr", kRenderGlobalContext2Symbol));
        // Stays false if the symbol is not found, if no context is returned or if the context
        // refuses the instance, so the one flag covers the whole chain.
        registered = get && get(0) && get(0)->registerInstance(this, node);
    }
    // The instance owns the light array that the registration filled in and releases it with
    // vfree, the counterpart of the core's own allocation. The nodes that the array points to are
    // not its to free.
    ~RegisteringInstance() override { vfree(lights.array); }
    bool registered = false;
};

struct RegisteringObject : KRenderObject {
    KRenderInstance* newRenderInstance(INode* node, KovaCore* core, int id) override {
        instance = new RegisteringInstance;
        instance->init(this, node, core, id);
        return instance;
    }
    // The driver deletes the instance at the end of the render, so everything the test wants to
    // see is copied into `seen` here, while the instance still exists.
    void frameEnd(KovaCore*) override {
        // A failed ASSERT returns from this method alone; the render goes on and the test is
        // marked as failed.
        ASSERT_NE(instance, nullptr);
        seen.registered = instance->registered;
        seen.name = instance->objectName;
        seen.translation = instance->objToWorld.GetTrans();
        // Appends without clearing, so the expected list holds for a render of one frame. A second
        // frame would list both lights again.
        for (int i = 0; i < instance->lights.count; ++i) {
            seen.lights.push_back(nameOf(instance->lights.array[i]));
        }
    }
    RegisteringInstance* instance = nullptr;
    struct {
        bool registered = false;
        std::string name;
        Point3 translation;
        std::vector<std::string> lights;
    } seen;
};

struct RegisteringGeometry : GeomObject {
    RegisteringObject render;
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 2); }
    void* GetInterface(ULONG id) override {
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

TEST(RenderDriver, TheContextFoundByNameFillsAnInstanceWithTheLights) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* probe = new RegisteringGeometry;
    INode* grid = host.CreateObjectNode(probe);
    grid->SetName(u"grid");
    grid->SetNodeTM(0, at(1, 2, 3));
    // Created in this order because the light list is expected in the same order.
    for (const char16_t* name : {u"keyLight", u"fillLight"}) {
        host.CreateObjectNode(new KovaHost::HostLight(OMNI_LGT))->SetName(name);
    }
    HostRenderSettings s;
    s.width = s.height = 2;
    s.spp = 1;
    renderHostScene(s);
    EXPECT_TRUE(probe->render.seen.registered);
    EXPECT_EQ(probe->render.seen.name, "grid");
    EXPECT_EQ(probe->render.seen.translation, Point3(1, 2, 3));
    EXPECT_EQ(probe->render.seen.lights, (std::vector<std::string>{"keyLight", "fillLight"}));
    host.resetScene();
}

TEST(RenderDriver, ExportsAreFoundByDecoratedNameThroughTheResolver) {
    // The lookup must give the very function the program calls directly, so that a caller by name
    // and a caller by link share one state.
    EXPECT_EQ(resolveExport("krender2020.dlr", kKovaProgressCallbackSymbol),
              reinterpret_cast<void*>(&getKovaProgressCallback));
    EXPECT_EQ(resolveExport("krender2020.dlr", kRenderGlobalContext2Symbol),
              reinterpret_cast<void*>(&getRenderGlobalContext2));
    // Module and symbol both have to match: a known module with an unknown symbol gives null, and
    // so does the reverse on the next line.
    EXPECT_EQ(resolveExport("krender2020.dlr", "noSuchSymbol"), nullptr);
    EXPECT_EQ(resolveExport("nosuchmodule.so", kKovaProgressCallbackSymbol), nullptr);
    // Static because the resolver is passed as a plain function pointer: a lambda converts to one
    // only if it captures nothing, and a static can be used without a capture.
    static std::vector<std::string> asked;
    setExportResolver([](const char* module, const char* symbol) -> void* {
        asked.push_back(std::string(module) + " " + symbol);
        return nullptr;
    });
    // An installed resolver replaces the built-in lookup rather than going before it: its null is
    // final, although the same name was found a moment ago.
    EXPECT_EQ(resolveExport("krender2020.dlr", kKovaProgressCallbackSymbol), nullptr);
    // Null brings the built-in lookup back. Without this, later lookups in the process would still
    // go to the lambda, starting with the last check of this test.
    setExportResolver(nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{std::string("krender2020.dlr ") +
                                               kKovaProgressCallbackSymbol}));
    EXPECT_NE(resolveExport("krender2020.dlr", kKovaProgressCallbackSymbol), nullptr);
}

// A render object whose frameBegin pulls the plug through the plug-in's progress callback.
struct AbortingObject : KRenderObject {
    // Set at the begin of the frame, before any tile is rendered, and through the plug-in's
    // callback rather than the caller's, so it tests the other of the two ways to abort.
    void frameBegin(TimeValue, KovaCore*) override { getKovaProgressCallback()->setAborted(true); }
    void frameEnd(KovaCore*) override { ++ends; }
    int ends = 0;
};
struct AbortingGeometry : GeomObject {
    AbortingObject render;
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 3); }
    void* GetInterface(ULONG id) override {
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

TEST(RenderDriver, TheProgressCallbackAbortsAndPassesProgressOn) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    struct Counting : ProgressCallback {
        // Keeps the latest value instead of a sum, which lets the test tell a count per frame from
        // a count over the whole render.
        void reportProgress(int32_t items) override { last = items; }
        int32_t last = 0;
    } outer;
    HostRenderSettings s;
    s.width = 40; // 3 x 2 tiles
    s.height = 20;
    s.spp = 1;
    s.lastFrame = 2;
    HostRenderResult r = renderHostScene(s, &outer);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.frames.size(), 3u);
    // Three frames of 6 tiles are rendered, yet the last report is 6 and not 18: the progress
    // starts again with each frame, and the total is that of one frame.
    EXPECT_EQ(outer.last, 6);
    EXPECT_EQ(outer.getTotal(), 6);

    auto* aborting = new AbortingGeometry;
    host.CreateObjectNode(aborting);
    r = renderHostScene(s, &outer);
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(r.frames.size(), 1u);
    // The frame was aborted from its own frameBegin, and its frameEnd is still called, exactly
    // once.
    EXPECT_EQ(aborting->render.ends, 1);
    // The latch is the render's: the next render starts clear.
    EXPECT_TRUE(getKovaProgressCallback()->isAborted());
    // Takes the aborting object out of the scene. If it stayed, it would abort the next render by
    // itself and hide whether the latch had been cleared.
    host.resetScene();
    r = renderHostScene(s, &outer);
    EXPECT_FALSE(r.aborted);
    host.resetScene();
}

// A module light: constant light from above through the core's light interface.
class ProbeModuleLight final : public KRenderLight, public LightInterface {
public:
    void renderBegin(KovaCore* core) override { begun = core != nullptr; }
    LightInterface* getLightInterface() override { return this; }
    PluginBase* getPlugin() const override { return nullptr; }
    // Adds to `out` instead of overwriting it, so what is already gathered there is kept. The
    // light comes from straight up with colour 1 and no shadow ray is traced, which leaves the
    // surface's answer as the whole result.
    void illuminate(KUtils::Color& out, KovaContext& ctx, BRDFSampler& brdf, int) override {
        ++calls;
        KUtils::Color c{1, 1, 1}, unshadowed{1, 1, 1};
        const KUtils::Color e = brdf.eval(ctx, Vector(0, 0, 1), c, unshadowed, 1e18f, 3);
        out = {out.r + e.r, out.g + e.g, out.b + e.b};
    }
    int photonCount() override { return photons; }
    // Starts one photon at height 5, heading straight down, with energyScale as its power in all
    // three channels. The scale thus shows up unchanged in the log, where the photon test checks
    // it.
    void emitPhoton(KovaContext& ctx, float energyScale) override {
        ctx.renderer->photons.startPhoton(ctx, Vector(0, 0, 5), Vector(0, 0, -1), 0.0f,
                                          {energyScale, energyScale, energyScale}, 0);
    }
    bool begun = false;
    // Hides the file's `calls` list inside this class. It is atomic because illuminate runs on the
    // render threads.
    std::atomic<int> calls{0};
    int photons = 0;
};
// The probe handed out by the descriptor a light object makes for its node.
struct ProbeLightDesc final : ObjLightDesc {
    // Keeps references to the light and to the counter, both members of the light object, so that
    // object has to outlive the descriptor.
    ProbeLightDesc(INode* node, ProbeModuleLight& light, int& deleted)
        : ObjLightDesc(node), light(light), deleted(deleted) {}
    ~ProbeLightDesc() override { ++deleted; }
    BaseInterface* GetInterface(Interface_ID id) override {
        return id == kRenderLightInterfaceId ? static_cast<KRenderLight*>(&light) : nullptr;
    }
    ProbeModuleLight& light;
    int& deleted;
};
// Offers the same module light by one of two roads. With throughDescriptor set the object itself
// answers null, so the driver has to ask the node's descriptor; otherwise there is no descriptor
// at all.
struct ModuleLightObject : LightObject {
    ProbeModuleLight light;
    bool throughDescriptor = false;
    int descriptorsMade = 0, descriptorsDeleted = 0;
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 4); }
    // Reports failure and fills in nothing, so the host side supplies no light state that could
    // stand in for the module light.
    int EvalLightState(TimeValue, Interval&, LightState*) override { return FALSE; }
    BaseInterface* GetInterface(Interface_ID id) override {
        return !throughDescriptor && id == kRenderLightInterfaceId
                   ? static_cast<KRenderLight*>(&light)
                   : nullptr;
    }
    ObjLightDesc* CreateLightDesc(INode* node) override {
        if (!throughDescriptor) {
            return nullptr;
        }
        ++descriptorsMade;
        // Ownership passes to the caller. The descriptor's destructor counts its own deletion,
        // which shows a leak as made without deleted.
        return new ProbeLightDesc(node, light, descriptorsDeleted);
    }
};

TEST(RenderDriver, ALightAnsweringKRenderLightBecomesAModuleLight) {
    for (bool throughDescriptor : {false, true}) {
        SCOPED_TRACE(throughDescriptor ? "the descriptor answers" : "the object answers");
        HostCore& host = HostCore::instance();
        host.resetScene();
        host.CreateObjectNode(square(50, 1, 1));
        auto* lamp = new ModuleLightObject;
        lamp->throughDescriptor = throughDescriptor;
        host.CreateObjectNode(lamp);
        auto* cam = new KovaHost::HostCamera;
        cam->block()->SetValue(KovaHost::kCameraOrtho, 0, 1);
        host.CreateObjectNode(cam)->SetNodeTM(0, at(0, 0, 10));
        HostRenderSettings s;
        s.width = s.height = 2;
        s.spp = 1;
        HostRenderResult r = renderHostScene(s);
        EXPECT_TRUE(lamp->light.begun);
        // 2 x 2 pixels, one sample each and one light make 4 calls. The ground reaches 50 units to
        // each side, so every sample hits it.
        EXPECT_EQ(lamp->light.calls.load(), 4);
        // The default grey 0.5 Lambert under a light colour of 1 from the normal's direction:
        // in the renderer's unit (arriving light / pi) that is rho x 1.
        EXPECT_NEAR(r.frames[0].image->pixel(0, 0).r, 0.5f, 1e-4f);
        // One descriptor a render, deleted when it ends.
        EXPECT_EQ(lamp->descriptorsMade, throughDescriptor ? 1 : 0);
        EXPECT_EQ(lamp->descriptorsDeleted, lamp->descriptorsMade);
        host.resetScene();
    }
}

// With photons asked for, each frame keeps the photons its module lights started.
TEST(RenderDriver, ThePhotonPassLogsTheModuleLightsPhotonsPerFrame) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* lamp = new ModuleLightObject;
    // Read through photonCount, so the light is asked for three photons a frame, far below the
    // driver's limit.
    lamp->light.photons = 3;
    host.CreateObjectNode(lamp);
    HostRenderSettings s;
    s.width = s.height = 1;
    s.spp = 1;
    s.lastFrame = 1;
    // The first pass leaves the photons off, to show that a light which offers photons gets none
    // started unless the settings ask for them.
    for (bool asked : {false, true}) {
        s.photons = asked;
        HostRenderResult r = renderHostScene(s);
        ASSERT_EQ(r.frames.size(), 2u);
        for (const HostRenderFrame& f : r.frames) {
            // Three in both frames, not three and then six: the log is taken over by its frame and
            // starts empty for the next one.
            ASSERT_EQ(f.photons.size(), asked ? 3u : 0u) << f.frame;
            for (const PhotonRecord& p : f.photons) {
                // The light's energy is shared among its photons: with three of them, emitPhoton
                // gets a scale of 1/3 and passes it on as the power.
                EXPECT_FLOAT_EQ(p.power.g, 1.0f / 3.0f);
                EXPECT_EQ(p.direction.z, -1.0f);
            }
        }
    }
    host.resetScene();
}

TEST(RenderDriver, SmoothingGroupsMeetAtACreaseInTheNormalPlane) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    // Two faces of a roof along y: x < 0 rises towards +x, x > 0 falls; 45 degrees each.
    for (DWORD groups : {0x3u, 0x0u}) {
        SCOPED_TRACE(groups);
        host.resetScene();
        auto* roof = new KovaHost::EditableMesh;
        // Vertices 1 and 2 form the ridge at x = 0, z = 1; 0 and 3 are the left eave, 4 and 5 the
        // right one. Faces 0 and 1 make the left slope, 2 and 3 the right.
        roof->mesh.verts = {{-1, -1, 0}, {0, -1, 1}, {0, 1, 1}, {-1, 1, 0}, {1, -1, 0}, {1, 1, 0}};
        roof->mesh.faces.resize(4);
        roof->mesh.faces[0].setVerts(0, 1, 2);
        roof->mesh.faces[1].setVerts(0, 2, 3);
        roof->mesh.faces[2].setVerts(1, 4, 5);
        roof->mesh.faces[3].setVerts(1, 5, 2);
        // 0x3: both sides share group 1 (smooth across the ridge); 0: faceted.
        for (int f = 0; f < 4; ++f) {
            // `groups` merely selects the case. In the smooth one the left faces have mask 0x1 and
            // the right ones 0x3; they share bit 0x1, and one common bit is enough to smooth
            // across the ridge. With mask 0 nothing is shared.
            roof->mesh.faces[size_t(f)].setSmGroup(groups ? (f < 2 ? 0x1 : 0x3) : 0);
        }
        host.CreateObjectNode(roof);
        // Two units over 8 pixels give 0.25 a pixel: pixel 0 covers x from -1 to -0.75, pixel 3
        // from -0.25 to 0, and pixel 4 is the first on the right slope.
        orthoCameraAbove(2.0f);
        HostRenderSettings s;
        s.width = 8;
        s.height = 2;
        s.spp = 1;
        s.core.channels = {"normal"};
        HostRenderResult r = renderHostScene(s);
        // The normal's x and z are stored as the R and B of the channel. With 8 values a row,
        // indices 0 to 7 stay within one image row.
        const auto& nx = r.frames[0].image->channel("normal.R");
        const auto& nz = r.frames[0].image->channel("normal.B");
        // About 0.7071, the size of both x and z in the normal of a 45 degree slope: (-h, 0, h) on
        // the left and (h, 0, h) on the right.
        const float h = std::sqrt(0.5f);
        // Pixel 3 lies just left of the ridge, pixel 0 at the eave.
        if (groups) {
            // Smooth: the ridge vertices average both faces to (0, 0, 1); interpolated normals
            // lean less near the ridge than at the eave.
            EXPECT_LT(std::fabs(nx[3]), std::fabs(nx[0]));
        } else {
            for (int x : {0, 3}) {
                EXPECT_NEAR(nx[size_t(x)], -h, 1e-4f) << x;
                EXPECT_NEAR(nz[size_t(x)], h, 1e-4f) << x;
            }
            for (int x : {4, 7}) {
                EXPECT_NEAR(nx[size_t(x)], h, 1e-4f) << x;
            }
        }
    }
    host.resetScene();
}

// A geometric object without a render mesh of its own: the driver converts it to a triangle
// object and frees each conversion.
using KovaHost::testing::ConvertibleSquare;

TEST(RenderDriver, AnObjectWithoutARenderMeshRendersAsItsTriangleConversion) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    // The counters are static and shared by all such squares, so what other uses left in them has
    // to be cleared first.
    ConvertibleSquare::made = 0;
    ConvertibleSquare::freed = 0;
    // Makes the surface colour equal to its UV, so each pixel shows which point of the converted
    // mesh was hit and whether its mapping survived.
    auto* echo = new KovaHost::UVEchoMap;
    host.addMap(echo);
    auto* mtl = new KovaHost::HostMaterial;
    mtl->diffuseMap = echo;
    host.addMaterial(mtl);
    host.CreateObjectNode(new ConvertibleSquare)->SetMtl(mtl);
    host.CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    orthoCameraAbove(2.0f);
    HostRenderSettings s;
    s.width = s.height = 4;
    s.spp = 1;
    HostRenderResult r = renderHostScene(s);
    EXPECT_TRUE(r.warnings.empty());
    const FrameBuffer& img = *r.frames[0].image;
    // The albedo is the UV of the pixel's sample, somewhere inside the pixel.
    const float pi = 3.14159265f, slack = 0.5f / 4 / pi + 1e-4f;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(img.pixel(i, j).r, (i + 0.5f) / 4 / pi, slack) << i << "," << j;
            // Image rows count downwards while V grows upwards: row 0 has its centre at V = 3.5 /
            // 4 = 0.875, row 3 at 0.125.
            EXPECT_NEAR(img.pixel(i, j).g, (3.5f - j) / 4 / pi, slack) << i << "," << j;
            EXPECT_EQ(img.pixel(i, j).a, 1.0f);
        }
    }
    // Without this the next check could pass as 0 equal to 0, with no conversion made at all.
    EXPECT_GT(ConvertibleSquare::made.load(), 0);
    EXPECT_EQ(ConvertibleSquare::freed.load(), ConvertibleSquare::made.load());
    host.resetScene();
}

TEST(RenderDriver, MaterialIdsPickSubMaterials) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* multi = new KovaHost::HostMaterial;
    auto* red = new KovaHost::HostMaterial;
    red->diffuse = ::Color(1, 0, 0);
    auto* green = new KovaHost::HostMaterial;
    green->diffuse = ::Color(0, 1, 0);
    for (auto* m : {multi, red, green}) {
        host.addMaterial(m);
    }
    // The slot number is the face's material id: id 0 leads to red and id 1 to green.
    multi->SetSubMtl(0, red);
    multi->SetSubMtl(1, green);
    auto* plane = square(1, 1, 1);
    plane->materialIds = {1, 0}; // face 0 (lower right) green, face 1 (upper left) red
    INode* n = host.CreateObjectNode(plane);
    n->SetMtl(multi);
    host.CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    orthoCameraAbove(2.0f);
    HostRenderSettings s;
    s.width = s.height = 4;
    s.spp = 1;
    HostRenderResult r = renderHostScene(s);
    const FrameBuffer& img = *r.frames[0].image;
    // The view just covers the square, so the corner pixels belong to known faces. The two corners
    // on the shared diagonal are avoided, as a sample there could land on either face.
    EXPECT_GT(img.pixel(3, 3).g, 0.1f); // lower right: face 0
    EXPECT_EQ(img.pixel(3, 3).r, 0.0f);
    EXPECT_GT(img.pixel(0, 0).r, 0.1f); // upper left: face 1
    EXPECT_EQ(img.pixel(0, 0).g, 0.0f);
    host.resetScene();
}

TEST(RenderDriver, OneAndEightThreadsGiveTheSameImage) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    host.CreateObjectNode(square(5, 1, 1));
    auto* omni = new KovaHost::HostLight(AREA_LGT);
    // An area light and GI are in play so that sampled lighting is compared too, not just direct
    // hits.
    host.CreateObjectNode(omni)->SetNodeTM(0, at(0, 0, 3));
    HostRenderSettings s;
    s.width = 40;
    s.height = 30;
    s.spp = 4;
    s.gi = true;
    s.threads = 1;
    HostRenderResult one = renderHostScene(s);
    s.threads = 8;
    HostRenderResult eight = renderHostScene(s);
    // Compared exactly, without a tolerance: a pixel's samples and the order of its sums must not
    // depend on which thread renders it or on how many there are.
    EXPECT_EQ(one.frames[0].image->rgba(), eight.frames[0].image->rgba());
    host.resetScene();
}

// A material with a render side of its own: its render-time calls are recorded.
struct ProbeRenderMtl : KRenderMtl {
    void renderBegin(TimeValue, KovaCore*) override { calls.push_back("mtl renderBegin"); }
    void frameBegin(TimeValue, KovaCore*) override { calls.push_back("mtl frameBegin"); }
    void frameEnd(KovaCore*) override { calls.push_back("mtl frameEnd"); }
    void renderEnd(KovaCore*) override { calls.push_back("mtl renderEnd"); }
};
struct MaterialWithRenderSide : KovaHost::HostMaterial {
    ProbeRenderMtl render;
    void* GetInterface(ULONG id) override {
        // Any other id goes on to the host material, so the probe adds its render side without
        // taking away what the base class answers.
        return id == kRenderMtlInterfaceId ? static_cast<KRenderMtl*>(&render)
                                           : KovaHost::HostMaterial::GetInterface(id);
    }
};

TEST(RenderDriver, RenderMaterialsGetTheirRenderTimeCallsOnce) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* shared = new MaterialWithRenderSide;
    auto* multi = new KovaHost::HostMaterial;
    host.addMaterial(shared);
    host.addMaterial(multi);
    multi->SetSubMtl(0, shared);
    // Two nodes reach the same render material, one of them through a sub-material.
    host.CreateObjectNode(square(1, 1, 1))->SetMtl(shared);
    host.CreateObjectNode(square(1, 1, 1))->SetMtl(multi);
    HostRenderSettings s;
    s.width = s.height = 2;
    s.spp = 1;
    s.lastFrame = 1;
    calls.clear();
    renderHostScene(s);
    // Two nodes and two frames, yet one line for each call in a frame. Calls made per node would
    // double the list from 6 lines to 12.
    EXPECT_EQ(calls, (std::vector<std::string>{"mtl renderBegin", "mtl frameBegin", "mtl frameEnd",
                                               "mtl frameBegin", "mtl frameEnd", "mtl renderEnd"}));
    host.resetScene();
}

// A material that reads the render's sequence data at its render-time calls.
struct SequenceRenderMtl : KRenderMtl {
    void renderBegin(TimeValue, KovaCore* core) override {
        KovaSequenceData* d = core->getSequenceData();
        // The ASSERT leaves renderBegin early when there is no data, which protects the reads
        // below it; the members then keep their initial values and the test's checks fail.
        ASSERT_NE(d, nullptr);
        threads = d->renderThreads;
        manager = d->threadManager;
        oldBump = getOldBumpRefl();
        // Copied: the sequence data lives as long as the render.
        if (auto* c = static_cast<ColorMappingSettings*>(d->getInterface(2007041201))) {
            colourMapping = *c;
            hasColourMapping = true;
        }
        channelList = d->getInterface(2005131001);
        none = d->getInterface(7);
    }
    void frameBegin(TimeValue, KovaCore* core) override {
        KovaSequenceData* d = core->getSequenceData();
        // -1 and null mark a frame without sequence data. The entry is still added, so the lists
        // show which frame lacked it.
        frames.push_back(d ? d->frameNumber : -1);
        managers.push_back(d ? d->threadManager : nullptr);
    }
    // From the render threads: a line to the render's log with the frame the sequence holds.
    BSDFSampler* newBSDF(const KovaContext& ctx, int) override {
        // Runs on the render threads, so it writes to the render's log and leaves the members
        // alone. Each pointer is checked first, as a context may come without a renderer, log or
        // sequence.
        if (ctx.renderer && ctx.renderer->log && ctx.renderer->sequence) {
            ctx.renderer->log->levelMessage(4, 10000, "seen frame %d",
                                            ctx.renderer->sequence->frameNumber);
        }
        return nullptr;
    }
    int threads = 0;
    ThreadManager* manager = nullptr;
    bool oldBump = false;
    ColorMappingSettings colourMapping;
    bool hasColourMapping = false;
    void* channelList = nullptr;
    // Starts as a non-null pointer, so finding null later proves that getInterface was asked and
    // did not know the id.
    void* none = this;
    std::vector<int> frames;
    std::vector<ThreadManager*> managers;
};
struct MaterialReadingTheSequence : KovaHost::HostMaterial {
    SequenceRenderMtl render;
    void* GetInterface(ULONG id) override {
        return id == kRenderMtlInterfaceId ? static_cast<KRenderMtl*>(&render)
                                           : KovaHost::HostMaterial::GetInterface(id);
    }
};

// Through the render driver a render material sees the render-thread count, one thread
// manager and each frame's number at frame begin; the interfaces of the sequence data; outside
// a render the core has none.
TEST(RenderDriver, RenderMaterialsReadTheSequenceData) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* m = new MaterialReadingTheSequence;
    host.addMaterial(m);
    host.CreateObjectNode(square(1, 1, 1))->SetMtl(m);
    orthoCameraAbove(4.0f);
    HostRenderSettings s;
    s.width = s.height = 2;
    s.spp = 1;
    s.threads = 3;
    s.firstFrame = 3;
    s.lastFrame = 5;
    s.sequence.colorMapping.colorSpace = 4;
    s.oldBumpReflection = true;
    const HostRenderResult r = renderHostScene(s);
    // Each frame's lines in the render's log, up to 100 of the one format, then its count.
    for (int f : {3, 4, 5}) {
        const std::string line =
            "renderlog level 4 code 10000 \"seen frame " + std::to_string(f) + "\"";
        // At least one line and not an exact number: how many BSDFs a frame asks for is not what
        // is tested here.
        EXPECT_GE(std::count(r.log.begin(), r.log.end(), line), 1) << "frame " << f;
    }
    ASSERT_FALSE(r.log.empty());
    EXPECT_LE(r.log.size(), 101u);
    EXPECT_EQ(m->render.threads, 3);
    EXPECT_NE(m->render.manager, nullptr);
    EXPECT_EQ(m->render.frames, (std::vector<int>{3, 4, 5}));
    // Three copies of the manager seen at renderBegin: the frames must share that one and not get
    // a new one each.
    EXPECT_EQ(m->render.managers, (std::vector<ThreadManager*>(3, m->render.manager)));
    EXPECT_TRUE(m->render.oldBump);
    ASSERT_TRUE(m->render.hasColourMapping);
    EXPECT_EQ(m->render.colourMapping.colorSpace, 4);
    EXPECT_EQ(m->render.colourMapping.metresScale, 1.0);
    EXPECT_NE(m->render.channelList, nullptr);
    EXPECT_EQ(m->render.none, nullptr);
    s.oldBumpReflection = false;
    // A second render with the switch off: the old value must not linger from the first render.
    // The frame list is not checked again, as this render adds to it.
    renderHostScene(s);
    EXPECT_FALSE(m->render.oldBump);
    host.resetScene();
}

// A render material whose BSDF is Lambert of its own colour, counting its BSDFs.
struct GreenRenderMtl : KRenderMtl {
    BSDFSampler* newBSDF(const KovaContext& ctx, int flags) override {
        ++made;
        // The Lambert material is a temporary that is gone when this returns, so the sampler it
        // makes has to stand on its own.
        return LambertMaterial(KUtils::Color{0, 1, 0}, emission).newBSDF(ctx, flags);
    }
    void deleteBSDF(const KovaContext&, BSDFSampler* bsdf) override {
        ++freed;
        // Matches the allocation in newBSDF, whose sampler belongs to this material until it comes
        // back here.
        delete bsdf;
    }
    KUtils::Color emission;
    std::atomic<int> made{0}, freed{0};
};
struct GreenMaterial : KovaHost::HostMaterial {
    GreenRenderMtl render;
    void* GetInterface(ULONG id) override {
        return id == kRenderMtlInterfaceId ? static_cast<KRenderMtl*>(&render)
                                           : KovaHost::HostMaterial::GetInterface(id);
    }
};

// A material's render side shades its hits, not the host side's diffuse colour; a host
// material's default render material shades with its diffuse colour.
TEST(RenderDriver, RenderMaterialsShadeTheirNodes) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* green = new GreenMaterial;
    // A decoy: if the driver shaded with the host side, the left pixel would be red instead of
    // green.
    green->diffuse = ::Color(1, 0, 0);
    auto* plain = new KovaHost::HostMaterial;
    plain->diffuse = ::Color(0, 0, 0.5f);
    host.addMaterial(green);
    host.addMaterial(plain);
    auto* left = square(1, 1, 1);
    host.CreateObjectNode(left)->SetNodeTM(0, at(-1, 0, 0));
    // The last node is the one just created, so this has to come before the next CreateObjectNode.
    host.nodes().back()->SetMtl(green);
    host.CreateObjectNode(square(1, 1, 1))->SetNodeTM(0, at(1, 0, 0));
    host.nodes().back()->SetMtl(plain);
    host.CreateObjectNode(new KovaHost::HostLight(DIRECT_LGT));
    // The squares cover x from -2 to 0 and from 0 to 2. At one unit a pixel, pixels 0 and 3 lie
    // well inside their own square.
    orthoCameraAbove(4.0f);
    HostRenderSettings s;
    s.width = 4;
    s.height = 2;
    s.spp = 1;
    s.gi = false;
    HostRenderResult r = renderHostScene(s);
    const FrameBuffer& img = *r.frames[0].image;
    const float pi = 3.14159265f;
    // The direct light's irradiance is 1, so a Lambert surface shows albedo / pi: 1 / pi, about
    // 0.318, for the green side and 0.5 / pi, about 0.159, for the blue.
    EXPECT_NEAR(img.pixel(0, 0).g, 1 / pi, 1e-4f);
    EXPECT_EQ(img.pixel(0, 0).r, 0.0f);
    EXPECT_NEAR(img.pixel(3, 0).b, 0.5f / pi, 1e-4f);
    EXPECT_EQ(img.pixel(3, 0).g, 0.0f);
    EXPECT_GT(green->render.made.load(), 0);
    // Each sampler made on the render threads must have been returned through deleteBSDF by the
    // end of the render.
    EXPECT_EQ(green->render.freed.load(), green->render.made.load());
    host.resetScene();
}

// Slot 9 shades the interface's own core context: unlit, the material's emission, in the core
// part and the host part's output, with the G-buffer id.
TEST(RenderMaterial, ShadeRunsThroughTheInterfacesOwnCoreContext) {
    GreenRenderMtl mtl;
    mtl.emission = KUtils::Color{0.2f, 0.3f, 0.4f};
    KovaInterface ki;
    // No ray was traced here, so the normals a hit would supply are filled in by hand.
    ki.shadingNormal = ki.geomNormal = Vector{0, 0, 1};
    // Starts at full transparency so that the zero checked below can only come from shade itself.
    ki.resultTransparency = KUtils::Color{1, 1, 1};
    mtl.shade(ki, 7);
    // With no light in the context the green albedo adds nothing, so the output is the emission
    // alone. It must appear both in the host part's `out` and in the core part's resultColor.
    EXPECT_NEAR(ki.out.c.r, 0.2f, 1e-6f);
    EXPECT_NEAR(ki.out.c.g, 0.3f, 1e-6f);
    EXPECT_NEAR(ki.out.c.b, 0.4f, 1e-6f);
    EXPECT_NEAR(ki.resultColor.b, 0.4f, 1e-6f);
    EXPECT_EQ(ki.resultTransparency.r, 0.0f);
    EXPECT_EQ(ki.out.t, ::Color(0, 0, 0));
    EXPECT_EQ(ki.out.gbufId, 7);
    // One shade call makes one BSDF and gives it back to the same material.
    EXPECT_EQ(mtl.made.load(), 1);
    EXPECT_EQ(mtl.freed.load(), 1);
}

} // namespace
