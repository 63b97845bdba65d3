/*
 * Drives the recording render over small scenes of probe objects and checks what comes back:
 * callback order, the render context, the material record and the classes of the loaded module. A
 * scene object answers GetInterface with a render object it holds by value; runRecordingRender
 * calls that object and the instances it makes, and they report through a shared list, through
 * their own fields or through the written record. The host core is a single shared instance, so
 * tests that build scenes reset it to keep their nodes out of each other's renders. The module
 * tests load krender2020.so before each test and unload it afterwards.
 */
#include "platform/krender/krender.h"

#include "platform/krender/krender_testing.h"

#include "platform/host/classdesc.h"
#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace KUtils;
using KovaHost::HostCore;

// Callback log in call order, shared by the probe instances and render objects. It outlives a
// single test, so a test that compares it must clear it first.
std::vector<std::string> calls;

// Node names are UTF-16 in the host; the log and the expected strings are UTF-8.
std::string nameOf(INode* n) {
    return KovaHost::toUtf8(n->GetName());
}

// Logs each callback with its node's name, so the log tells apart two instances made by the same
// render object. The node field is read in each callback, so init must have run before the first
// one.
struct ProbeInstance : KRenderInstance {
    void renderBegin(TimeValue, KovaCore*) override {
        calls.push_back("instance renderBegin " + nameOf(node));
    }
    void frameBegin(TimeValue, KovaCore* core) override {
        calls.push_back("instance frameBegin " + nameOf(node));
        // By frameBegin the driver must have installed the render context, and it must carry the
        // same core that is passed as the argument.
        EXPECT_NE(getRenderGlobalContext(), nullptr);
        EXPECT_EQ(getRenderGlobalContext()->core, core);
    }
    void compileGeometry(KovaCore*) override {
        calls.push_back("instance compile " + nameOf(node));
    }
    void frameEnd(KovaCore*) override { calls.push_back("instance frameEnd " + nameOf(node)); }
    void renderEnd(KovaCore*) override { calls.push_back("instance renderEnd " + nameOf(node)); }
};

// Logs the calls made on the render object itself and lets a test choose what init answers. The
// object-level entries carry no node name because one render object can serve several nodes.
struct ProbeRenderObject : KRenderObject {
    // What init returns: 1 accepts the node; 0 refuses it, after which the driver asks for no
    // instance and makes no further callback for it.
    int answer = 1;
    int init(const ObjectState& os, INode* node, KovaCore* core) override {
        calls.push_back("init " + nameOf(node));
        // The base init still runs, but its result is dropped in favour of answer.
        KRenderObject::init(os, node, core);
        return answer;
    }
    KRenderInstance* newRenderInstance(INode* node, KovaCore* core, int id) override {
        calls.push_back("new " + nameOf(node));
        auto* i = new ProbeInstance;
        // Binds the instance to its node, which the logging callbacks read. The instance is
        // heap-allocated and goes back through deleteRenderInstance.
        i->init(this, node, core, id);
        return i;
    }
    void deleteRenderInstance(KRenderInstance* i) override {
        // The name is read before the base call, since the instance must not be touched once it
        // has been handed over for deletion.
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
        // The cast comes before the conversion to void*, so the caller gets the address of the
        // KRenderObject part, which is what it has to cast back to. Other ids answer null.
        return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
    }
};

// Nodes a and b share one render object while c has its own, which refuses. This shows which calls
// are made per render object and which per node.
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
    // First and last frame are both 0, so exactly one frame is rendered and each frame callback
    // appears once per receiver.
    options.firstFrame = 0;
    options.lastFrame = 0;
    // The record's text is not examined here; the temporary file vanishes when closed.
    FILE* out = std::tmpfile();
    runRecordingRender(options, out);
    std::fclose(out);
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
    // The shared object gets one init, under the first node's name, then one instance per node.
    // Object callbacks precede those of its instances at renderBegin and frameBegin, and follow
    // them at frameEnd and renderEnd. Each instance is compiled and ended before the next one is
    // compiled, and instances are deleted before the object's renderEnd. Node c leaves only "init
    // c".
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

// With no resolver installed a path comes back unchanged, and an empty CharString still has a null
// pointer rather than pointing at an empty text.
TEST(MeshProxy, TagsComeBackAsGivenUnlessATestResolvesThem) {
    EXPECT_EQ(MeshProxy::resolveTags(CharString("a/b.kvscene"), nullptr), "a/b.kvscene");
    EXPECT_EQ(MeshProxy::resolveTags(CharString(), nullptr).ptr(), nullptr);
    // Static, so the lambda below can write to it without a capture.
    static INode* seen = nullptr;
    krenderTesting::setTagResolver([](const CharString& path, INode* node) {
        seen = node;
        CharString out("tagged/");
        out.append(path);
        return out;
    });
    INode* node = HostCore::instance().CreateObjectNode(new ProbeObject);
    EXPECT_EQ(MeshProxy::resolveTags(CharString("x"), node), "tagged/x");
    EXPECT_EQ(seen, node);
    // The resolver stays installed across calls, so it has to be removed here or later tests would
    // get "tagged/" paths.
    krenderTesting::setTagResolver(nullptr);
    EXPECT_EQ(MeshProxy::resolveTags(CharString("x"), node), "x");
    HostCore::instance().resetScene();
}

