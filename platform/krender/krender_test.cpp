#include "platform/krender/krender.h"

#include "platform/host/host_core.h"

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
