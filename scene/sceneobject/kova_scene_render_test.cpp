// The render side of the KovaScene object: its render-object part and the paths it resolves
// during a render.
#include "platform/host/classdesc.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/module.h"
#include "platform/host/testing.h"
#include "platform/krender/krender_testing.h"
#include "scene/sceneobject/kova_scene_instance.h"
#include "scene/sceneobject/kova_scene_object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace KovaScene;
using KovaHost::HostCore;

namespace {

// The render plug-in loaded as the host loads it, so that its renderer is the host's current
// one.
class SceneRender : public ::testing::Test {
protected:
    void SetUp() override {
        HostCore::instance().resetScene();
        std::string error;
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(
                      std::string(KOVA_MODULES_DIR) + "/krender2020.so", error),
                  nullptr)
            << error;
        object = new KovaSceneGeomObject;
        node = HostCore::instance().CreateObjectNode(object);
        node->SetName(u"shot");
    }
    void TearDown() override {
        KUtils::krenderTesting::setTagResolver(nullptr);
        IFileResolutionManager::GetInstance()->configure("", {}, {});
        HostCore::instance().resetScene();
        KovaHost::ModuleRegistry::instance().unloadAll();
    }
    IParamBlock2* block() { return object->pblock2; }

    KovaSceneGeomObject* object = nullptr;
    INode* node = nullptr;
};

// A renderer of another maker, for the host to make current.
constexpr Class_ID kOtherRendererClassId(0x4B56DD02, 7);
class OtherRenderer : public Renderer {
public:
    Class_ID ClassID() override { return kOtherRendererClassId; }
};
class OtherRendererDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    void* Create(BOOL) override { return static_cast<Animatable*>(new OtherRenderer); }
    const MCHAR* ClassName() override { return u"OtherRenderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return kOtherRendererClassId; }
    const MCHAR* Category() override { return u""; }
};
OtherRendererDesc otherRendererDesc;

} // namespace

TEST_F(SceneRender, TheRenderObjectPartIsPartOfTheObject) {
    auto* part = static_cast<KUtils::KRenderObject*>(object->GetInterface(RENDER_OBJECT_INTERFACE));
    ASSERT_EQ(part, static_cast<KUtils::KRenderObject*>(object));
    EXPECT_EQ(part->getNode(), nullptr);
    EXPECT_EQ(part->getDoesSceneOffset(), 0);
    object->ReleaseInterface(RENDER_OBJECT_INTERFACE, part); // nothing to release
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    EXPECT_EQ(part->init(node->EvalWorldState(0), node, &core), 1);
    EXPECT_EQ(part->getNode(), node);
    EXPECT_EQ(part->getDoesSceneOffset(), 1);

    // Deleting through the part deletes the whole object, on the host's heap.
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    auto* loose = new KovaSceneGeomObject;
    EXPECT_GT(KovaHost::testing::hostHeapLiveBlocks(), before);
    delete static_cast<KUtils::KRenderObject*>(loose);
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
}

TEST_F(SceneRender, TagsAreResolvedAfterTheFileForTheRecordedNode) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / "kova_scene_render_tags";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "studio.kvscene") << "x";
    IFileResolutionManager::GetInstance()->configure("", {folder.string()}, {});
    block()->SetValue(pb_scenefilePath, 0, u"studio.kvscene");
    const std::string found = (folder / "studio.kvscene").string();
    EXPECT_EQ(std::string(object->resolveScenePath(pb_scenefilePath, 0).c_str()), found);

    static INode* seen = reinterpret_cast<INode*>(1);
    KUtils::krenderTesting::setTagResolver([](const KUtils::CharString& path, INode* n) {
        seen = n;
        KUtils::CharString out("tagged:");
        out.append(path);
        return out;
    });
    EXPECT_EQ(std::string(object->resolveScenePath(pb_scenefilePath, 0).c_str()),
              "tagged:" + found);
    EXPECT_EQ(seen, nullptr); // no render has recorded a node yet
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    object->init(node->EvalWorldState(0), node, &core);
    object->resolveScenePath(pb_scenefilePath, 0);
    EXPECT_EQ(seen, node);
    std::filesystem::remove_all(folder);
}

TEST_F(SceneRender, TheAssetManagerRewritesOnlyDuringARenderOfOurRenderer) {
    block()->SetValue(pb_scenefilePath, 0, u"/shots/a.kvscene");
    KUtils::KovaCoreConfig config;
    config.assetRewrites = {{"/shots/", "/farm/shots/"}};
    KUtils::KovaCore core(config);
    auto resolved = [&] {
        return std::string(object->resolveScenePath(pb_scenefilePath, 0).c_str());
    };
    HostCore& host = HostCore::instance();
    ASSERT_NE(host.GetCurrentRenderer(true), nullptr);

    // No render.
    EXPECT_EQ(resolved(), "/shots/a.kvscene");
    KUtils::RenderGlobalContext context;
    context.renderer = host.GetCurrentRenderer(true);
    {
        // A render without a core.
        KUtils::krenderTesting::RenderContextScope rendering(&context);
        EXPECT_EQ(resolved(), "/shots/a.kvscene");
    }
    context.core = &core;
    {
        // A render of our renderer.
        KUtils::krenderTesting::RenderContextScope rendering(&context);
        EXPECT_EQ(resolved(), "/farm/shots/a.kvscene");
    }
    // Another renderer current while our render context stands.
    KovaHost::ClassDirectory::instance().add(&otherRendererDesc, nullptr, 0);
    host.setRendererClass(kOtherRendererClassId);
    ASSERT_NE(host.GetCurrentRenderer(true), nullptr);
    ASSERT_EQ(host.GetCurrentRenderer(true)->ClassID(), kOtherRendererClassId);
    {
        KUtils::krenderTesting::RenderContextScope rendering(&context);
        EXPECT_EQ(resolved(), "/shots/a.kvscene");
    }
}
