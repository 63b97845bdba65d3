/*
 * Feeds JSON scene texts to buildHostScene and checks what arrives in the process-wide HostCore:
 * nodes, materials, maps, views, renderer and render settings. The texts are written inline,
 * wrapped with the required header by one helper and built by another, which picks the module
 * folder and the file name that relative paths are resolved against. A good scene is read back
 * through the host's own interfaces; a bad one must give a message naming the place and leave
 * nothing behind. Since the core, the module registry and the folder manager are singletons shared
 * by the tests, state has to be dropped between them, and pointers taken from a scene hold only
 * until it is reset or its modules are unloaded.
 */
#include "tools/kova/host/host_scene.h"

#include "platform/host/asset.h"
#include "platform/host/builtin_classes.h"
#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/modifier.h"
#include "platform/host/module.h"
#include "platform/host/mtl.h"
#include "platform/host/notify.h"
#include "platform/host/paramblock.h"
#include "platform/host/render_classes.h"
#include "platform/host/testing.h"
#include "platform/host/xref.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using KovaHost::HostCore;

// The header keys come first and the comma is added only when there is a body, because JSON allows
// no trailing comma. For example a body of "time": 5 gives {"format": "kova-host-scene",
// "version": 1, "time": 5}. The body is one or more key-value pairs without outer braces.
std::string scene(const std::string& body) {
    return R"({"format": "kova-host-scene", "version": 1)" + (body.empty() ? "" : ", " + body) +
           "}";
}

// Tests that look at the "render" section pass keep to get the filled info back; otherwise it goes
// into a local that is dropped on return. The text is handed over directly, so file need not
// exist: it serves as the name in messages and its folder is the base for relative paths.
bool build(const std::string& text, std::string& error, bool modules = true,
           kovahost::HostSceneInfo* keep = nullptr, const std::string& file = "t.json") {
    kovahost::HostSceneOptions options;
    options.moduleFolders = {KOVA_MODULES_DIR};
    options.loadModules = modules;
    kovahost::HostSceneInfo info;
    return kovahost::buildHostScene(text, file, options, keep ? *keep : info, error);
}

// The scene lives in the singleton core, so the fixture holds no state of its own and its one duty
// is the cleanup after each test.
class HostScene : public ::testing::Test {
protected:
    // Runs even when an ASSERT has left the test early, so classes registered by one test's
    // modules are not still there when the next test expects them to be unknown.
    void TearDown() override { KovaHost::ModuleRegistry::instance().unloadAll(); }
};

