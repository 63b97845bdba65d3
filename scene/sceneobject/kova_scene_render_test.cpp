// The render side of the KovaScene object: its render-object part and the paths it resolves
// during a render.
#include "platform/host/classdesc.h"
#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/testing.h"
#include "platform/krender/krender_testing.h"
#include "scene/sceneobject/kova_scene_instance.h"
#include "scene/sceneobject/kova_scene_object.h"
#include "scene/sceneobject/light_select.h"
#include "scene/sceneobject/plugin_params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace KovaScene;
using KovaHost::HostCore;

namespace {

// The render plug-in loaded as the host loads it, so that its renderer is the host's current
// one.
class SceneRender : public ::testing::Test {
protected:
    // The scene is emptied before the module is loaded, so each test starts from a scene holding
    // only the one node made below. A failed load ends SetUp at the ASSERT, before the object is
    // made, and googletest then skips the test body but still runs TearDown.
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
    // The tag resolver and the file resolution settings are global, so they are cleared here even
    // for tests that never set them. The scene goes before the modules are unloaded, because what
    // it still holds may run code that lives in the loaded module.
    void TearDown() override {
        KUtils::krenderTesting::setTagResolver(nullptr);
        IFileResolutionManager::GetInstance()->configure("", {}, {});
        HostCore::instance().resetScene();
        KovaHost::ModuleRegistry::instance().unloadAll();
    }
    // Reads through object at every call, so it follows a test that replaces object after a scene
    // reset.
    IParamBlock2* block() { return object->pblock2; }

