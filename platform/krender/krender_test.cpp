#include "platform/krender/krender.h"

#include "platform/host/host_core.h"
#include "platform/host/mtl.h"

#include <gtest/gtest.h>

#include <cstdio>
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
    void renderBegin(TimeValue, KovaCore*) override {
        calls.push_back("instance renderBegin " + nameOf(node));
    }
    void frameBegin(TimeValue, KovaCore* core) override {
        calls.push_back("instance frameBegin " + nameOf(node));
        EXPECT_NE(getRenderGlobalContext(), nullptr);
        EXPECT_EQ(getRenderGlobalContext()->core, core);
    }
    void compileGeometry(KovaCore*) override {
        calls.push_back("instance compile " + nameOf(node));
    }
    void frameEnd(KovaCore*) override { calls.push_back("instance frameEnd " + nameOf(node)); }
    void renderEnd(KovaCore*) override { calls.push_back("instance renderEnd " + nameOf(node)); }
};

struct ProbeRenderObject : KRenderObject {
    int answer = 1;
    int init(const ObjectState& os, INode* node, KovaCore* core) override {
        calls.push_back("init " + nameOf(node));
        KRenderObject::init(os, node, core);
        return answer;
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
    Class_ID ClassID() override { return Class_ID(0x4B56DD01, 1); }
    void* GetInterface(ULONG id) override {
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

TEST(RecordingRender, DriverOrder) {
    calls.clear();
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* shared = new ProbeObject;
    auto* refused = new ProbeObject;
    refused->render.answer = 0;
    INode* a = host.CreateObjectNode(shared);
    a->SetName(u"a");
    INode* b = host.CreateObjectNode(shared);
    b->SetName(u"b");
    INode* c = host.CreateObjectNode(refused);
    c->SetName(u"c");
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
    RecordingRenderOptions options;
    options.firstFrame = 0;
    options.lastFrame = 0;
    FILE* out = std::tmpfile();
    runRecordingRender(options, out);
    std::fclose(out);
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
    const std::vector<std::string> expected = {"init a",
                                               "new a",
                                               "new b",
                                               "init c",
                                               "object renderBegin",
                                               "instance renderBegin a",
                                               "instance renderBegin b",
                                               "object frameBegin",
                                               "instance frameBegin a",
                                               "instance frameBegin b",
                                               "instance compile a",
                                               "instance frameEnd a",
                                               "instance compile b",
                                               "instance frameEnd b",
                                               "object frameEnd",
                                               "instance renderEnd a",
                                               "instance renderEnd b",
                                               "delete a",
                                               "delete b",
                                               "object renderEnd"};
    EXPECT_EQ(calls, expected);
    host.resetScene();
}

} // namespace

namespace {

// A render object whose instance wraps the node's material, as a scene object's would.
struct WrappingRenderObject : KRenderObject {
    KRenderInstance* newRenderInstance(INode* node, KovaCore* core, int id) override {
        auto* f = static_cast<PluginFactory*>(core->queryInterface(kPluginFactoryId));
        f->registerPluginDesc(&wrapperMaterialDesc);
        PluginBase* w = f->createPlugin(kBRDFWrapperType, "wrapper");
        KRenderMtl* rm = getKRenderMtl(node->GetMtl(), core);
        EXPECT_EQ(getKRenderMtl(node->GetMtl(), core), rm); // one per material and render
        BRDFWrapper::setMaxMtl(w, node->GetMtl(), rm, newExtraShadingData(node, 3));
        BRDFWrapper* wrapper = BRDFWrapper::of(w);
        EXPECT_NE(wrapper, nullptr);
        wrapper->overrideValue = 0.5f;
        wrapper->overrideId = 7;
        wrapper->overrideActive = 1;
        EXPECT_EQ(wrapper->extraShadingData->node, node);
        auto* i = new KRenderInstance;
        i->init(this, node, core, id);
        return i;
    }
};

struct WrappingObject : GeomObject {
    WrappingRenderObject render;
    Class_ID ClassID() override { return Class_ID(0x4B56DD01, 2); }
    void* GetInterface(ULONG id) override {
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

TEST(RenderMaterials, DefaultRenderMaterialsAndWrappers) {
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* withRender = new KovaHost::HostMaterial;
    withRender->SetName(u"paint");
    auto* without = new KovaHost::HostMaterial;
    without->SetName(u"none");
    without->renderMaterial = false;
    host.addMaterial(withRender);
    host.addMaterial(without);
    INode* a = host.CreateObjectNode(new WrappingObject);
    a->SetName(u"a");
    a->SetMtl(withRender);
    INode* b = host.CreateObjectNode(new WrappingObject);
    b->SetName(u"b");
    b->SetMtl(without);
    EXPECT_EQ(getKRenderMtl(withRender, nullptr), nullptr); // no render in progress
    RecordingRenderOptions options;
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    runRecordingRender(options, out);
    std::fclose(out);
    const std::string record(text, size);
    free(text);
    EXPECT_NE(record.find("final plugin 1 wrapper material \"paint\" render-material yes override "
                          "value 0.5 id 7 active 1"),
              std::string::npos)
        << record;
    EXPECT_NE(record.find("final plugin 2 wrapper material \"none\" render-material no"),
              std::string::npos)
        << record;
    host.resetScene();
}

} // namespace