// Each case is a text and a fragment of the message it must end with. The cases go from the parser
// through nodes, modules, render keys, materials, modifiers and XRefs, so that a failure at a late
// stage is also shown to undo the nodes made before it.
TEST_F(HostScene, BadInputEndsWithOneMessageAndAnEmptyScene) {
    // The 70 nested lists sit inside the top-level object, well beyond the limit of 64. The
    // accepted side of that limit has its own test, NestingUpToTheLimitIsAccepted.
    const std::string deep = std::string(70, '[') + std::string(70, ']');
    // Loads the fixture module first, so that a refusal is about the class asked for and not about
    // an empty registry. "FixtureBox" as a renderer then fails because it is a class of another
    // kind, not because the name is unknown. The trailing comma lets the next key follow directly.
    const std::string box = R"("modules": ["hostfixture"], )";
    // Byte positions count from 1: the first text is 11 bytes long, so the parser reports byte 12,
    // just past its end. Key frames must rise strictly, as visibility keys at frames 0 and 0 are
    // refused too. A number such as 1e999 does not fit a double and fails in the parser, while
    // 1e12 parses and is refused later as a frame. In the mesh cases the faces use indices 0 to 2
    // over an empty vertex list, so the fault under test has to be reported ahead of those
    // indices.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"format\": ", "t.json: byte 12: "},
        {"{\"nodes\": " + deep + "}", "t.json: nesting deeper than 64 levels"},
        {scene(R"("frameRate": "fast")"), "t.json: \"frameRate\": expected a whole number"},
        {scene(R"("nodez": [])"), "t.json: unknown key \"nodez\""},
        {R"({"format": "other", "version": 1})",
         "t.json: \"format\": expected \"kova-host-scene\""},
        {scene(R"("nodes": [{"name": "a", "colour": 1}])"), "node \"a\": unknown key \"colour\""},
        {scene(R"("nodes": [{"name": "a", "transform": {"translate": [1, 1e999, 0]}}])"),
         "t.json: number overflow parsing '1e999'"},
        {scene(R"("nodes": [{"name": "a", "visibility": [[0, 1], [0, 0.5]]}])"),
         "node \"a\": \"visibility\": keys are not in ascending frame order"},
        {scene(R"("nodes": [{"name": "a", "transformKeys": [{"frame": 5, "transform": {}},
                  {"frame": 1, "transform": {}}]}])"),
         "node \"a\": \"transformKeys\": keys are not in ascending frame order"},
        {scene(R"("nodes": [{"name": "a", "transform": {"rows": [[1, 0, 0]]}}])"),
         "node \"a\": \"transform\": \"rows\": expected four rows of three numbers"},
        {scene(R"("nodes": [{"name": "a", "frozen": 1}])"),
         "node \"a\": \"frozen\": expected true"},
        {scene(R"("nodes": [{"name": "a"}, {"name": "a"}])"), "node \"a\": a second node"},
        {scene(R"("nodes": [{"name": "a", "parent": "nobody"}])"),
         "node \"a\": \"parent\": no node \"nobody\""},
        {scene(R"("nodes": [{"name": "a", "parent": "b"}, {"name": "b", "parent": "a"}])"),
         "node \"a\": \"parent\": the parent chain loops"},
        {scene(R"("nodes": [{"name": "a", "material": "gold"}])"),
         "node \"a\": \"material\": no material \"gold\""},
        {scene(R"("materials": [{"name": "m", "subMaterials": ["m"]}])"),
         "material \"m\": \"subMaterials\": a loop of sub-materials"},
        {scene(box + R"("nodes": [{"name": "a", "object": {"class": "Teapot"}}])"),
         "node \"a\": \"object\": no class \"Teapot\""},
        {scene(R"("nodes": [{"name": "a", "object": {"classId": ["0x4B564800", 1]}}])"),
         "node \"a\": \"object\": the class is not an object class"},
        {scene(R"("nodes": [{"name": "a", "object": {"classId": ["4B5", 1]}}])"),
         "expected a 32-bit number or a hex text"},
        {scene(R"("modules": ["../evil"])"),
         "module \"../evil\": refused: a scene file names modules by stem only"},
        {scene(R"("modules": ["/tmp/evil"])"), "refused"},
        {scene(R"("modules": ["sub\\evil"])"), "refused"},
        {scene(R"("modules": ["missing"])"), "module \"missing\" not found (searched: "},
        {scene(R"("time": 1e12)"), "\"time\": frame out of range"},
        {scene(R"("renderer": "KovaRenderer")"),
         "\"renderer\": no renderer class of this name or id"},
        {scene(R"("modules": ["krender2020"], "renderer": "NoSuchRenderer")"),
         "\"renderer\": no renderer class of this name or id"},
        {scene(R"("modules": ["krender2020"], "renderer": ["0x73BAB286", 1])"),
         "\"renderer\": no renderer class of this name or id"},
        {scene(box + R"("renderer": "FixtureBox")"),
         "\"renderer\": no renderer class of this name or id"},
        {scene(R"("renderer": 5)"), "\"renderer\": expected [a, b]"},
        // The render classes and the render driver's keys.
        {scene(R"("nodes": [{"name": "a", "object": {"class": "OmniLight",
                  "params": {"multiplier": -1}}}])"),
         "node \"a\": OmniLight: \"multiplier\": -1 is outside 0..1e+09"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "OmniLight",
                  "params": {"width": 2}}}])"),
         "no parameter \"width\""},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Camera", "mesh": {}}}])"),
         "\"mesh\" and \"obj\" belong to the \"Mesh\" class"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh",
                  "mesh": {"vertices": [[0, 0, 0]]}}}])"),
         "expected \"vertices\" and \"faces\""},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh", "mesh": {"vertices": [],
                  "faces": [[0, 1, 2]], "smoothing": [1, 2]}}}])"),
         "\"smoothing\": expected one entry per face (1)"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh", "mesh": {"vertices": [],
                  "faces": [[0, -1, 2]]}}}])"),
         "\"faces\": expected indices of 0 and above"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh", "mesh": {"vertices": [],
                  "faces": [[0, 1, 2]], "materialIds": [-1]}}}])"),
         "\"materialIds\": expected material ids 0..65535"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh", "mesh": {"vertices": [],
                  "faces": [[0, 1, 2]], "uvs": [[0, 0]], "uvFaces": [[0, 0, 1]]}}}])"),
         "\"uvFaces\": an index beyond the 1 texture vertices"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh", "obj": "missing.obj"}}])"),
         "node \"a\": \"object\": \"obj\": "},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "Mesh", "obj": "/dev/zero"}}])"),
         "/dev/zero: not a regular file"},
        {scene(R"("nodes": [{"name": "a"}], "render": {"camera": "a"})"),
         "\"render\": \"camera\": \"a\" is not a camera node"},
        {scene(R"("render": {"camera": "nobody"})"), "\"camera\": no node \"nobody\""},
        {scene(R"("render": {"size": [0, 10]})"), "\"size\": expected a whole number in 1..16384"},
        {scene(R"("render": {"spp": 100000})"), "\"spp\": expected a whole number in 1..65536"},
        {scene(R"("render": {"threads": 65})"), "\"threads\": expected a whole number in 1..64"},
        {scene(R"("render": {"flakes": 1})"), "\"render\": \"flakes\""},
        {scene(R"("render": {"giCache": "yes"})"), "\"render\": \"giCache\""},
        {scene(R"("render": {"oldBumpReflection": null})"), "\"render\": \"oldBumpReflection\""},
        {scene(R"("render": {"colorSpace": 8})"),
         "\"colorSpace\": expected a whole number in 0..7"},
        {scene(R"("render": {"depthMode": 1})"), "\"depthMode\": expected a whole number in -1..0"},
        {scene(R"("render": {"motionBlur": {"on": true, "shutter": 1}})"),
         "\"motionBlur\": unknown key \"shutter\""},
        {scene(R"("nodes": [{"name": "a"}], "render": {"lightSelect": ["a"]})"),
         "\"lightSelect\": \"a\" is not a light node"},
        {scene(R"("materials": [{"name": "m", "diffuse": [1, -1, 0]}])"),
         "material \"m\": \"diffuse\": expected a colour of 0 and above"},
        {scene(R"("renderer": ["0x73BAB286"])"), "\"renderer\": expected [a, b]"},
        {scene(R"("maps": [{"class": "Checker"}])"), "\"maps\": a map without \"name\""},
        {scene(R"("maps": [{"name": "c", "class": "Fog"}])"), "class \"Fog\" is not"},
        {scene(R"("maps": [{"name": "c", "class": "Checker"}, {"name": "c", "class": "Checker"}])"),
         "a second map of this name"},
        {scene(R"("maps": [{"name": "c", "class": "Checker", "params": {"size": -1}}])"), "size"},
        {scene(R"("materials": [{"name": "m", "diffuseMap": "none"}])"), "no map \"none\""},
        {scene(R"("materials": [{"name": "m", "opacity": 2}])"),
         "\"opacity\": expected a number from 0 to 1"},
        {scene(R"("atmospherics": [{"class": "Checker"}])"), "class \"Checker\" is not"},
        {scene(R"("nodes": [{"name": "a", "motionBlur": 3}])"),
         "node \"a\": \"motionBlur\": expected 0 (none), 1 (object) or 2 (image)"},
        {scene(R"("nodes": [{"name": "a", "object": {"class": "StereoRig",
                  "exclusions": {"nodes": []}}}])"),
         "the object has no exclusion list"},
        {scene(R"("views": [{"name": "v", "extensionScale": 0}])"),
         "view \"v\": \"extensionScale\": expected a scale above 0"},
        {scene(R"("modules": ["krender2020"], "rendererParams": {"output_size": 5})"),
         "no parameter \"output_size\""},
        {scene(R"("modules": ["krender2020"], "rendererParams": {"output_width": 0})"),
         "\"output_width\""},
        {scene(R"("modules": ["krender2020"], "rendererParams": [])"), "\"rendererParams\""},
        {scene(R"("nodes": [{"name": "a", "modifiers": [{"enabled": false}]}])"),
         "node \"a\": \"modifiers\"[0]: a modifier without \"classId\""},
        {scene(R"("nodes": [{"name": "a", "modifiers": [{"classId": [5, 5]}]}])"),
         "node \"a\": \"modifiers\"[0]: \"classId\": no modifier class of this id"},
        {scene(R"("nodes": [{"name": "a", "modifiers": [{"classId": ["0x25215824", 0],
                  "gizmo": {"rows": [1]}}]}])"),
         "node \"a\": \"modifiers\"[0]: \"gizmo\": \"rows\": expected four rows"},
        {scene(R"("nodes": [{"name": "a", "modifiers": [{"classId": [5, 5], "center": {}}]}])"),
         "only the transform-gizmo modifier has"},
        {scene(R"("nodes": [{"name": "a", "modifiers": {}}])"), "\"modifiers\": expected"},
        {scene(R"("nodes": [{"name": "a", "xrefScenes": [{"file": "x.kvhs", "nodes": ["b", "b"]}]},
                  {"name": "b"}])"),
         "node \"a\": \"xrefScenes\"[0]: \"nodes\": a node listed twice"},
        {scene(R"("nodes": [{"name": "a", "xrefScenes": [{"file": "x.kvhs", "nodes": ["b"]},
                  {"file": "y.kvhs", "nodes": ["b"]}]}, {"name": "b"}])"),
         "node \"a\": \"xrefScenes\"[1]: \"nodes\": a node of another XRef scene"},
        {scene(R"("nodes": [{"name": "a", "xrefScenes": [{"file": "x.kvhs", "nodes": ["z"]}]}])"),
         "node \"a\": \"xrefScenes\"[0]: \"nodes\": no node \"z\""},
        {scene(R"("nodes": [{"name": "a", "xrefScenes": [{"nodes": []}]}])"),
         "node \"a\": \"xrefScenes\"[0]: expected \"file\""},
        {scene(R"("nodes": [{"name": "a", "xrefScenes": {}}])"), "\"xrefScenes\": expected"},
        {scene(R"("nodes": [{"name": "a", "objectXRef": 5}])"), "\"objectXRef\": expected"},
        // A list longer than its key allows is refused while it is parsed.
        {scene(R"("animationRange": [0, 10, 20])"),
         "t.json: \"animationRange\": expected [first, last] in frames"},
        {scene(R"("animationRange": [0, 10, [20]])"),
         "t.json: \"animationRange\": expected [first, last] in frames"},
    };
    // All cases run against the same core, and the fixture unloads modules once, after the whole
    // table. The case that expects "KovaRenderer" to be unknown therefore stands before the first
    // one that names krender2020; keep that order when adding cases.
    for (const auto& c : cases) {
        // A fresh string for each case, so that a message left by the case before cannot satisfy
        // the search.
        std::string error;
        EXPECT_FALSE(build(c.text, error)) << c.text;
        // A substring search, which is why many entries leave out the "t.json: " prefix or the
        // tail that depends on the machine, such as the folders searched for a module.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n  gave: " << error;
        // Many cases fail after some nodes have been read, for example at the second "a" or at a
        // key of "render", so this checks that the partial scene is taken down again.
        EXPECT_TRUE(HostCore::instance().nodes().empty()) << c.text;
    }
}