    // The record of a render of the scene as it stands over frames first to last.
    static std::vector<std::string> render(int first = 0, int last = 0,
                                           KUtils::KovaCoreConfig config = {}) {
        // The render writes its record to a temporary file, which is then read back line by line.
        // All the tests that compare text work on these lines, so the order of the vector is the
        // order in which the core and the driver did things.
        KUtils::RecordingRenderOptions options;
        options.core = std::move(config);
        options.firstFrame = first;
        options.lastFrame = last;
        FILE* out = std::tmpfile();
        KUtils::runRecordingRender(options, out);
        // The stream stands at its end after the render has written to it. C also requires a
        // repositioning between writing to a stream and reading from it.
        std::rewind(out);
        std::vector<std::string> lines;
        char buffer[4096];
        // fgets takes at most 4095 characters at a time, so a longer record line would arrive as
        // two or more entries.
        while (std::fgets(buffer, sizeof buffer, out)) {
            std::string line = buffer;
            // Only a trailing newline is dropped, so a last line without one is kept as it is.
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        std::fclose(out);
        return lines;
    }
    // The lines that start with prefix, in order.
    static std::vector<std::string> starting(const std::vector<std::string>& lines,
                                             const std::string& prefix) {
        // rfind with position 0 can only match at the start of the line. Prefixes should end in a
        // space or quote where numbers matter: "plugin 1 " does not take in the lines of plugin
        // 10.
        std::vector<std::string> out;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        return out;
    }
    static std::vector<std::string> containing(const std::vector<std::string>& lines,
                                               const std::string& text) {
        // Each line is taken once however often the text occurs in it, so the size of the result
        // counts lines, not occurrences.
        std::vector<std::string> out;
        std::copy_if(lines.begin(), lines.end(), std::back_inserter(out),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
        return out;
    }
    // Makes a material and hands it to the host's scene; tests keep only the plain pointer and
    // must not use it after resetScene. A null name leaves the material unnamed, which the record
    // shows as "-". With renderMaterial false the object makes no wrapper for it.
    Mtl* material(const MCHAR* name, bool renderMaterial = true) {
        auto* m = new KovaHost::HostMaterial;
        if (name) {
            m->SetName(name);
        }
        m->renderMaterial = renderMaterial;
        HostCore::instance().addMaterial(m);
        return m;
    }

    // Both pointers refer to what SetUp put in the scene. A test that calls resetScene itself has
    // to assign them again, as the parameter table test does.
    KovaSceneGeomObject* object = nullptr;
    INode* node = nullptr;
};

// A renderer of another maker, for the host to make current.
constexpr Class_ID kOtherRendererClassId(0x4B56DD03, 1);
// It does nothing but answer with a class ID that differs from the one of our renderer, which is
// all the asset rewriting test needs.
class OtherRenderer : public Renderer {
public:
    Class_ID ClassID() override { return kOtherRendererClassId; }
};
class OtherRendererDesc : public ClassDesc2 {
public:
    int IsPublic() override { return 0; }
    // The cast to Animatable comes before the conversion to void*, since a void* may only be
    // turned back into the type it was made from. Dropping it could give the host a wrong address
    // if the bases are laid out differently.
    void* Create(BOOL) override { return static_cast<Animatable*>(new OtherRenderer); }
    const MCHAR* ClassName() override { return u"OtherRenderer"; }
    SClass_ID SuperClassID() override { return RENDERER_CLASS_ID; }
    Class_ID ClassID() override { return kOtherRendererClassId; }
    const MCHAR* Category() override { return u""; }
};
// The class directory is given the address of this descriptor, so it has static storage and
// outlives every test.
OtherRendererDesc otherRendererDesc;

} // namespace

// The object is its own render-object part: GetInterface gives back a base of the same object, not
// a separate helper. The node and the scene offset flag are unset until init records them.
TEST_F(SceneRender, TheRenderObjectPartIsPartOfTheObject) {
    auto* part = static_cast<KUtils::KRenderObject*>(object->GetInterface(RENDER_OBJECT_INTERFACE));
    ASSERT_EQ(part, static_cast<KUtils::KRenderObject*>(object));
    EXPECT_EQ(part->getNode(), nullptr);
    EXPECT_EQ(part->getDoesSceneOffset(), 0);
    object->ReleaseInterface(RENDER_OBJECT_INTERFACE, part); // nothing to release
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    // init is what changes the state: getNode goes from null to the node and getDoesSceneOffset
    // from 0 to 1.
    EXPECT_EQ(part->init(node->EvalWorldState(0), node, &core), 1);
    EXPECT_EQ(part->getNode(), node);
    EXPECT_EQ(part->getDoesSceneOffset(), 1);

    // Deleting through the part deletes the whole object, on the host's heap.
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    auto* loose = new KovaSceneGeomObject;
    // Shows that the object is counted on the host's heap at all. Without this check the equality
    // after the delete would also hold if the counter never moved.
    EXPECT_GT(KovaHost::testing::hostHeapLiveBlocks(), before);
    // The delete goes through a base class pointer, so it depends on a virtual destructor, and on
    // the matching operator delete being found from there.
    delete static_cast<KUtils::KRenderObject*>(loose);
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
}

// Resolving happens in two steps: the file manager first turns the relative name into a full path,
// then the tag resolver gets that path with the node that init recorded.
TEST_F(SceneRender, TagsAreResolvedAfterTheFileForTheRecordedNode) {
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / "kova_scene_render_tags";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // The file has to exist on disk, as the relative name is looked up in the configured folder.
    std::ofstream(folder / "studio.kvscene") << "x";
    IFileResolutionManager::GetInstance()->configure("", {folder.string()}, {});
    block()->SetValue(pb_scenefilePath, 0, u"studio.kvscene");
    const std::string found = (folder / "studio.kvscene").string();
    EXPECT_EQ(std::string(object->resolveScenePath(pb_scenefilePath, 0).c_str()), found);

    // Starts at a value that is neither null nor a real node, so a resolver called with null can
    // be told from one that was not called. It is static because the resolver below captures
    // nothing.
    static INode* seen = reinterpret_cast<INode*>(1);
    KUtils::krenderTesting::setTagResolver([](const KUtils::CharString& path, INode* n) {
        seen = n;
        KUtils::CharString out("tagged:");
        out.append(path);
        return out;
    });
    // The "tagged:" prefix stands before the full path, not before "studio.kvscene", which proves
    // that the file lookup came first.
    EXPECT_EQ(std::string(object->resolveScenePath(pb_scenefilePath, 0).c_str()),
              "tagged:" + found);
    EXPECT_EQ(seen, nullptr); // no render has recorded a node yet
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    // Only init is needed to record the node; no instance is made and no render runs.
    object->init(node->EvalWorldState(0), node, &core);
    object->resolveScenePath(pb_scenefilePath, 0);
    EXPECT_EQ(seen, node);
    std::filesystem::remove_all(folder);
}

// The rewrite from "/shots/" to "/farm/shots/" needs three things at once: a render context, a
// core in that context, and our renderer as the host's current one. The steps below take one away
// at a time and expect the path unchanged.
TEST_F(SceneRender, TheAssetManagerRewritesOnlyDuringARenderOfOurRenderer) {
    block()->SetValue(pb_scenefilePath, 0, u"/shots/a.kvscene");
    KUtils::KovaCoreConfig config;
    config.assetRewrites = {{"/shots/", "/farm/shots/"}};
    KUtils::KovaCore core(config);
    // Resolves afresh at each call, so each check sees the render context and the current renderer
    // as they are at that moment.
    auto resolved = [&] {
        return std::string(object->resolveScenePath(pb_scenefilePath, 0).c_str());
    };
    HostCore& host = HostCore::instance();
    ASSERT_NE(host.GetCurrentRenderer(true), nullptr);

    // No render.
    EXPECT_EQ(resolved(), "/shots/a.kvscene");
    KUtils::RenderGlobalContext context;
    // The context is filled in steps and passed by address, so the core added further down is seen
    // by the later scopes that use the same variable.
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
    // These two checks make sure the switch took effect. Otherwise the unchanged path below could
    // be the result of having no current renderer rather than another one.
    ASSERT_NE(host.GetCurrentRenderer(true), nullptr);
    ASSERT_EQ(host.GetCurrentRenderer(true)->ClassID(), kOtherRendererClassId);
    {
        // The context is the same one that led to a rewrite above, core included; only the host's
        // current renderer differs.
        KUtils::krenderTesting::RenderContextScope rendering(&context);
        EXPECT_EQ(resolved(), "/shots/a.kvscene");
    }
}

// Compares the complete list of lines for plug-in 1, so an extra parameter, a missing one or a
// changed order fails. With default settings the flip axis is recorded as 1, and the object
// properties come last as a plug-in of their own.
TEST_F(SceneRender, AWholeSceneGetsTheBlockInTheCoresOrder) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    const std::vector<std::string> lines = render();
    const std::vector<std::string> expected = {
        "plugin 1 create type 604446739 \"shot\"",
        "plugin 1 param \"flip_axis\" int 1",
        "plugin 1 param \"transform\" transform [1 0 0] [0 1 0] [0 0 1] [0 0 0]",
        "plugin 1 param \"disabled\" bool 0",
        "plugin 1 param \"filepath\" string \"/s/a.kvscene\"",
        "plugin 1 param \"add_lights\" bool 1",
        "plugin 1 param \"anim_override\" int 0",
        "plugin 1 param \"anim_type\" int 0",
        "plugin 1 param \"anim_offset\" float 0",
        "plugin 1 param \"anim_speed\" float 1",
        "plugin 1 param \"anim_start\" float 1",
        "plugin 1 param \"anim_length\" float 100",
        "plugin 1 param \"use_overrides\" bool 0",
        "plugin 1 param \"object_properties\" plugin 2",
    };
    EXPECT_EQ(starting(lines, "plugin 1 "), expected);
    // Exactly two plug-ins are made for a whole scene without materials: the scene itself and its
    // object properties, which is named after the node with "|object_properties" added.
    EXPECT_EQ(containing(lines, "create type"),
              (std::vector<std::string>{expected[0], "plugin 2 create type 2019021701 "
                                                     "\"shot|object_properties\""}));
    // The material wrapper type is registered with the core even though this scene has no material
    // to wrap.
    EXPECT_THAT(lines, ::testing::Contains("core registerPluginDesc type 137791344726 "
                                           "\"material wrapper\""));
    EXPECT_THAT(lines, ::testing::Contains("driver instance \"shot\" -> ok"));
}

// Each case changes a few settings of a fresh object and looks at the parameters of plug-in 1.
// Settings come from two sources: the parameter block, and values a loader sets on the object
// directly, such as the flags and the override material.
TEST_F(SceneRender, WholeSceneParametersFollowTheBlockAndTheLoader) {
    Mtl* paint = material(u"paint");
    struct Case {
        const char* what;
        void (*setUp)(KovaSceneGeomObject*, Mtl*);
        // Each text must occur in exactly one parameter line. The opening quote in the text keeps
        // "filepath" from matching inside "override_filepath".
        std::vector<std::string> present; // lines of plug-in 1
        // Only the opening quote is put before these, so a name also rules out longer names that
        // start with it: channels covers channels_raw too. The entry for file carries its own
        // closing quote, because without it the filepath line would match.
        std::vector<std::string> absent;  // parameter names
    };
    // ASSERT_TRUE leaves only this lambda when it fails. The case then goes on with the remaining
    // settings, and the test is still reported as failed.
    auto set = [](KovaSceneGeomObject* o, ParamID id, auto value) {
        ASSERT_TRUE(o->pblock2->SetValue(id, 0, value));
    };
    // The functions in the table are plain function pointers, so their lambdas cannot capture. A
    // static variable can be used in them without a capture.
    static decltype(set) setter = set;
    // The flip axis does not pass through unchanged: 0 gives 0, 2 gives 3, and 3, which is out of
    // the list, gives 0. Load mode 2 turns add_lights off although the block has it on. The loader
    // flags are bits: 1 adds the preload and settings parameters, 2 adds the parser, and 3 adds
    // both.
    const Case cases[] = {
        {"defaults",
         [](KovaSceneGeomObject*, Mtl*) {},
         {"\"add_lights\" bool 1"},
         {"override_filepath", "override_snippet", "preload_assets", "override_settings_options",
          "material_override", "parser", "channels", "file\"", "shaders"}},
        {"a snippet with quotes",
         [](KovaSceneGeomObject* o, Mtl*) {
             // Double quotes in the snippet become single quotes on the way to the plug-in, so say
             // "hi" "x" is expected as say 'hi' 'x'.
             setter(o, pb_overrideSnippet, u"say \"hi\" \"x\"");
             setter(o, pb_overrideFilePath, u"o.kvscene");
         },
         {"\"override_filepath\" string \"o.kvscene\"",
          "\"override_snippet\" string \"say 'hi' 'x'\""},
         {}},
        {"flip 0",
         [](KovaSceneGeomObject* o, Mtl*) { setter(o, pb_flipAxis, 0); },
         {"\"flip_axis\" int 0"},
         {}},
        {"flip 2",
         [](KovaSceneGeomObject* o, Mtl*) { setter(o, pb_flipAxis, 2); },
         {"\"flip_axis\" int 3"},
         {}},
        {"flip 3, which the list does not offer",
         [](KovaSceneGeomObject* o, Mtl*) { setter(o, pb_flipAxis, 3); },
         {"\"flip_axis\" int 0"},
         {}},
        {"no lights",
         [](KovaSceneGeomObject* o, Mtl*) { setter(o, pb_addLights, 0); },
         {"\"add_lights\" bool 0"},
         {}},
        {"load mode 2 with lights",
         [](KovaSceneGeomObject* o, Mtl*) { setter(o, pb_loadMode, 2); },
         {"\"add_lights\" bool 0", "\"filepath\" string"},
         {"file\""}},
        {"the animation settings",
         [](KovaSceneGeomObject* o, Mtl*) {
             setter(o, pb_useAnimOverrides, 1);
             setter(o, pb_animType, 3);
             setter(o, pb_animOffset, -1.5f);
             setter(o, pb_animSpeed, 2.5f);
             // Start and length are set as whole numbers and recorded as floats. The negative
             // length is passed on as -3, not clamped to zero.
             setter(o, pb_animStart, 7);
             setter(o, pb_animLength, -3);
             setter(o, pb_useSceneOverrides, 1);
         },
         {"\"anim_override\" int 1", "\"anim_type\" int 3", "\"anim_offset\" float -1.5",
          "\"anim_speed\" float 2.5", "\"anim_start\" float 7", "\"anim_length\" float -3",
          "\"use_overrides\" bool 1"},
         {}},
        {"loader flag 1",
         [](KovaSceneGeomObject* o, Mtl*) { o->setLoaderFlags(1); },
         {"\"preload_assets\" bool 1", "\"override_settings_options\" bool 1"},
         {"parser"}},
        {"loader flag 2",
         [](KovaSceneGeomObject* o, Mtl*) { o->setLoaderFlags(2); },
         {"\"parser\" plugin external \"EXT_SCENE_PARSER\""},
         {"preload_assets", "override_settings_options"}},
        {"loader flags 3",
         [](KovaSceneGeomObject* o, Mtl*) { o->setLoaderFlags(3); },
         {"\"preload_assets\" bool 1", "\"override_settings_options\" bool 1",
          "\"parser\" plugin external \"EXT_SCENE_PARSER\""},
         {}},
        {"an override material",
         [](KovaSceneGeomObject* o, Mtl* m) { o->setOverrideMaterial(m, nullptr); },
         {"\"material_override\" plugin 2"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The loader flags and the override material sit on the object, outside the block, so a
        // new object is the simple way to keep one case from leaking into the next. The reset also
        // takes the materials, hence the new paint.
        HostCore::instance().resetScene();
        paint = material(u"paint");
        object = new KovaSceneGeomObject;
        node = HostCore::instance().CreateObjectNode(object);
        node->SetName(u"shot");
        // A path is needed in every case, since an empty one would leave the object without any
        // plug-in.
        block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
        c.setUp(object, paint);
        const std::vector<std::string> main = starting(render(), "plugin 1 param ");
        for (const std::string& p : c.present) {
            EXPECT_EQ(containing(main, p).size(), 1u) << p;
        }
        for (const std::string& name : c.absent) {
            EXPECT_TRUE(containing(main, "\"" + name).empty()) << name;
        }
    }
}

// Turns on everything optional at once and compares only the names, so the place of each optional
// parameter among the others is fixed. The values are covered by the table test.
TEST_F(SceneRender, EveryOptionalWholeSceneParameterInTheCoresOrder) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    block()->SetValue(pb_overrideFilePath, 0, u"o.kvscene");
    block()->SetValue(pb_overrideSnippet, 0, u"say \"x\"");
    object->setLoaderFlags(3);
    object->setOverrideMaterial(material(u"paint"), nullptr);
    // The elements are added with "raw" first, yet "channels" is expected before "channels_raw".
    // The order comes from the parameters, not from the order of the elements. Mode 0 leads to
    // "channels" and mode 1 to "channels_raw".
    for (const auto& [name, mode] : {std::pair{u"raw", 1}, std::pair{u"all", 0}}) {
        auto* element = static_cast<IRenderElement*>(HostCore::instance().CreateInstance(
            RENDER_ELEMENT_CLASS_ID, KUtils::kLightSelectElementClassId));
        ASSERT_NE(element, nullptr);
        element->SetElementName(name);
        element->GetParamBlock(0)->SetValue(KUtils::kLightSelectModeParam, 0, mode);
        element->GetParamBlock(0)->Append(KUtils::kLightSelectNodesParam, 1, &node);
        HostCore::instance().GetRenderElementMgr(RS_Production)->AddRenderElement(element);
    }
    KUtils::KovaCoreConfig config;
    // The element names have to appear among the core's channels; the lists hold positions in this
    // vector.
    config.channels = {"all", "raw"};
    std::vector<std::string> names;
    for (const std::string& line : starting(render(0, 0, config), "plugin 1 param \"")) {
        // Cuts out what stands between the first pair of quotes. The line plugin 1 param
        // "flip_axis" int 1 gives flip_axis, and quotes later in a value do not matter.
        const size_t from = std::string("plugin 1 param \"").size();
        names.push_back(line.substr(from, line.find('"', from) - from));
    }
    EXPECT_EQ(
        names,
        (std::vector<std::string>{
            "flip_axis",         "transform",        "disabled",       "filepath",
            "add_lights",        "anim_override",    "anim_type",      "anim_offset",
            "anim_speed",        "anim_start",       "anim_length",    "use_overrides",
            "override_filepath", "override_snippet", "preload_assets", "override_settings_options",
            "material_override", "channels",         "channels_raw",   "parser",
            "object_properties"}));
}

// The value and the ID reach the wrapper as they were set, while active depends on the ID alone:
// 0.5 with -1 is inactive, 1 with 4 is active.
TEST_F(SceneRender, TheOverrideWrapperGetsTheLoadersFieldsEveryFrame) {
    Mtl* paint = material(u"paint");
    struct Case {
        float value;
        int id;
        const char* expected;
    };
    const Case cases[] = {
        {1.0f, -1, "override value 1 id -1 active 0"},
        {0.5f, 3, "override value 0.5 id 3 active 1"},
        {0.5f, -1, "override value 0.5 id -1 active 0"},
        {1.0f, 4, "override value 1 id 4 active 1"},
    };
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    // Paint is made with a render material, but the loader passes null here and the record says
    // "render-material no". The wrapper takes what the loader gave and does not fall back to the
    // material's own.
    object->setOverrideMaterial(paint, nullptr);
    for (const Case& c : cases) {
        // The same object is rendered again with new loader values, so each render has to read
        // them afresh.
        object->setOverrideValue(c.value);
        object->setOverrideId(c.id);
        const std::vector<std::string> lines = render();
        EXPECT_THAT(lines,
                    ::testing::Contains(std::string("final plugin 2 wrapper material \"paint\" "
                                                    "render-material no ") +
                                        c.expected))
            << c.value << " " << c.id;
    }
}

// In load mode 1 the file becomes a geometry plug-in (2) placed under a node plug-in (3) that
// carries the transform, a material and the geometry. The wrapper of the node's material is made
// first and goes into the shaders list of the geometry.
TEST_F(SceneRender, GeometryOnlyLoadsTheFileUnderANodePluginItDeletes) {
    Mtl* paint = material(u"paint");
    node->SetMtl(paint);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    block()->SetValue(pb_loadMode, 0, 1);
    block()->SetValue(pb_flipAxis, 0, 2);
    // Two frames are rendered, so that work done at creation can be told from work repeated at
    // each frame.
    const std::vector<std::string> lines = render(0, 1);
    const std::vector<std::string> expected = {
        "driver init \"shot\" -> 1",
        "core registerPluginDesc type 137791344726 \"material wrapper\"",
        "core query 0x7783DEF9 answered",
        "plugin 1 create type 137791344726 \"paint\"",
        "plugin 2 create type 2019050218 \"shot\"",
        "core query 0x2018191203 answered",
        "plugin 2 param \"flip_axis\" int 3",
        "plugin 2 param \"file\" string \"/s/a.kvscene\"",
        "plugin 3 create type 2004101811 -",
        "add \"shaders\" list plugin [1]",
        "plugin 2 param \"shaders\" list plugin [1]",
        "plugin 3 param \"transform\" transform [1 0 0] [0 1 0] [0 0 1] [0 0 0]",
        "plugin 3 param \"geometry\" plugin 2",
        "plugin 4 create type 2004101901 \"|mtl|failsafe\"",
        "plugin 3 param \"material\" plugin 4",
        "plugin 5 create type 2019021701 \"shot|object_properties\"",
    };
    // Has to stop the test when there are too few lines, as the range built next would otherwise
    // run past the end of the vector.
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + long(expected.size())),
              expected);
    EXPECT_THAT(lines, ::testing::Contains("plugin 2 param \"object_properties\" plugin 5"));
    // The parameters of a whole scene must not show up in this mode: the path goes to "file"
    // instead of "filepath".
    EXPECT_TRUE(containing(lines, "add_lights").empty());
    EXPECT_TRUE(containing(lines, "filepath").empty());
    // Every frame: the file, the axes and a new wrapper for the node's material.
    EXPECT_EQ(
        containing(lines, "set \"file\" plugin 2 element 0 time 0 string \"/s/a.kvscene\"").size(),
        2u);
    EXPECT_EQ(containing(lines, "set \"flip_axis\" plugin 2 element 0 time 0 int 3").size(), 2u);
    // One wrapper is made with the instance and one more at each of the two frames, which gives
    // three.
    EXPECT_EQ(containing(lines, "create type 137791344726 \"paint\"").size(), 3u);
    // Plug-ins 1 to 5 exist before the first frame, so that frame's wrapper is number 6, and it
    // has taken the place of number 1 in the list.
    EXPECT_THAT(lines, ::testing::Contains("read plugin 2 \"shaders\" list plugin [6]"));
    // The node plug-in goes with the instance; the rest stay with the core.
    const auto deleted = std::find(lines.begin(), lines.end(), "driver delete \"shot\"");
    ASSERT_NE(deleted, lines.end());
    // Keeps the next check from reading past the end if the driver's delete line is the last one.
    ASSERT_NE(deleted + 1, lines.end());
    EXPECT_EQ(*(deleted + 1), "plugin 3 delete");
    // The two lines are the driver's own and "plugin 3 delete". Any further plug-in deleted with
    // the instance would raise the count.
    EXPECT_EQ(containing(lines, " delete").size(), 2u);
}

