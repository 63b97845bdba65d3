#include "platform/krender/krender_driver.h"

#include "platform/host/host_core.h"
#include "platform/host/mtl.h"
#include "platform/host/notify.h"
#include "platform/host/render_objects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using KovaHost::HostCore;

std::vector<std::string> calls;

std::string nameOf(INode* n) {
    return KovaHost::toUtf8(n->GetName());
}

struct ProbeInstance : KRenderInstance {
    void renderBegin(TimeValue, KovaCore*) override { calls.push_back("instance renderBegin"); }
    void frameBegin(TimeValue, KovaCore*) override { calls.push_back("instance frameBegin"); }
    void compileGeometry(KovaCore*) override { calls.push_back("instance compile"); }
    void frameEnd(KovaCore*) override { calls.push_back("instance frameEnd"); }
    void renderEnd(KovaCore*) override { calls.push_back("instance renderEnd"); }
};

struct ProbeRenderObject : KRenderObject {
    int init(const ObjectState& os, INode* node, KovaCore* core) override {
        calls.push_back("init " + nameOf(node));
        return KRenderObject::init(os, node, core);
    }
    KRenderInstance* newRenderInstance(INode* node, KovaCore* core, int id) override {
        calls.push_back("new " + nameOf(node));
        auto* i = new ProbeInstance;
        i->init(this, node, core, id);
        return i;
    }
    void deleteRenderInstance(KRenderInstance* i) override {
        calls.push_back("delete " + nameOf(i->node));
        KRenderObject::deleteRenderInstance(i);
    }
    void renderBegin(TimeValue, KovaCore*) override { calls.push_back("object renderBegin"); }
    void frameBegin(TimeValue, KovaCore*) override { calls.push_back("object frameBegin"); }
    void frameEnd(KovaCore*) override { calls.push_back("object frameEnd"); }
    void renderEnd(KovaCore*) override { calls.push_back("object renderEnd"); }
};

struct ProbeObject : GeomObject {
    ProbeRenderObject render;
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 1); }
    void* GetInterface(ULONG id) override {
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

void onNotify(void*, NotifyInfo* info) {
    std::string line = "notify " + std::to_string(info->intcode);
    switch (info->intcode) {
    case kNotifyPreRender: {
        auto* p = static_cast<::RendParams*>(info->callParam);
        line += " " + std::to_string(p->width) + "x" + std::to_string(p->height);
        line += getRenderGlobalContext() ? " context" : " none";
        break;
    }
    case kNotifyRenderPreEval:
        line += " t=" + std::to_string(*static_cast<TimeValue*>(info->callParam));
        break;
    case kNotifyPreRenderFrame: {
        auto* rgc = static_cast<::RenderGlobalContext*>(info->callParam);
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

class AbortAfter : public ProgressCallback {
public:
    bool progress(int, int) override { return false; }
};

TEST(RenderDriver, CallOrderNotificationsAndAbort) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* object = new ProbeObject;
    INode* a = host.CreateObjectNode(object);
    a->SetName(u"a");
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
    const std::string t1 = std::to_string(GetTicksPerFrame()),
                      t2 = std::to_string(2 * GetTicksPerFrame());
    auto frame = [](const std::string& t, const char* open, const char* close) {
        return std::vector<std::string>{
            "notify 57 t=" + t,  std::string("notify 22 blur 1 ") + open + " " + close,
            "object frameBegin", "instance frameBegin",
            "instance compile",  "instance frameEnd",
            "object frameEnd",   "notify 23"};
    };
    std::vector<std::string> expected = {"notify 20 8x6 context", "init a", "new a",
                                         "object renderBegin", "instance renderBegin"};
    for (auto part : {frame(t1, "0.750000", "1.250000"), frame(t2, "1.750000", "2.250000")}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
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
    EXPECT_EQ(r.frames.size(), 1u);
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"instance renderEnd", "delete a", "object renderEnd",
                                        "notify 21"}));
    for (int code : {kNotifyPreRender, kNotifyPostRender, kNotifyPreRenderFrame,
                     kNotifyPostRenderFrame, kNotifyRenderPreEval, 58}) {
        UnRegisterNotification(onNotify, nullptr, code);
    }
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
    host.resetScene();
}

Matrix3 at(float x, float y, float z) {
    Matrix3 m;
    m.SetTrans(Point3(x, y, z));
    return m;
}

// A square z = 0 of half size h, two faces, smoothing groups as given.
KovaHost::EditableMesh* square(float h, DWORD group0, DWORD group1) {
    auto* m = new KovaHost::EditableMesh;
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
    omni->multiplier = 2.0f;
    host.CreateObjectNode(omni)->SetNodeTM(0, at(0, 0, 2));
    auto* cam = new KovaHost::HostCamera;
    cam->ortho = true;
    cam->orthoWidth = 0.05f;
    INode* camNode = host.CreateObjectNode(cam);
    camNode->SetNodeTM(0, at(0, 0, 10));
    HostRenderSettings s;
    s.width = s.height = 5;
    s.spp = 4;
    s.threads = 2;
    HostRenderResult r = renderHostScene(s);
    ASSERT_EQ(r.frames.size(), 1u);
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
    m->mesh.faces[2].setVerts(0, 1, 9);
    host.CreateObjectNode(m)->SetName(u"ground");
    auto* cam = new KovaHost::HostCamera;
    cam->ortho = true;
    cam->orthoWidth = 4.0f;
    host.CreateObjectNode(cam)->SetNodeTM(0, at(0, 0, 10));
    HostRenderSettings s;
    s.width = s.height = 4;
    s.spp = 1;
    s.core.channels = {};
    HostRenderResult r = renderHostScene(s);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "ground: 1 faces name vertices beyond the mesh");
    EXPECT_EQ(r.frames[0].image->pixel(1, 1).a, 1.0f);
    host.resetScene();
}

} // namespace