// Two XRef scenes, one inside the other, and one object XRef. None of the .kvhs files is created
// here, so the build must record the paths without opening them.
TEST_F(HostScene, XRefScenesNestAndObjectXRefsNameTheirFile) {
    std::string error;
    // The nodes are listed innermost first, so "xrefScenes" has to find its nodes by name whatever
    // their order in the file. Node c also names b as its parent, which the XRef must override.
    // The file name /proj/t.json makes lib/outer.kvhs become /proj/lib/outer.kvhs, while the
    // absolute /lib/inner.kvhs stays as it is.
    ASSERT_TRUE(build(scene(R"("nodes": [
        {"name": "c", "parent": "b"},
        {"name": "b", "xrefScenes": [{"file": "/lib/inner.kvhs", "nodes": ["c"]}]},
        {"name": "a", "xrefScenes": [{"file": "lib/outer.kvhs", "nodes": ["b"]}]},
        {"name": "o", "objectXRef": "src.kvhs"}])"),
                      error, false, nullptr, "/proj/t.json"))
        << error;
    HostCore& core = HostCore::instance();
    INode* a = core.GetINodeByName(u"a");
    INode* b = core.GetINodeByName(u"b");
    INode* c = core.GetINodeByName(u"c");
    // An ASSERT, because the three pointers are dereferenced from here on and a null one would end
    // the whole test program.
    ASSERT_TRUE(a && b && c);
    ASSERT_EQ(a->GetXRefFileCount(), 1);
    EXPECT_EQ(a->GetXRefFile(0).GetFileName(), u"/proj/lib/outer.kvhs");
    // Nodes of an XRef scene do not hang directly under the node that owns it but under the tree
    // node of that XRef, here index 0 of a.
    EXPECT_EQ(b->GetParentNode(), a->GetXRefTree(0));
    EXPECT_EQ(c->GetParentNode(), b->GetXRefTree(0)); // taken from its parent into the XRef
    EXPECT_TRUE(c->IsInXRefScene());
    // Owning an XRef scene does not make a node part of one: a holds outer.kvhs but belongs to the
    // main scene.
    EXPECT_FALSE(a->IsInXRefScene());
    // With nesting the innermost file counts: c is below b, which itself comes from outer.kvhs,
    // yet the source of c is inner.kvhs.
    EXPECT_EQ(KovaHost::xrefSourceFile(*c), u"/lib/inner.kvhs");
    EXPECT_EQ(KovaHost::xrefSourceFile(*b), u"/proj/lib/outer.kvhs");
    // An object XRef leaves the node in the main scene and is kept by a separate manager, so it is
    // looked up there by node.
    IObjXRefItem* item = GetObjXRefManager()->FindItem(core.GetINodeByName(u"o"));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetSrcFile().GetFileName(), u"/proj/src.kvhs");
    // The object XRef items are held outside the core's node list, so the reset has to clear them
    // as well; an item left over would refer to a node that no longer exists.
    core.resetScene();
    EXPECT_EQ(GetObjXRefManager()->GetItemCount(), 0);
}