// A node without a material and a node whose material has no render material are treated alike: no
// wrapper, and no shaders parameter at all rather than an empty list.
TEST_F(SceneRender, GeometryOnlyWithoutAWrapperHasNoShaders) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    block()->SetValue(pb_loadMode, 0, 1);
    for (bool withMaterial : {false, true}) {
        SCOPED_TRACE(withMaterial);
        if (withMaterial) {
            node->SetMtl(material(u"matte", false)); // no render material
        }
        const std::vector<std::string> lines = render(0, 1);
        EXPECT_TRUE(containing(lines, "shaders").empty());
        EXPECT_TRUE(containing(lines, "create type 137791344726").empty());
        // With no wrapper taking the first number, the geometry is plug-in 1 and the node plug-in
        // is 2, one less each than in the test with a material.
        EXPECT_THAT(lines, ::testing::Contains("plugin 2 param \"geometry\" plugin 1"));
    }
}

// Works on the live plug-in objects instead of the record, since the record does not show which
// render material or shading data a wrapper points to.
TEST_F(SceneRender, WrappersCarryTheirMaterialsAndTheNodesShadingData) {
    Mtl* paint = material(u"paint");
    Mtl* chrome = material(u"chrome");
    node->SetMtl(paint);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    KUtils::KRenderMtl overrideRender;
    object->setOverrideMaterial(chrome, &overrideRender);
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    KUtils::RenderGlobalContext context;
    context.renderer = HostCore::instance().GetCurrentRenderer(true);
    context.core = &core;
    // The context has to stand while the instance is made and deleted. It is declared after the
    // core and the context it points to, so it is also destroyed before them.
    KUtils::krenderTesting::RenderContextScope rendering(&context);
    // init comes before newRenderInstance, as it records the node that the object works with.
    ASSERT_EQ(object->init(node->EvalWorldState(0), node, &core), 1);
    KUtils::KRenderInstance* instance = object->newRenderInstance(node, &core, 0);
    ASSERT_NE(instance, nullptr);
    std::vector<KUtils::BRDFWrapper*> wrappers;
    for (const auto& [number, plugin] : core.plugins()) {
        // BRDFWrapper::of gives null for plug-ins of other types, so the scene and its object
        // properties are passed over.
        if (KUtils::BRDFWrapper* w = KUtils::BRDFWrapper::of(plugin)) {
            wrappers.push_back(w);
        }
    }
    ASSERT_EQ(wrappers.size(), 2u);
    // The node's material with its own render material, then the loader's override material
    // with the render material the loader gave.
    EXPECT_EQ(wrappers[0]->material, paint);
    EXPECT_EQ(wrappers[0]->renderMaterial, KUtils::getKRenderMtl(paint, &core));
    EXPECT_EQ(wrappers[1]->material, chrome);
    EXPECT_EQ(wrappers[1]->renderMaterial, &overrideRender);
    for (KUtils::BRDFWrapper* w : wrappers) {
        // Also gives the comparison with getKRenderMtl above its weight: two null pointers would
        // have been equal there.
        ASSERT_NE(w->renderMaterial, nullptr);
        ASSERT_NE(w->extraShadingData, nullptr);
        EXPECT_EQ(w->extraShadingData->node, node);
        EXPECT_EQ(w->extraShadingData->value, 0);
    }
    // Done by hand because no driver runs here, and while the core and the render context still
    // exist.
    object->deleteRenderInstance(instance);
}