// Scopes nest: leaving the inner one brings back outer, not null, and leaving the outer one brings
// back null. Both contexts are declared before the scopes so that they outlive them.
TEST(RenderContextScope, InstallsAndRestoresTheRenderInProgress) {
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
    RenderGlobalContext outer, inner;
    {
        krenderTesting::RenderContextScope a(&outer);
        EXPECT_EQ(getRenderGlobalContext(0), &outer);
        {
            krenderTesting::RenderContextScope b(&inner);
            EXPECT_EQ(getRenderGlobalContext(0), &inner);
        }
        EXPECT_EQ(getRenderGlobalContext(0), &outer);
    }
    EXPECT_EQ(getRenderGlobalContext(), nullptr);
}

} // namespace

namespace {

// A render object whose instance wraps the node's material, as a scene object's would.
struct WrappingRenderObject : KRenderObject {
    // Runs once per node during the render. The wrapper plugin is created, then tied to the host
    // material, its render material and the shading data by setMaxMtl, and only then are the
    // override fields set. The values chosen here are the ones the render test looks for in the
    // record.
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

// Renders two nodes that differ only in their material: "paint" provides a render material, while
// "none" has that switched off. The record must tell them apart.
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
    // The stream grows a heap buffer, and text and size are only dependable after a flush or
    // close. Hence the order: close, copy into record, then free the buffer.
    FILE* out = open_memstream(&text, &size);
    runRecordingRender(options, out);
    std::fclose(out);
    const std::string record(text, size);
    free(text);
    // Plugin 1 belongs to node a. The values 0.5, 7 and 1 are those written to the wrapper's
    // fields after setMaxMtl, so the record must reflect the wrapper's later state.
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

namespace {

// The library loaded as the host loads a module: its two classes by id, the production
// renderer the host makes by default and the light-select element's block.
struct RenderModule : ::testing::Test {
    void SetUp() override {
        HostCore::instance().resetScene();
        std::string error;
        module = KovaHost::ModuleRegistry::instance().load(
            std::string(KOVA_MODULES_DIR) + "/krender2020.so", error);
        // A fatal failure in SetUp skips the test body, so the tests can use module without a null
        // check.
        ASSERT_NE(module, nullptr) << error;
    }
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
    KovaHost::HostModule* module = nullptr;
};

// The ids are spelled out as numbers, so changing one of the module's constants fails here. Each
// class must be found by superclass and id, be the same entry when found by name, and make an
// instance that reports both ids.
TEST_F(RenderModule, ClassesByIdAndSuperclass) {
    struct Case {
        SClass_ID super;
        Class_ID id;
        const char* name;
    };
    const Case cases[] = {
        {RENDERER_CLASS_ID, Class_ID(0x73BAB286, 0x77F8FD0C), "KovaRenderer"},
        {RENDER_ELEMENT_CLASS_ID, Class_ID(0x651a2649, 0x32332f01), "KovaLightSelect"},
        {RENDERER_CLASS_ID, Class_ID(0x698a4b98, 0x4edd05f5), "KovaRendererGPU"}};
    EXPECT_EQ(RENDER_ELEMENT_CLASS_ID, 0x1150u);
    EXPECT_EQ(module->numberOfClasses(), 3);
    for (const Case& c : cases) {
        const KovaHost::ClassEntry* e = KovaHost::ClassDirectory::instance().find(c.super, c.id);
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(KovaHost::toUtf8(e->desc->ClassName()), c.name);
        EXPECT_EQ(KovaHost::ClassDirectory::instance().findByName(KovaHost::utf8ToUtf16(c.name)),
                  e);
        auto* made =
            static_cast<ReferenceTarget*>(HostCore::instance().CreateInstance(c.super, c.id));
        ASSERT_NE(made, nullptr) << c.name;
        EXPECT_EQ(made->ClassID(), c.id);
        EXPECT_EQ(made->SuperClassID(), c.super);
        // The instance belongs to no scene and its code lives in the module, so it has to go
        // before TearDown unloads the library.
        made->DeleteMe();
    }
}

TEST_F(RenderModule, ProductionRendererIsTheDefaultAndTheRenderContextsRenderer) {
    HostCore& host = HostCore::instance();
    EXPECT_EQ(host.GetCurrentRenderer(false), nullptr); // made only when asked to
    Renderer* r = host.GetCurrentRenderer(true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ClassID(), kProductionRendererClassId);
    EXPECT_EQ(host.GetCurrentRenderer(true), r); // one renderer, kept
    EXPECT_EQ(host.GetProductionRenderer(), r);

    // Keeps what renderBegin saw in fields, for reading after the render. The core argument is
    // stored even without a context, so a callback that never ran can be told from one that found
    // no context.
    struct ContextProbe : KRenderObject {
        Renderer* seen = nullptr;
        KovaCore* seenCore = nullptr;
        KovaCore* core = nullptr;
        void renderBegin(TimeValue, KovaCore* c) override {
            core = c;
            if (RenderGlobalContext* g = getRenderGlobalContext(0)) {
                seen = g->renderer;
                seenCore = g->core;
            }
        }
    };
    struct ProbeHolder : GeomObject {
        ContextProbe render;
        Class_ID ClassID() override { return Class_ID(0x4B56DD01, 3); }
        void* GetInterface(ULONG id) override {
            return id == kRenderObjectInterfaceId ? static_cast<KRenderObject*>(&render) : nullptr;
        }
    };
    auto* object = new ProbeHolder;
    host.CreateObjectNode(object)->SetName(u"p");
    FILE* out = std::tmpfile();
    runRecordingRender(RecordingRenderOptions{}, out);
    std::fclose(out);
    // The probe is read before the scene reset further down, while its node still holds it.
    EXPECT_EQ(object->render.seen, r);
    ASSERT_NE(object->render.core, nullptr);
    EXPECT_EQ(object->render.seenCore, object->render.core);

    // Another configured class drops the renderer; an unknown one makes none.
    host.setRendererClass(Class_ID(0x4B56DD01, 99));
    EXPECT_EQ(host.GetCurrentRenderer(false), nullptr);
    EXPECT_EQ(host.GetCurrentRenderer(true), nullptr);
    host.resetScene(); // back to the default class
    EXPECT_EQ(host.rendererClass(), kProductionRendererClassId);
    ASSERT_NE(host.GetCurrentRenderer(true), nullptr);
    EXPECT_EQ(host.GetCurrentRenderer(true)->ClassID(), kProductionRendererClassId);
}

TEST_F(RenderModule, LightSelectElementBlock) {
    HostCore& host = HostCore::instance();
    auto* element = static_cast<IRenderElement*>(
        host.CreateInstance(RENDER_ELEMENT_CLASS_ID, kLightSelectElementClassId));
    ASSERT_NE(element, nullptr);
    // The element is handed to the host's manager, so the test does not delete it itself.
    host.GetRenderElementMgr(RS_Production)->AddRenderElement(element);
    element->SetElementName(u"key");
    EXPECT_EQ(KovaHost::toUtf8(element->ElementName()), "key");
    IParamBlock2* block = element->GetParamBlock(0);
    ASSERT_NE(block, nullptr);
    // Only index 0 has a block, and reference 0 is that same block.
    EXPECT_EQ(element->GetParamBlock(1), nullptr);
    EXPECT_EQ(element->GetReference(0), block);
    ParamBlockDesc2* desc = block->GetDesc();
    EXPECT_EQ(desc->GetParamDef(kLightSelectNodesParam).type, TYPE_INODE_TAB);
    EXPECT_EQ(desc->GetParamDef(kLightSelectModeParam).type, TYPE_INT);
    EXPECT_FALSE(desc->GetParamDef(kLightSelectModeParam).hasRange);
    // Modes outside 0 to 4 are kept as given.
    for (int mode : {0, 4, 5, -1, 1000}) {
        EXPECT_TRUE(block->SetValue(kLightSelectModeParam, 0, mode)) << mode;
        // Starts at a value that is not among the modes tried, so a GetValue that writes nothing
        // cannot pass.
        int back = -99;
        Interval valid = FOREVER;
        EXPECT_TRUE(block->GetValue(kLightSelectModeParam, 0, back, valid));
        EXPECT_EQ(back, mode);
    }
    INode* a = host.CreateObjectNode(new ProbeObject);
    INode* b = host.CreateObjectNode(new ProbeObject);
    // The null in the middle must keep its place: the count is 3 and b stays at index 2.
    INode* list[] = {a, nullptr, b};
    EXPECT_TRUE(block->Append(kLightSelectNodesParam, 3, list));
    ASSERT_EQ(block->Count(kLightSelectNodesParam), 3);
    for (int i = 0; i < 3; ++i) {
        // Starts as a non-null pointer that is no real node, so the null entry passes only if
        // GetValue really writes null. It is compared, never dereferenced.
        INode* n = reinterpret_cast<INode*>(1);
        Interval valid = FOREVER;
        block->GetValue(kLightSelectNodesParam, 0, n, valid, i);
        EXPECT_EQ(n, list[i]) << i;
    }
    // Deleting a listed node empties its entry rather than leaving it dangling.
    host.DeleteNode(a, FALSE);
    INode* n = reinterpret_cast<INode*>(1);
    Interval valid = FOREVER;
    block->GetValue(kLightSelectNodesParam, 0, n, valid, 0);
    EXPECT_EQ(n, nullptr);
}

} // namespace