// Two modifiers of the same class, told apart by their settings, show that the first in the file
// ends on top of the stack. The ids are given both as numbers and as hex text, since either form
// is accepted.
TEST_F(HostScene, ModifierStacksOverTheNodesObject) {
    std::string error;
    ASSERT_TRUE(build(scene(R"("nodes": [{"name": "a", "modifiers": [
        {"classId": ["0x25215824", 0], "gizmo": {"translate": [1, 2, 3]}},
        {"classId": ["0x25215824", "0x0"], "enabled": false, "center": {"scale": [2, 2, 2]}}]}])"),
                      error))
        << error;
    INode* a = HostCore::instance().GetINodeByName(u"a");
    ASSERT_NE(a, nullptr);
    Object* obj = a->GetObjectRef();
    // With modifiers, the node's object reference is the derived object that carries the stack.
    // This check must come before the static_cast below, which does no checking itself.
    ASSERT_EQ(obj->SuperClassID(), GEN_DERIVOB_CLASS_ID);
    auto* derived = static_cast<IDerivedObject*>(obj);
    ASSERT_EQ(derived->NumModifiers(), 2);
    // The node has no "object" key, so the stack needs something to stand on: the host puts in its
    // dummy object, as for a node without modifiers.
    EXPECT_EQ(derived->GetObjRef()->ClassID(), KovaHost::DUMMY_CLASS_ID)
        << "the node's own object below";
    // Index 0 is the top of the stack and matches the first entry of the file, so the second
    // entry, which is the disabled one, is found at index 1.
    Modifier* top = derived->GetModifier(0);
    Modifier* bottom = derived->GetModifier(1);
    EXPECT_TRUE(top->IsEnabled());
    EXPECT_FALSE(bottom->IsEnabled());
    Matrix3 m;
    // Passed by reference for the controller to narrow to the time its value holds, so it starts
    // from FOREVER. The test looks at the matrix and not at the interval.
    Interval valid = FOREVER;
    // Reference 0 of this modifier is the gizmo controller and reference 1 the centre. The cast
    // relies on that order, and GetValue writes through a bare pointer, so m has to be a Matrix3.
    static_cast<Control*>(top->GetReference(0))->GetValue(0, &m, valid);
    EXPECT_EQ(m.GetTrans(), Point3(1, 2, 3));
    // "center" was not given for the top modifier, and the reference stays null instead of getting
    // an identity controller, so code reading it must test for null.
    EXPECT_EQ(top->GetReference(1), nullptr);
    static_cast<Control*>(bottom->GetReference(1))->GetValue(0, &m, valid);
    // A scale of [2, 2, 2] without rotation puts 2 on the diagonal, so the first row is (2, 0, 0).
    EXPECT_EQ(m.GetRow(0), Point3(2, 0, 0));
    HostCore::instance().resetScene();
}

// Three rounds must select the same production renderer: by class name, by the two halves of its
// id, and with no "renderer" key once krender2020 is loaded. Each round also builds a render
// element whose parameters are a number and a list of nodes.
TEST_F(HostScene, RendererByNameOrIdAndTheLightSelectElement) {
    const Class_ID production(0x73BAB286, 0x77F8FD0C);
    for (const char* renderer : {R"("KovaRenderer")", R"(["0x73BAB286", "0x77F8FD0C"])", ""}) {
        // The key is built with its own trailing comma, so leaving it out still gives valid JSON.
        // The text in the table is already a JSON value, either a quoted name or an [a, b] pair.
        const std::string key = *renderer ? std::string(R"("renderer": )") + renderer + ", " : "";
        std::string error;
        ASSERT_TRUE(build(scene(R"("modules": ["krender2020", "hostfixture"], )" + key +
                                R"("nodes": [{"name": "a", "object": {"class": "FixtureBox"}}],
            "renderElements": {"elements": [{"class": "KovaLightSelect", "name": "key",
                "params": {"mode": 7, "nodes": ["a"]}}]})"),
                          error))
            << renderer << ": " << error;
        HostCore& host = HostCore::instance();
        EXPECT_EQ(host.rendererClass(), production) << renderer;
        Renderer* r = host.GetCurrentRenderer(true);
        ASSERT_NE(r, nullptr) << renderer;
        EXPECT_EQ(r->ClassID(), production);
        // Render elements are kept in a manager per render setting. The scene's list goes to the
        // production one, and its first element has index 0.
        IRenderElement* e = host.GetRenderElementMgr(RS_Production)->GetRenderElement(0);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ClassID(), Class_ID(0x651a2649, 0x32332f01));
        EXPECT_EQ(KovaHost::toUtf8(e->ElementName()), "key");
        int mode = 0;
        INode* listed = nullptr;
        Interval valid = FOREVER;
        // The block is checked first because the next lines read through it. GetValue takes
        // parameter ids: 40 holds "mode", and 34 holds "nodes", a list whose last argument picks
        // the entry.
        ASSERT_NE(e->GetParamBlock(0), nullptr);
        EXPECT_TRUE(e->GetParamBlock(0)->GetValue(40, 0, mode, valid));
        EXPECT_EQ(mode, 7);
        EXPECT_TRUE(e->GetParamBlock(0)->GetValue(34, 0, listed, valid, 0));
        // The scene gives a node name, but the parameter holds the node itself, so the names must
        // be resolved after the nodes have been made.
        EXPECT_EQ(listed, host.GetINodeByName(u"a"));
        // The fixture's cleanup runs once after all rounds, so each round unloads by itself;
        // otherwise the next would start with the renderer already registered. The pointers r and
        // e must not be used after this.
        KovaHost::ModuleRegistry::instance().unloadAll();
    }
}

TEST_F(HostScene, NestingUpToTheLimitIsAccepted) {
    // 64 levels of arrays inside a user-property text would be refused as a wrong type, so the
    // depth is checked on an unknown key: the message must be about the key, not the depth.
    const std::string deep = std::string(63, '[') + std::string(63, ']');
    std::string error;
    // The 63 lists plus the object around them make exactly 64 levels, the deepest that is
    // allowed; one more list would change the message to the one about nesting.
    EXPECT_FALSE(build(scene("\"x\": " + deep), error));
    EXPECT_NE(error.find("unknown key \"x\""), std::string::npos) << error;
}

// Checks that the order of the file survives: the nodes stay as listed although the child needs a
// parent that comes later, and the user properties are neither sorted nor regrouped.
TEST_F(HostScene, ChildBeforeParentAndFileOrderKept) {
    std::string error;
    ASSERT_TRUE(build(scene(R"("nodes": [
        {"name": "child", "parent": "top", "transform": {"translate": [10, 0, 0]},
         "userProps": {"z": "1", "a": "2", "m": "3"}},
        {"name": "top", "transform": {"translate": [1, 2, 3]}},
        {"name": "b"}])"),
                      error))
        << error;
    // A reference to the core's own list and not a copy, so it shows whatever the core holds at
    // the time of reading.
    const auto& nodes = HostCore::instance().nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(std::u16string(nodes[0]->GetName()), u"child");
    EXPECT_EQ(std::u16string(nodes[1]->GetName()), u"top");
    EXPECT_EQ(std::u16string(nodes[2]->GetName()), u"b");
    EXPECT_EQ(nodes[0]->GetParentNode(), nodes[1]);
    // "transform" is relative to the parent, while GetNodeTM gives the world matrix: (10, 0, 0)
    // under a parent at (1, 2, 3) ends at (11, 2, 3).
    EXPECT_EQ(nodes[0]->GetNodeTM(0).GetTrans(), Point3(11, 2, 3));
    MSTR buffer;
    nodes[0]->GetUserPropBuffer(buffer);
    // One "key = value" line for each property in file order (z, a, m, not sorted), joined by CR
    // LF with none after the last. Code that splits the buffer sees this form.
    EXPECT_EQ(buffer, u"z = 1\r\na = 2\r\nm = 3");
}