// Drives the instance frame by frame by hand, because the node's material has to change between
// frames. The shaders list keeps its one element throughout; only the plug-in in that element
// changes, to null and then to a new wrapper.
TEST_F(SceneRender, AFrameWithoutTheNodesMaterialSetsANullWrapper) {
    Mtl* paint = material(u"paint");
    node->SetMtl(paint);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    block()->SetValue(pb_loadMode, 0, 1);
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    KUtils::RenderGlobalContext context;
    context.renderer = HostCore::instance().GetCurrentRenderer(true);
    context.core = &core;
    KUtils::krenderTesting::RenderContextScope rendering(&context);
    ASSERT_EQ(object->init(node->EvalWorldState(0), node, &core), 1);
    auto* instance = static_cast<KovaSceneInstance*>(object->newRenderInstance(node, &core, 0));
    ASSERT_NE(instance, nullptr);
    // The cast must succeed for the checks below: they need a list parameter whose elements can be
    // read back.
    auto* shaders = dynamic_cast<KUtils::DefPluginListParam*>(instance->shadersParam);
    ASSERT_NE(shaders, nullptr);
    KUtils::PluginBase* first = shaders->getPlugin(0, 0.0);
    ASSERT_NE(first, nullptr);

    node->SetMtl(nullptr);
    // Removing the material alone changes nothing in the list; it is frameBegin that looks at the
    // node again and writes the element.
    instance->frameBegin(0, &core);
    EXPECT_EQ(shaders->getCount(0.0), 1);
    EXPECT_EQ(shaders->getPlugin(0, 0.0), nullptr);
    // The material back: a new wrapper in the same element.
    node->SetMtl(paint);
    instance->frameBegin(GetTicksPerFrame(), &core);
    EXPECT_EQ(shaders->getCount(0.0), 1);
    // Checked apart from the comparison with first, because a null element would differ from first
    // as well.
    EXPECT_NE(shaders->getPlugin(0, 0.0), nullptr);
    EXPECT_NE(shaders->getPlugin(0, 0.0), first);
    object->deleteRenderInstance(instance);
}

