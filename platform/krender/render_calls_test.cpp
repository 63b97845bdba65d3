// The recording driver's calls on the materials and maps of the rendered nodes.
#include "platform/krender/krender.h"

#include "platform/host/host_core.h"
#include "platform/host/mtl.h"
#include "platform/host/texmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// One log for map, object and instances, so that the order between them can be compared too.
std::vector<std::string> calls;

// A map that records the render calls materials and maps hear.
struct RenderCallMap : Texmap {
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 2); }
    ::AColor EvalColor(ShadeContext&) override { return ::AColor(); }
    int RenderBegin(TimeValue t, ULONG flags) override {
        calls.push_back("map RenderBegin " + std::to_string(t) + " " + std::to_string(flags));
        return 1;
    }
    int RenderEnd(TimeValue t) override {
        calls.push_back("map RenderEnd " + std::to_string(t));
        return 1;
    }
};

struct CallInstance : KUtils::KRenderInstance {
    void renderBegin(TimeValue, KUtils::KovaCore*) override { calls.push_back("instance begin"); }
    void renderEnd(KUtils::KovaCore*) override { calls.push_back("instance end"); }
};

struct CallRenderObject : KUtils::KRenderObject {
    // Called for each rendered node: two nodes sharing one object give two instance entries but a
    // single object entry. The init call ties the new instance to its object and node.
    KUtils::KRenderInstance* newRenderInstance(INode* node, KUtils::KovaCore* core,
                                               int id) override {
        auto* i = new CallInstance;
        i->init(this, node, core, id);
        return i;
    }
    void renderBegin(TimeValue, KUtils::KovaCore*) override { calls.push_back("object begin"); }
    void renderEnd(KUtils::KovaCore*) override { calls.push_back("object end"); }
};

struct CallObject : GeomObject {
    CallRenderObject render;
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 1); }
    // The way from the scene object to its render object, which is a member and so lives exactly
    // as long as the CallObject. Other ids get null.
    void* GetInterface(ULONG id) override {
        return id == KUtils::kRenderObjectInterfaceId ? static_cast<KUtils::KRenderObject*>(&render)
                                                      : nullptr;
    }
};

// Every material and map below the rendered nodes' materials hears RenderBegin once before the
// first renderBegin and RenderEnd once after the last renderEnd, however many nodes share it.
TEST(RecordingRender, MaterialsAndMapsHearRenderBeginAndEndOnce) {
    calls.clear();
    HostCore& host = HostCore::instance();
    host.resetScene();
    auto* map = new RenderCallMap;
    host.addMap(map);
    auto* mtl = new KovaHost::HostMaterial;
    mtl->SetSubTexmap(0, map);
    host.addMaterial(mtl);
    // Both nodes share this object and the one material, so a driver that counted per node would
    // log the map's calls twice.
    auto* shared = new CallObject;
    for (const char16_t* name : {u"a", u"b"}) {
        INode* n = host.CreateObjectNode(shared);
        n->SetName(name);
        n->SetMtl(mtl);
    }
    KUtils::RecordingRenderOptions options;
    // Two frames, yet each begin and end is expected once per render, not once per frame.
    options.firstFrame = 0;
    options.lastFrame = 1;
    // The recording's text is not examined; the temporary file vanishes when closed.
    FILE* out = std::tmpfile();
    KUtils::runRecordingRender(options, out);
    std::fclose(out);
    // The map's calls enclose all the others. RenderBegin comes at time 0, the first frame, and
    // RenderEnd at one frame's worth of ticks, the time of frame 1. Instances begin after their
    // object and end before it.
    const std::vector<std::string> expected = {
        "map RenderBegin 0 0", "object begin",
        "instance begin",      "instance begin",
        "instance end",        "instance end",
        "object end",          "map RenderEnd " + std::to_string(GetTicksPerFrame())};
    EXPECT_EQ(calls, expected);
    mtl->SetSubTexmap(0, nullptr);
    host.resetScene();
}

} // namespace