// Follows three kinds of settings from the file to the host: renderer parameters into the
// renderer's parameter block, camera classes onto nodes, and views into the core's list.
TEST_F(HostScene, RendererSettingsCamerasAndViewsReachTheCore) {
    std::string error;
    ASSERT_TRUE(build(scene(R"("modules": ["krender2020"],
        "rendererParams": {"output_width": 1920, "camera_fov": 30.5, "camera_type": 9},
        "nodes": [{"name": "cam", "object": {"class": "PhysicalCamera",
                   "params": {"fov": 40, "zoom": 2, "useBlades": true, "bladeCount": 7}}},
                  {"name": "rig", "object": {"classId": ["0x778103a1", "0x3b985164"],
                   "params": {"eye_distance": 3}}}],
        "views": [{"name": "a"}, {"name": "b", "projection": "ortho", "orthoWidth": 10}])"),
                      error))
        << error;
    HostCore& host = HostCore::instance();
    Renderer* r = host.GetProductionRenderer();
    ASSERT_NE(r, nullptr);
    // The renderer's parameter block is its reference 0. The dynamic_cast yields null for any
    // other kind of reference, which the next line catches.
    auto* block = dynamic_cast<IParamBlock2*>(r->GetReference(0));
    ASSERT_NE(block, nullptr);
    // Width, field of view and camera type come from the scene; height 480, output_getsetsfrommax
    // 1 and camera_overrideFOV 0 are not in it, so they check that setting some parameters leaves
    // the defaults of the others. A double holds both the whole numbers and 30.5.
    const struct {
        const char16_t* name;
        double value;
    } settings[] = {{u"output_width", 1920},       {u"output_height", 480},
                    {u"output_getsetsfrommax", 1}, {u"camera_overrideFOV", 0},
                    {u"camera_fov", 30.5},         {u"camera_type", 9}};
    for (const auto& c : settings) {
        // The position in the descriptor and the parameter id are different numbers: the index
        // finds the definition, and its ID is what GetValue takes.
        const int index = block->GetDesc()->NameToIndex(c.name);
        ASSERT_GE(index, 0);
        const ParamDef& def = block->GetDesc()->paramdefs[size_t(index)];
        Interval valid = FOREVER;
        // The overload must match the stored type. Everything that is not TYPE_FLOAT is read as an
        // int and compared with the expected value cut to a whole number, so a fraction such as
        // 30.5 is really checked only in the float branch.
        if (def.type == TYPE_FLOAT) {
            float f = 0;
            EXPECT_TRUE(block->GetValue(def.ID, 0, f, valid));
            EXPECT_FLOAT_EQ(f, float(c.value)) << KovaHost::toUtf8(c.name);
        } else {
            int i = 0;
            EXPECT_TRUE(block->GetValue(def.ID, 0, i, valid));
            EXPECT_EQ(i, int(c.value)) << KovaHost::toUtf8(c.name);
        }
    }
    Object* cam = host.GetINodeByName(u"cam")->GetObjectRef();
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->SuperClassID(), CAMERA_CLASS_ID);
    EXPECT_EQ(cam->ClassID(), Class_ID(0x46697218, 0x28e8008d));
    // The rig is given by "classId" and the camera above by "class"; both ways must lead to an
    // object of the wanted class.
    EXPECT_EQ(host.GetINodeByName(u"rig")->GetObjectRef()->ClassID(),
              Class_ID(0x778103a1, 0x3b985164));
    ASSERT_EQ(host.views().size(), 2u);
    EXPECT_EQ(host.views()[1].name, "b");
    // Only the second view asks for "ortho", so perspective must be false there.
    EXPECT_FALSE(host.views()[1].perspective);
    // Views are part of the scene and go with it, though they are neither nodes nor materials.
    host.resetScene();
    EXPECT_TRUE(host.views().empty());
    KovaHost::ModuleRegistry::instance().unloadAll();
}

TEST_F(HostScene, ObjectsComeFromTheirClassesAndMaterialsNest) {
    // Taken before anything is built and compared at the very end, so a block left over by the
    // build, the evaluation or the unloading shows up as a difference.
    const long before = KovaHost::testing::hostHeapLiveBlocks();
    std::string error;
    // The first id half is decimal: 1263945217 is 0x4B564601, the value checked below, so both
    // notations can be mixed in one pair. "multi" names sub-materials that come later in the list,
    // and "unused" belongs to no node, so the heap check also covers a material that only the
    // scene itself holds.
    ASSERT_TRUE(build(scene(R"("modules": ["hostfixture"],
        "materials": [{"name": "multi", "subMaterials": ["a", "b"]}, {"name": "a"}, {"name": "b"},
                      {"name": "unused"}],
        "nodes": [{"name": "box", "object": {"classId": [1263945217, "0x00000001"]},
                   "material": "multi"},
                  {"name": "head", "group": true}])"),
                      error))
        << error;
    const auto& nodes = HostCore::instance().nodes();
    // Evaluated at tick 0. The node keeps the object, so the pointer is used here but not
    // released.
    Object* box = nodes[0]->EvalWorldState(0).obj;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->ClassID(), Class_ID(0x4B564601, 1));
    Box3 bounds;
    box->GetLocalBoundBox(0, nodes[0], nullptr, bounds);
    // A box of size 1 centred on the origin has its lowest corner at -0.5 on each axis.
    EXPECT_EQ(bounds.pmin, Point3(-0.5f, -0.5f, -0.5f));
    Mtl* m = nodes[0]->GetMtl();
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->NumSubMtls(), 2);
    EXPECT_EQ(m->GetSubMtl(1)->GetName(), u"b");
    EXPECT_TRUE(nodes[1]->IsGroupHead());
    MSTR name;
    // A group head without "object" still has one, the host's Dummy, so code may ask its object
    // reference for a class.
    nodes[1]->GetObjectRef()->GetClassName(name);
    EXPECT_EQ(name, u"Dummy");
    // There is no resetScene before this, so unloading itself must also release the scene's
    // objects, some of which come from the module. All node, object and material pointers above
    // are dead from here on, and only then can the block count match.
    KovaHost::ModuleRegistry::instance().unloadAll();
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), before);
}