// A multi-material gets a wrapper for itself and one for each sub-material that is set and has a
// render material. Slot 1 is empty and slot 2 has no render material, so both are passed over
// without shifting or ending the walk before slot 3.
TEST_F(SceneRender, MaterialWrappersForEachSubMaterialThatIsThere) {
    Mtl* multi = material(nullptr);
    multi->SetSubMtl(0, material(u"paint"));
    multi->SetSubMtl(2, material(u"matte", false));
    multi->SetSubMtl(3, material(u"chrome"));
    node->SetMtl(multi);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    block()->SetValue(pb_loadMode, 0, 1);
    const std::vector<std::string> lines = render();
    // Numbers 1 to 3 are made with the instance. Numbers 4 to 7 go to the geometry, the node, its
    // failsafe material and the object properties, so the frame's new wrappers are 8 to 10.
    EXPECT_EQ(containing(lines, "create type 137791344726"),
              (std::vector<std::string>{"plugin 1 create type 137791344726 -",
                                        "plugin 2 create type 137791344726 \"paint\"",
                                        "plugin 3 create type 137791344726 \"chrome\"",
                                        "plugin 8 create type 137791344726 -",
                                        "plugin 9 create type 137791344726 \"paint\"",
                                        "plugin 10 create type 137791344726 \"chrome\""}));
    // Only the wrapper of the multi-material itself goes into the shaders list, 1 at first and 8
    // after the frame. The sub-material wrappers are not elements of it.
    EXPECT_THAT(lines, ::testing::Contains("add \"shaders\" list plugin [1]"));
    EXPECT_THAT(lines, ::testing::Contains("read plugin 4 \"shaders\" list plugin [8]"));
}