// One scene with a mesh given inline, a mesh read from a file, a light with keys and a camera, and
// a "render" section that uses these nodes. The first half checks the objects and the second what
// the render driver gets.
TEST_F(HostScene, RenderClassesMeshesAndRenderKeys) {
    // File names are appended directly, so the folder has to end in a separator, as the path from
    // TempDir does.
    const std::string dir = ::testing::TempDir();
    {
        FILE* f = std::fopen((dir + "tri.obj").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // OBJ indices start at 1, so "f 1 2 3 4" is one face over all four vertices, which the
        // reader has to split because the host's meshes hold triangles.
        std::fputs("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n", f);
        // Closed before the build, as the text may still sit in the stream's buffer until then and
        // the reader would find an empty file.
        std::fclose(f);
    }
    kovahost::HostSceneInfo info;
    std::string error;
    // The scene's name is placed in the same folder as tri.obj, so the relative "obj" path finds
    // it. scene.json itself is not written; only its folder matters.
    ASSERT_TRUE(build(scene(R"(
        "materials": [{"name": "red", "diffuse": [0.8, 0.1, 0.1]}],
        "nodes": [
          {"name": "quad", "object": {"class": "Mesh", "mesh": {
             "vertices": [[0, 0, 0], [2, 0, 0], [2, 2, 0], [0, 2, 0]],
             "faces": [[0, 1, 2], [0, 2, 3]], "smoothing": [1, 2], "materialIds": [0, 1],
             "uvs": [[0, 0], [1, 0], [1, 1, 0.5], [0, 1]], "uvFaces": [[0, 1, 2], [0, 2, 3]]}},
           "material": "red"},
          {"name": "fromObj", "object": {"class": "Mesh", "obj": "tri.obj"}},
          {"name": "spot", "object": {"class": "SpotLight",
             "params": {"color": [1, 0.5, 0.25], "multiplier": 3, "hotspot": 20, "falloff": 30,
                        "castShadows": false},
             "keys": {"multiplier": [[0, 3], [10, 13]]}}},
          {"name": "cam", "object": {"class": "Camera",
             "params": {"fov": 60, "ortho": true, "targetDistance": 25, "orthoWidth": 8}}}],
        "render": {"camera": "cam", "size": [64, 48], "pixelAspect": 1.5, "spp": 8, "threads": 2,
                   "gi": true, "giDepth": 2, "maxDepth": 4, "geometrySamples": 3,
                   "motionBlur": {"on": true, "duration": 0.25, "centre": 0.1},
                   "lightSelect": ["spot"]})"),
                      error, true, &info, dir + "scene.json"))
        << error;
    const auto& nodes = HostCore::instance().nodes();
    ASSERT_EQ(nodes.size(), 4u);
    // The cast tells whether "Mesh" gave the host's own mesh class, and the members below are read
    // through it.
    auto* quad = dynamic_cast<KovaHost::EditableMesh*>(nodes[0]->EvalWorldState(0).obj);
    ASSERT_NE(quad, nullptr);
    EXPECT_EQ(quad->mesh.verts.size(), 4u);
    ASSERT_EQ(quad->mesh.faces.size(), 2u);
    // Face 1 is [0, 2, 3] in the file, so its last corner is vertex 3: inline indices start at 0,
    // unlike those of the OBJ file.
    EXPECT_EQ(quad->mesh.faces[1].v[2], 3u);
    EXPECT_EQ(quad->mesh.faces[1].smGroup, 2u);
    EXPECT_EQ(quad->materialIds, (std::vector<int>{0, 1}));
    ASSERT_EQ(quad->uvs.size(), 4u);
    // A texture vertex may have two or three numbers; this is the one entry that gives the third,
    // 0.5, and it must not be dropped.
    EXPECT_EQ(quad->uvs[2], Point3(1, 1, 0.5f));
    // Texture faces have their own index list: corner 1 of face 1 in [0, 2, 3] is 2.
    EXPECT_EQ(quad->uvFaces[1][1], 2u);
    EXPECT_EQ(nodes[0]->GetMtl()->GetDiffuse(), Color(0.8f, 0.1f, 0.1f));
    auto* fromObj = dynamic_cast<KovaHost::EditableMesh*>(nodes[1]->EvalWorldState(0).obj);
    ASSERT_NE(fromObj, nullptr);
    EXPECT_EQ(fromObj->mesh.faces.size(), 2u); // the quad fanned
    EXPECT_EQ(fromObj->mesh.verts[2], Point3(1, 1, 0));

    auto* spot = dynamic_cast<LightObject*>(nodes[2]->EvalWorldState(0).obj);
    ASSERT_NE(spot, nullptr);
    LightState ls;
    Interval valid = FOREVER;
    // The host counts time in ticks, so frame 5 is multiplied by the ticks per frame. The keys are
    // (0, 3) and (10, 13), hence 3 + (13 - 3) * 5 / 10 = 8, which also shows that they win over
    // the fixed multiplier of 3.
    ASSERT_TRUE(spot->EvalLightState(5 * GetTicksPerFrame(), valid, &ls));
    EXPECT_EQ(ls.type, SPOT_LGT);
    EXPECT_EQ(ls.color, Color(1, 0.5f, 0.25f));
    EXPECT_FLOAT_EQ(ls.intens, 8.0f); // halfway between the keys
    EXPECT_EQ(ls.hotsize, 20.0f);
    EXPECT_EQ(ls.fallsize, 30.0f);
    EXPECT_FALSE(ls.shadow);
    auto* cam = dynamic_cast<KovaHost::HostCamera*>(nodes[3]->EvalWorldState(0).obj);
    ASSERT_NE(cam, nullptr);
    // The file gives degrees and the camera answers in radians: 60 becomes about 1.047.
    EXPECT_FLOAT_EQ(cam->GetFOV(0), 60.0f * 3.14159265f / 180.0f);
    EXPECT_TRUE(cam->IsOrtho());
    EXPECT_EQ(cam->GetTDist(0), 25.0f);
    EXPECT_EQ(cam->GetOrthoWidth(0), 8.0f);

    const auto& k = info.renderKeys;
    // The driver gets the node itself and not its name. It belongs to the core, so the key is
    // valid only as long as this scene stands.
    EXPECT_EQ(k.camera, nodes[3]);
    // These fields are optionals, and comparing one with a plain value is false when it is not
    // set, so a single check covers both presence and value.
    EXPECT_EQ(k.width, 64);
    EXPECT_EQ(k.height, 48);
    EXPECT_EQ(k.pixelAspect, 1.5f);
    EXPECT_EQ(k.spp, 8);
    EXPECT_EQ(k.threads, 2);
    // Compared with true on purpose: used alone as a condition, an optional bool tells whether the
    // key was given, not whether it is on.
    EXPECT_EQ(k.gi, true);
    EXPECT_EQ(k.giDepth, 2);
    EXPECT_EQ(k.maxDepth, 4);
    EXPECT_EQ(k.geometrySamples, 3);
    EXPECT_TRUE(k.motionBlur);
    EXPECT_EQ(k.motionBlurDuration, 0.25f);
    EXPECT_EQ(k.motionBlurCentre, 0.1f);
    EXPECT_EQ(k.lightSelect, (std::vector<std::string>{"spot"}));
    // The size reaches the host's render settings, which modules read.
    EXPECT_EQ(HostCore::instance().GetRendWidth(), 64);
    EXPECT_EQ(HostCore::instance().GetRendHeight(), 48);
    EXPECT_EQ(HostCore::instance().GetRendPixelAspect(), 1.5f);
}

// The bounds of the parse hold only where they are meant: a top-level list other than the
// range, or a range list nested deeper, may be longer.
TEST_F(HostScene, ListBoundsApplyToTheTopLevelRangeOnly) {
    // One string serves for all builds of this test, since each message is looked at right after
    // its build.
    std::string error;
    EXPECT_TRUE(build(scene(R"("animationRange": [0, 10])"), error)) << error;
    EXPECT_EQ(HostCore::instance().GetAnimRange().Start(), 0);
    // The range is given in frames and kept in ticks, so both ends are scaled; frame 0 hides this
    // and frame 10 shows it.
    EXPECT_EQ(HostCore::instance().GetAnimRange().End(), 10 * GetTicksPerFrame());
    EXPECT_TRUE(build(scene(R"("nodes": [{"name": "a"}, {"name": "b"}, {"name": "c"}])"), error))
        << error;
    // Exactly three: this build follows another without a reset, so it must replace the earlier
    // scene and not add to it. The three entries would exceed the range's bound of two if that
    // applied to every list.
    EXPECT_EQ(HostCore::instance().nodes().size(), 3u);
    // Deeper lists of three are no range.
    EXPECT_FALSE(build(scene(R"("animationRange": [[1, 2, 3], 4])"), error));
    // The outer list has two entries and passes the bound, so the refusal must come from the later
    // type check, which finds a list where a number belongs.
    EXPECT_NE(error.find("\"animationRange\": expected a number"), std::string::npos) << error;
}

// At namespace level because the callback is a plain function and is registered without a context
// pointer. A test has to clear it before listening.
std::vector<std::string> mergeHeard;
// Writes down the code together with the node count at that moment, so the list shows both the
// order of the notifications and how far the merge had come: "11 nodes 1" means that only the main
// scene's node was there.
void heardMerge(void*, NotifyInfo* info) {
    const auto& nodes = HostCore::instance().nodes();
    mergeHeard.push_back(std::to_string(info->intcode) + " nodes " + std::to_string(nodes.size()));
}

// A merge brings the other scene's nodes between the pre- and post-merge notifications; a
// name that exists already ends the scene.
TEST_F(HostScene, MergeAddsTheOtherScenesNodesBetweenItsNotifications) {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // six X characters.
    char folder[] = "/tmp/kova_merge_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string other = std::string(folder) + "/other.json";
    {
        FILE* f = std::fopen(other.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The other scene brings three nodes, one with an XRef scene that takes in d and one child
        // of b, to show that hierarchy and XRefs survive a merge and not just names.
        std::fputs(R"({"format": "kova-host-scene", "version": 1, "nodes": [{"name": "b",
                      "xrefScenes": [{"file": "lib.kvhs", "nodes": ["d"]}]},
                      {"name": "c", "parent": "b"}, {"name": "d"}]})",
                   f);
        std::fclose(f);
    }
    // Cleared before registering, so the list holds only this merge: code 11 with the one node of
    // the main scene, 102 for the XRef and 12 at the end, both with 1 + 3 = 4 nodes.
    mergeHeard.clear();
    RegisterNotification(heardMerge, nullptr, 11);
    RegisterNotification(heardMerge, nullptr, 12);
    RegisterNotification(heardMerge, nullptr, NOTIFY_SCENE_XREF_POST_MERGE);
    std::string error;
    EXPECT_TRUE(build(
        scene(R"("nodes": [{"name": "a"}], "actions": [{"do": "merge", "file": "other.json"}])"),
        error, false, nullptr, std::string(folder) + "/main.json"))
        << error;
    // The merged scene's XRef scenes are announced before the merge ends.
    EXPECT_EQ(mergeHeard, (std::vector<std::string>{"11 nodes 1", "102 nodes 4", "12 nodes 4"}));
    ASSERT_NE(HostCore::instance().GetINodeByName(u"d"), nullptr);
    // The relative lib.kvhs must come out as a full path in the folder of the scene files, not
    // relative to the working directory.
    EXPECT_EQ(KovaHost::xrefSourceFile(*HostCore::instance().GetINodeByName(u"d")),
              KovaHost::utf8ToUtf16(std::string(folder) + "/lib.kvhs"));
    ASSERT_NE(HostCore::instance().GetINodeByName(u"c"), nullptr);
    EXPECT_EQ(HostCore::instance().GetINodeByName(u"c")->GetParentNode(),
              HostCore::instance().GetINodeByName(u"b"));
    // The main scene has a "b" already and other.json brings another. Names are how nodes are
    // referred to, so the merge is refused instead of renaming one. The message counts actions
    // from 0.
    EXPECT_FALSE(build(
        scene(R"("nodes": [{"name": "b"}], "actions": [{"do": "merge", "file": "other.json"}])"),
        error, false, nullptr, std::string(folder) + "/main.json"));
    EXPECT_NE(error.find("action 0 (merge): \"other.json\": a node \"b\" exists already"),
              std::string::npos)
        << error;
    // Unregistering repeats the same function, context and code as the registration. Entries left
    // behind would go on recording merges made by later tests.
    UnRegisterNotification(heardMerge, nullptr, 11);
    UnRegisterNotification(heardMerge, nullptr, 12);
    UnRegisterNotification(heardMerge, nullptr, NOTIFY_SCENE_XREF_POST_MERGE);
    std::remove(other.c_str());
    // rmdir takes only an empty folder, which is why other.json is removed just before.
    rmdir(folder);
}

} // namespace

namespace {

// Built so that a wrong lookup shows: "first" points to a material further down the list, and its
// sub-map is "b", the second map, so taking the first map would fail. A material without "class"
// takes keys such as "diffuse", while one from a module is set through "params" and "subMaps".
const char* kMaterialScene = R"("modules": ["hostfixture"],
    "maps": [{"name": "a", "class": "Checker"}, {"name": "b", "class": "Checker"}],
    "materials": [
        {"name": "first", "class": "FixtureMtl",
         "params": {"amount": 0.25, "mtl": "later"}, "subMaps": {"0": "b"}},
        {"name": "later", "diffuse": [0.1, 0.2, 0.3]}])";

// A module's material is set by parameter name and by sub-map slot, then read back by parameter
// id, so the test ties the three ways of addressing together.
TEST_F(HostScene, ModuleMaterialsWithParamsAndSubMaps) {
    std::string error;
    ASSERT_TRUE(build(scene(kMaterialScene), error)) << error;
    HostCore& core = HostCore::instance();
    ASSERT_EQ(core.materials().size(), 2u);
    Mtl* first = core.materials()[0];
    EXPECT_EQ(first->GetName(), MSTR(u"first"));
    IParamBlock2* block = first->GetParamBlock(0);
    ASSERT_TRUE(block);
    // 0.25 has an exact binary form, so an exact comparison is right here.
    EXPECT_EQ(block->GetFloat(0), 0.25f);
    EXPECT_EQ(block->GetMtl(3), core.materials()[1]) << "a material named later in the file";
    ASSERT_EQ(core.maps().size(), 2u);
    // The slot and the parameter must agree: "subMaps" fills slot 0, and reading parameter 4 has
    // to give the same map, with neither kept as a separate copy.
    EXPECT_EQ(first->GetSubTexmap(0), core.maps()[1]);
    EXPECT_EQ(block->GetTexmap(4), core.maps()[1]) << "sub-map slot 0 is the map parameter";
    // Drops the scene while hostfixture is still loaded; the fixture unloads the module
    // afterwards.
    core.resetScene();
}