TEST_F(SceneRender, TheTransformIsTheNodesAtEachFrameInsideTheTimeConversion) {
    Matrix3 start, end;
    start.IdentityMatrix();
    end.IdentityMatrix();
    end.SetTrans(Point3(10, 0, 0));
    // The node moves from x 0 at frame 0 to x 10 at frame 10, so its x equals the frame number and
    // the expected values can be read off directly.
    node->setLocalTMKeys({{0, start}, {10 * GetTicksPerFrame(), end}});
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    const std::vector<std::string> lines = render(1, 2);
    // The plug-in is created with the transform of time 0, although the first rendered frame is 1.
    // The right position arrives only with the update at each frame.
    EXPECT_THAT(lines, ::testing::Contains("plugin 1 param \"transform\" transform [1 0 0] [0 1 0] "
                                           "[0 0 1] [0 0 0]"));
    EXPECT_EQ(containing(lines, "set \"transform\""),
              (std::vector<std::string>{
                  "set \"transform\" plugin 1 element 0 time 1 transform [1 0 0] [0 1 0] [0 0 1] "
                  "[1 0 0] timeconversion",
                  "set \"transform\" plugin 1 element 0 time 2 transform [1 0 0] [0 1 0] [0 0 1] "
                  "[2 0 0] timeconversion"}));
    // Whole scenes refresh only the transform and the axes.
    EXPECT_TRUE(containing(lines, "set \"file\"").empty());
    EXPECT_EQ(containing(lines, "set \"flip_axis\"").size(), 2u);
}

// The services are asked in a fixed order, and the first one that answers ends the search. Its
// offset is taken from the node's translation: (5, 6, 7) minus (1, 2, 3) gives (4, 4, 4).
TEST_F(SceneRender, TheFirstSceneOffsetServiceThatAnswersIsSubtracted) {
    Matrix3 tm;
    tm.IdentityMatrix();
    tm.SetTrans(Point3(5, 6, 7));
    node->setLocalTM(tm);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    KUtils::KovaCoreConfig config;
    // Two services are present, but the one with ID 0x2014071721 comes later in the order and must
    // not be asked. The two asked before 0x2016020123 are left out here and therefore answer none.
    config.sceneOffsetIds = {0x2016020123, 0x2014071721};
    config.sceneOffset[0] = 1;
    config.sceneOffset[1] = 2;
    config.sceneOffset[2] = 3;
    const std::vector<std::string> lines = render(0, 0, config);
    const std::vector<std::string> queries = containing(lines, "core query 0x20");
    // The range of three below is only valid if there are that many queries.
    ASSERT_GE(queries.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(queries.begin(), queries.begin() + 3),
        (std::vector<std::string>{"core query 0x2018191203 none", "core query 0x2018310523 none",
                                  "core query 0x2016020123 answered"}));
    EXPECT_TRUE(containing(lines, "0x2014071721").empty());
    EXPECT_THAT(lines, ::testing::Contains("plugin 1 param \"transform\" transform [1 0 0] [0 1 0] "
                                           "[0 0 1] [4 4 4]"));
}

// A scale very close to 1 counts as exactly 1, so the matrix keeps clean numbers. A difference of
// 5e-7 is dropped while one of 1e-5 is kept. The translation stays [1 2 3] in all cases.
TEST_F(SceneRender, TheLoaderScaleScalesTheMatrixNeverTheTranslation) {
    Matrix3 tm;
    tm.IdentityMatrix();
    tm.SetTrans(Point3(1, 2, 3));
    node->setLocalTM(tm);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    // Nine significant digits are enough to tell any two floats apart, so 1 and 1.00001 give
    // different texts and a tiny leftover scale would show.
    auto text = [](float v) {
        char b[40];
        std::snprintf(b, sizeof b, "%.9g", v);
        return std::string(b);
    };
    struct Case {
        float scale;
        float expected;
    };
    const Case cases[] = {
        {1.0f + 5e-7f, 1.0f}, {1.0f - 5e-7f, 1.0f}, {1.0f + 1e-5f, 1.0f + 1e-5f}, {2.0f, 2.0f}};
    for (const Case& c : cases) {
        // The scale replaces the one before and does not multiply it: the last case expects 2
        // although 1.00001 was set on the same object just before.
        object->setScale(c.scale);
        const std::string d = text(c.expected);
        EXPECT_THAT(render(), ::testing::Contains("plugin 1 param \"transform\" transform [" + d +
                                                  " 0 0] [0 " + d + " 0] [0 0 " + d + "] [1 2 3]"))
            << c.scale;
    }
}

TEST_F(SceneRender, TheNodesAxisRowsAreTheCoresColumns) {
    // No two entries equal, so a transposed matrix shows.
    Matrix3 tm;
    // The rows of the node's matrix appear in the record as the bracketed groups in the same
    // order, so (1, 2, 3) is the first group and the translation (11, 12, 13) the last.
    tm.SetRow(0, Point3(1, 2, 3));
    tm.SetRow(1, Point3(4, 5, 6));
    tm.SetRow(2, Point3(7, 8, 10));
    tm.SetRow(3, Point3(11, 12, 13));
    node->setLocalTM(tm);
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    struct Case {
        float scale;
        const char* expected;
    };
    // A scale of 2 doubles the first three groups, so [7 8 10] becomes [14 16 20], and leaves [11
    // 12 13] alone.
    const Case cases[] = {
        {1.0f, "[1 2 3] [4 5 6] [7 8 10] [11 12 13]"},
        {2.0f, "[2 4 6] [8 10 12] [14 16 20] [11 12 13]"},
    };
    for (const Case& c : cases) {
        object->setScale(c.scale);
        // Rendering frame 1 gives both the value set at creation and the one set at the frame, so
        // the two paths are checked for the same layout.
        const std::vector<std::string> lines = render(1, 1);
        EXPECT_THAT(lines, ::testing::Contains(std::string("plugin 1 param \"transform\" "
                                                           "transform ") +
                                               c.expected))
            << c.scale;
        EXPECT_THAT(lines, ::testing::Contains(std::string("set \"transform\" plugin 1 element 0 "
                                                           "time 1 transform ") +
                                               c.expected + " timeconversion"))
            << c.scale;
    }
}

// The driver still gets an instance in these cases, but nothing is created in the core and nothing
// is set at any frame. An empty loader path is a value of its own: it wins over the filled path in
// the block, which is why the first case makes nothing.
TEST_F(SceneRender, NothingIsMadeForAnEmptyPathOrADisabledObject) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    struct Case {
        const char* what;
        void (*setUp)(KovaSceneGeomObject*);
    };
    const Case cases[] = {
        {"a loader path holding an empty text", [](KovaSceneGeomObject* o) { o->setFilePath(""); }},
        {"enabled off", [](KovaSceneGeomObject* o) { o->pblock2->SetValue(pb_enabled, 0, FALSE); }},
        {"an empty block path",
         [](KovaSceneGeomObject* o) { o->pblock2->SetValue(pb_scenefilePath, 0, u""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp(object);
        const std::vector<std::string> lines = render(0, 1);
        EXPECT_TRUE(containing(lines, "create").empty());
        EXPECT_TRUE(containing(lines, "set ").empty());
        EXPECT_THAT(lines, ::testing::Contains("driver instance \"shot\" -> ok"));
        // Takes back whatever the case changed, so that each one has a single reason for making
        // nothing. The loader path has to be released rather than set to an empty text, as an
        // empty text is the very thing the first case tests.
        object->filePath.release();
        block()->SetValue(pb_enabled, 0, TRUE);
        block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    }
    // A loader path with a text wins over the block's.
    object->setFilePath("/loader/b.kvscene");
    EXPECT_THAT(render(), ::testing::Contains("plugin 1 param \"filepath\" string "
                                              "\"/loader/b.kvscene\""));
}

// Both ways of loading are made to fail in one render: the first node as a whole scene, the second
// as geometry only. Each failure gives one message and a null instance, and must leave neither
// heap blocks nor the light-select table behind.
TEST_F(SceneRender, AFailedScenePluginIsReportedAndLeavesNoInstance) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    auto* other = new KovaSceneGeomObject;
    INode* second = HostCore::instance().CreateObjectNode(other);
    second->SetName(u"geometry");
    other->pblock2->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    other->pblock2->SetValue(pb_loadMode, 0, 1);
    // Both listed by a light-select element, so each instance builds the table anew.
    auto* element = static_cast<IRenderElement*>(HostCore::instance().CreateInstance(
        RENDER_ELEMENT_CLASS_ID, KUtils::kLightSelectElementClassId));
    ASSERT_NE(element, nullptr);
    element->SetElementName(u"key");
    INode* listed[] = {node, second};
    element->GetParamBlock(0)->Append(KUtils::kLightSelectNodesParam, 2, listed);
    HostCore::instance().GetRenderElementMgr(RS_Production)->AddRenderElement(element);

    KUtils::KovaCoreConfig config;
    config.channels = {"key"};
    config.failPluginTypes = {KUtils::kPluginTypeScene, KUtils::kPluginTypeSceneFileGeometry};
    HostCore::instance().GetProductionRenderer(); // kept by the host across renders
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    const std::vector<std::string> lines = render(0, 1, config);
    // Equal counts mean that the half-made instances and all they had allocated were given back.
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
    const std::string sink = "sink error \"[KovaSceneInstance::newKovaScenePlugin] -1000: "
                             "Standalone plugin \\\"KovaScene\\\" cannot be constructed\"";
    // Both kinds report the same text. Two frames are rendered but only two messages are expected,
    // one for each object and none for the frames.
    EXPECT_EQ(containing(lines, "sink error"), (std::vector<std::string>{sink, sink}));
    EXPECT_THAT(lines, ::testing::Contains("plugin - create type 604446739 \"shot\" failed"));
    EXPECT_THAT(lines, ::testing::Contains("plugin - create type 2019050218 \"geometry\" failed"));
    EXPECT_THAT(lines, ::testing::Contains("driver instance \"shot\" -> null"));
    EXPECT_THAT(lines, ::testing::Contains("driver instance \"geometry\" -> null"));
    EXPECT_EQ(containing(lines, "core query 0x7783DEF9 answered").size(), 2u);
    // A null instance is never handed back for deletion, so the cleanup has to happen where the
    // creation fails.
    EXPECT_TRUE(containing(lines, "driver delete").empty());
    // No parameter may be set once the main plug-in has failed, and no object properties plug-in
    // is begun.
    EXPECT_TRUE(containing(lines, "param").empty());
    EXPECT_FALSE(LightSelectInfo::isBuilt());
}

// The lists hold positions in the core's channels, not names: "fill" is at 0 and "key" at 1. Mode
// 0 puts FILL's position in "channels" and mode 2 puts key's in "channels_diffuse".
TEST_F(SceneRender, ChannelListsAndObjectPropertiesReachTheScenePlugin) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    node->SetUserPropBuffer(u"Kova_Matte_Alpha = 0.5");
    // "FILL" is in capitals while the core's channel is "fill", so the match has to ignore case.
    for (const auto& [name, mode] : {std::pair{u"key", 2}, std::pair{u"FILL", 0}}) {
        auto* element = static_cast<IRenderElement*>(HostCore::instance().CreateInstance(
            RENDER_ELEMENT_CLASS_ID, KUtils::kLightSelectElementClassId));
        ASSERT_NE(element, nullptr);
        element->SetElementName(name);
        element->GetParamBlock(0)->SetValue(KUtils::kLightSelectModeParam, 0, mode);
        element->GetParamBlock(0)->Append(KUtils::kLightSelectNodesParam, 1, &node);
        HostCore::instance().GetRenderElementMgr(RS_Production)->AddRenderElement(element);
    }
    KUtils::KovaCoreConfig config;
    config.channels = {"fill", "key"};
    const std::vector<std::string> lines = render(0, 0, config);
    const std::vector<std::string> main = starting(lines, "plugin 1 param ");
    ASSERT_GE(main.size(), 3u);
    // The channel lists come after the other parameters, with only the object properties behind
    // them.
    EXPECT_EQ(std::vector<std::string>(main.end() - 3, main.end()),
              (std::vector<std::string>{"plugin 1 param \"channels\" list int [0]",
                                        "plugin 1 param \"channels_diffuse\" list int [1]",
                                        "plugin 1 param \"object_properties\" plugin 2"}));
    // The text in the node's user properties ends up as a float parameter of the object properties
    // plug-in, number 2, not of the scene.
    EXPECT_THAT(lines, ::testing::Contains("plugin 2 param \"alpha_contribution\" float 0.5"));
    // The first deletion clears the table for the next render.
    EXPECT_FALSE(LightSelectInfo::isBuilt());
}