TEST_F(HostScene, BadModuleMaterialsNameThePlace) {
    // The modules and the map "a" are valid in every case, so each failure comes from the
    // materials appended after it, and map "a" has been named correctly when the build gives up.
    const std::string head =
        R"("modules": ["hostfixture"], "maps": [{"name": "a", "class": "Checker"}], )";
    // "Checker" exists but is a map class, so it is refused as a material like an unknown name.
    // FixtureMtl has no slot "1". A material can also loop through a parameter, as "mtl" naming
    // its own "m" does, not just through "subMaterials". "diffuse" is a key of the host's own
    // material and unknown for a module's class.
    const struct {
        std::string materials;
        std::string message;
    } cases[] = {
        {R"([{"name": "m", "class": "NoSuchMtl"}])", "material \"m\""},
        {R"([{"name": "m", "class": "Checker"}])", "material \"m\""},
        {R"([{"name": "m", "class": "FixtureMtl", "subMaps": {"1": "a"}}])",
         "material \"m\": \"subMaps\": \"1\": no sub-map slot"},
        {R"([{"name": "m", "class": "FixtureMtl", "subMaps": {"0": "zz"}}])",
         "material \"m\": \"subMaps\": \"0\": no map \"zz\""},
        {R"([{"name": "m", "class": "FixtureMtl", "params": {"mtl": "m"}}])",
         "material \"m\": a loop of sub-maps"},
        {R"([{"name": "m", "class": "FixtureMtl", "params": {"amount": "x"}}])",
         "material \"m\": FixtureMtl: \"amount\""},
        {R"([{"name": "m", "class": "FixtureMtl", "diffuse": [1, 1, 1]}])",
         "material \"m\": unknown key \"diffuse\""},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(build(scene(head + "\"materials\": " + c.materials), error)) << c.materials;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Materials and maps are kept apart from the nodes, so the empty scene after a failure is
        // checked for them separately.
        EXPECT_TRUE(HostCore::instance().materials().empty()) << c.materials;
        EXPECT_TRUE(HostCore::instance().maps().empty()) << c.materials;
    }
}

// Folder 31 is asked for under the three sources in order of strength: the scene's "hostFolders",
// the caller's option, which wins over it, and the user's configuration folder when neither is
// given.
TEST_F(HostScene, HostFoldersFromTheSceneOrTheOptions) {
    char made[] = "/tmp/kova_hostfolders_XXXXXX";
    ASSERT_TRUE(mkdtemp(made));
    const std::string root = made;
    std::string error;
    ASSERT_TRUE(
        build(scene(R"("hostFolders": {"31": "cfg/a"})"), error, true, nullptr, root + "/t.json"))
        << error;
    IPathConfigMgr* mgr = IPathConfigMgr::GetPathConfigMgr();
    // A relative folder counts from the folder of the scene file. This call must come before the
    // existence check below, as asking for the folder is what creates it.
    EXPECT_EQ(KovaHost::utf16ToUtf8(mgr->GetDir(31)), root + "/cfg/a");
    EXPECT_TRUE(access((root + "/cfg/a").c_str(), F_OK) == 0) << "made on first use";

    // The helper has no argument for host folders, so the options are filled by hand here. The
    // scene still names cfg/a, so both sources compete for the same id.
    kovahost::HostSceneOptions options;
    options.moduleFolders = {KOVA_MODULES_DIR};
    options.hostFolders = {{31, root + "/option"}};
    kovahost::HostSceneInfo info;
    ASSERT_TRUE(kovahost::buildHostScene(scene(R"("hostFolders": {"31": "cfg/a"})"),
                                         root + "/t.json", options, info, error))
        << error;
    EXPECT_EQ(KovaHost::utf16ToUtf8(mgr->GetDir(31)), root + "/option") << "the option wins";

    // Without either: the user's configuration folder.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Copied to a string because setenv may overwrite or move the text that getenv pointed to.
    // Afterwards xdg is used just to tell whether the variable was set.
    const std::string saved = xdg ? xdg : "";
    // Points the configuration folder into the temporary root, so the test does not create folders
    // in the user's real one. The last argument lets it replace an existing value.
    setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    ASSERT_TRUE(build(scene(""), error)) << error;
    // The scene and options of this build name no folder, so the one set by the build before must
    // not carry over.
    EXPECT_EQ(KovaHost::utf16ToUtf8(mgr->GetDir(31)), root + "/xdg/kova/host/31");
    // A variable that was not set is removed again and not left as an empty text, since the two
    // are different to code that reads it.
    if (xdg) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    // The manager outlives the test, so its paths into the temporary folder are dropped before
    // that folder is deleted. Removal is recursive because the lookups have made folders inside
    // it.
    mgr->resetDirs();
    std::filesystem::remove_all(root);

    // A new string for the failing case. The folder ids are JSON keys and so always texts, which
    // means a key that is no number, such as "x", has to be caught by the builder and named in the
    // message.
    std::string bad;
    EXPECT_FALSE(build(scene(R"("hostFolders": {"x": "a"})"), bad));
    EXPECT_NE(bad.find("\"hostFolders\": \"x\""), std::string::npos) << bad;
    HostCore::instance().resetScene();
}

} // namespace