// The host expects an instance with a mesh and geometry, while the real scene lives in the
// plug-in. The instance therefore answers with an empty mesh that is valid for all time, and with
// fixed values.
TEST_F(SceneRender, TheHostSeesAnEmptyInstanceOnItsHeap) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    KUtils::KovaCore core{KUtils::KovaCoreConfig{}};
    ASSERT_EQ(object->init(node->EvalWorldState(0), node, &core), 1);
    // A first instance makes what the host keeps across renders (its renderer, its element
    // list); the second is counted.
    object->deleteRenderInstance(object->newRenderInstance(node, &core, 6));
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    KUtils::KRenderInstance* instance = object->newRenderInstance(node, &core, 7);
    ASSERT_NE(instance, nullptr);
    // The whole instance is a single block; the empty mesh is a member of it and so adds none of
    // its own.
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before + 1);
    auto* own = static_cast<KovaSceneInstance*>(instance);
    EXPECT_EQ(instance->mesh, &own->emptyMesh);
    EXPECT_EQ(instance->mesh->getNumFaces(), 0);
    EXPECT_EQ(instance->GetINode(), node);
    EXPECT_EQ(own->object, object);
    // A whole scene has no node plug-in. In geometry-only mode this is the one deleted with the
    // instance.
    EXPECT_EQ(own->nodePlugin, nullptr);
    const Interval valid = instance->MeshValidity();
    EXPECT_EQ(valid.Start(), TIME_NegInfinity);
    EXPECT_EQ(valid.End(), TIME_PosInfinity);
    // The geometry queries leave the caller's arrays as they were.
    Point3 normals[3] = {Point3(7, 7, 7), Point3(7, 7, 7), Point3(7, 7, 7)};
    // The array is filled with sevens beforehand, so a query that wrote even zeros into it would
    // be noticed.
    instance->GetFaceVertNormals(0, normals);
    instance->GetObjVerts(0, normals);
    instance->GetCamVerts(0, normals);
    for (const Point3& p : normals) {
        EXPECT_EQ(p, Point3(7, 7, 7));
    }
    // The index is ignored: the mesh has no faces, yet face 3 gets a normal along z and vertex 3
    // the origin.
    EXPECT_EQ(instance->GetFaceNormal(3), Point3(0, 0, 1));
    EXPECT_EQ(instance->GetCamVert(3), Point3(0, 0, 0));
    EXPECT_EQ(instance->Execute(1), 0);
    object->deleteRenderInstance(instance);
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
}

// The name is used twice, for the scene plug-in and as the start of the object properties name,
// and both have to survive the change from UTF-16. An empty name is recorded as an empty text, so
// the second one is just "|object_properties". The backslashes before the quotes belong to the
// record's own notation.
TEST_F(SceneRender, NodeNamesReachTheCoreAsUtf8) {
    block()->SetValue(pb_scenefilePath, 0, u"/s/a.kvscene");
    struct Case {
        const char16_t* name;
        const char* main;
        const char* properties;
    };
    const Case cases[] = {
        {u"", "\"\"", "\"|object_properties\""},
        {u"say \"x\"", "\"say \\\"x\\\"\"", "\"say \\\"x\\\"|object_properties\""},
        {u"b\u00e4r \u6728", "\"b\u00e4r \u6728\"", "\"b\u00e4r \u6728|object_properties\""},
    };
    for (const Case& c : cases) {
        // The node is renamed between renders of the same object, so the name has to be read anew
        // for each render.
        node->SetName(c.name);
        const std::vector<std::string> lines = render();
        EXPECT_THAT(lines,
                    ::testing::Contains(std::string("plugin 1 create type 604446739 ") + c.main));
        EXPECT_THAT(lines, ::testing::Contains(std::string("plugin 2 create type 2019021701 ") +
                                               c.properties));
    }
}
