/*
 * Checks the light-select record from the host's render elements through to the parameter lists a
 * plug-in receives. A test makes nodes, lists them in elements, and calls the fixture's build,
 * which creates a core with the given channel names and fills the record. It then compares the raw
 * entries of a node, or the text of the lists attached to a new plug-in. The record and the host
 * scene are shared by the whole process, so the fixture resets both before and after each test,
 * and the table-driven tests do so for each case as well.
 */
#include "scene/sceneobject/light_select.h"

#include "platform/host/custattrib.h"
#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/module.h"
#include "platform/krender/krender.h"
#include "scene/sceneobject/kova_scene_object.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace KovaScene;
using KovaHost::HostCore;
using KUtils::KovaCore;
using KUtils::PluginParameterList;

namespace {

using Entries = std::vector<std::pair<int, int>>; // (channel, mode)

// Stands for a light: a scene node whose object is not a scene-import object.
struct LightLike : GeomObject {
    // What matters here is that the class ID is not that of a scene-import object: addNode
    // compares it and leaves the node out.
    SClass_ID SuperClassID() override { return 0x30; }
    Class_ID ClassID() override { return Class_ID(0x4B56DD02, 7); }
};

class LightSelect : public ::testing::Test {
protected:
    // The record is emptied before the scene is reset because its keys are node addresses, which
    // would otherwise outlive their nodes. An earlier built flag would also turn the test's own
    // build into a no-op.
    void SetUp() override {
        LightSelectInfo::clear();
        HostCore::instance().resetScene();
        std::string error;
        ASSERT_NE(KovaHost::ModuleRegistry::instance().load(
                      std::string(KOVA_MODULES_DIR) + "/krender2020.so", error),
                  nullptr)
            << error;
    }
    void TearDown() override {
        LightSelectInfo::clear();
        HostCore::instance().resetScene();
        KovaHost::ModuleRegistry::instance().unloadAll();
    }

    IRenderElementMgr* elements() {
        return HostCore::instance().GetRenderElementMgr(RS_Production);
    }
    // Elements enter the manager in call order, and that order decides the order of a node's
    // entries. A null name leaves the element's name unset, and nodes may hold null pointers or
    // repeats, which go into the block unchanged.
    IRenderElement* element(const MCHAR* name, int mode, std::vector<INode*> nodes) {
        auto* e = static_cast<IRenderElement*>(HostCore::instance().CreateInstance(
            RENDER_ELEMENT_CLASS_ID, KUtils::kLightSelectElementClassId));
        EXPECT_NE(e, nullptr);
        if (name) {
            e->SetElementName(name);
        }
        IParamBlock2* block = e->GetParamBlock(0);
        block->SetValue(KUtils::kLightSelectModeParam, 0, mode);
        block->Append(KUtils::kLightSelectNodesParam, int(nodes.size()), nodes.data());
        elements()->AddRenderElement(e);
        return e;
    }
    INode* sceneNode(const MCHAR* name, INode* parent = nullptr) {
        return attach(HostCore::instance().CreateObjectNode(new KovaSceneGeomObject), name, parent);
    }
    INode* lightNode(const MCHAR* name, INode* parent = nullptr) {
        return attach(HostCore::instance().CreateObjectNode(new LightLike), name, parent);
    }
    // The head's own object is a plain GeomObject, so the node counts only through its group flag
    // and its children.
    INode* groupHead(const MCHAR* name, INode* parent = nullptr) {
        INode* n = attach(HostCore::instance().CreateObjectNode(new GeomObject), name, parent);
        n->setGroupHead(true);
        return n;
    }
    static INode* attach(INode* n, const MCHAR* name, INode* parent) {
        n->SetName(name);
        if (parent) {
            parent->AttachChild(n);
        }
        return n;
    }

    // Each name's position in channels is the index the entries are expected to hold. Nodes and
    // elements must exist before this call, since a second build changes nothing until the record
    // is cleared.
    void build(std::vector<std::string> channels) {
        KUtils::KovaCoreConfig config;
        config.channels = std::move(channels);
        core = std::make_unique<KovaCore>(config);
        LightSelectInfo::build(core->getRenderHost(), 0);
    }
    // A node without a table and one with an empty table both come out as an empty vector; use
    // entriesOf directly where null itself matters.
    static Entries entries(INode* node) {
        Entries out;
        if (const LightSelectInfo::EntryTable* t = LightSelectInfo::entriesOf(node)) {
            for (const LightSelectEntry& e : *t) {
                out.emplace_back(e.channel, e.mode);
            }
        }
        return out;
    }
    // The lists setChannelParams attaches, as the core prints them, in order.
    std::vector<std::string> channelParams(INode* node) {
        // Needs core, so build or an explicit KovaCore must come first. A new plug-in is made on
        // each call, which keeps lists attached by earlier calls out of the result.
        auto* factory =
            static_cast<KUtils::PluginFactory*>(core->queryInterface(KUtils::kPluginFactoryId));
        KUtils::PluginBase* plugin = factory->createPlugin(KUtils::kPluginTypeScene, "scene");
        LightSelectInfo::setChannelParams(factory, node, plugin);
        auto* list =
            static_cast<PluginParameterList*>(plugin->getInterface(PluginParameterList::kId));
        std::vector<std::string> out;
        for (KUtils::PluginBase* p : list->parameters()) {
            out.push_back(core->describe(p));
        }
        return out;
    }

    std::unique_ptr<KovaCore> core;
};

} // namespace

TEST_F(LightSelect, TheTableIsSetUpForTenNodes) {
    const LightSelectInfo::Map& map = LightSelectInfo::table();
    EXPECT_EQ(map.capacity(), 16u);
    EXPECT_EQ(map.window(), 4u);
    EXPECT_EQ(map.initialSize(), 10u);
    EXPECT_FLOAT_EQ(map.highLoad(), 0.8f);
    EXPECT_FLOAT_EQ(map.lowLoad(), 0.25f);
    EXPECT_FALSE(LightSelectInfo::isBuilt());
    // Many nodes grow it; clearing sets it up as it was made.
    std::vector<INode*> many;
    // Forty distinct nodes cannot fit in 16 slots, so the map has to grow while the element is
    // being read.
    for (int i = 0; i < 40; ++i) {
        many.push_back(sceneNode(u"n"));
    }
    element(u"ls", 0, many);
    build({"ls"});
    EXPECT_GT(map.capacity(), 16u);
    // The last node listed is looked up after the growth, which shows that entries are still found
    // in the larger map.
    EXPECT_EQ(entries(many[39]), (Entries{{0, 0}}));
    LightSelectInfo::clear();
    EXPECT_EQ(map.capacity(), 16u);
    EXPECT_EQ(map.count(), 0u);
    EXPECT_FLOAT_EQ(map.highLoad(), 0.8f);
    EXPECT_FLOAT_EQ(map.lowLoad(), 0.25f);
    EXPECT_FALSE(LightSelectInfo::isBuilt());
    EXPECT_EQ(LightSelectInfo::entriesOf(many[0]), nullptr);
}

TEST_F(LightSelect, NothingWithoutElementsChannelsOrWithElementsOff) {
    struct Case {
        const char* what;
        bool addElement;
        bool active;
        bool withRenderHost;
    };
    const Case cases[] = {{"no light-select element", false, true, true},
                          {"render elements switched off", true, false, true},
                          {"no render-channel table", true, true, false}};
    for (const Case& c : cases) {
        // The framework has already run SetUp once; running it again here, with TearDown at the
        // end of the loop body, gives each case an empty record and scene.
        SetUp();
        INode* a = sceneNode(u"a");
        // Another element class is never read.
        elements()->AddRenderElement(new IRenderElement);
        if (c.addElement) {
            element(u"ls", 0, {a});
        }
        elements()->SetElementsActive(c.active);
        KUtils::KovaCoreConfig config;
        config.channels = {"ls"};
        core = std::make_unique<KovaCore>(config);
        // The third case passes a null render host, so build has no channel table to ask for and
        // stops before it looks at the elements.
        LightSelectInfo::build(c.withRenderHost ? core->getRenderHost() : nullptr, 0);
        // The flag is set even though nothing was recorded, so a fruitless build is not repeated
        // within the same render.
        EXPECT_TRUE(LightSelectInfo::isBuilt()) << c.what;
        EXPECT_EQ(entries(a), Entries{}) << c.what;
        EXPECT_EQ(channelParams(a), std::vector<std::string>{}) << c.what;
        for (const std::string& line : core->recordLines()) {
            // rfind with position 0 matches only at the start of the line, so this checks that no
            // list was handed to the core.
            EXPECT_EQ(line.rfind("add ", 0), std::string::npos) << c.what << ": " << line;
        }
        TearDown();
    }
}

TEST_F(LightSelect, ChannelsByNameWithoutRegardToCase) {
    struct Case {
        const char* what;
        std::vector<std::string> channels;
        const MCHAR* name; // null: the element has none
        int channel;
    };
    // Channels are searched from the end, so "Ls" meets "ls" at index 2 before "LS" at index 0. In
    // the folding cases the channel bytes C3 84 differ from the C3 A4 of the element's name and
    // stay different, giving -1, while the X of the next case folds to x and gives channel 0.
    const Case cases[] = {
        {"two matches: the later", {"LS", "key", "ls"}, u"Ls", 2},
        {"one match", {"rim", "KEY"}, u"key", 1},
        {"no match", {"rim"}, u"key", -1},
        {"no channels", {}, u"key", -1},
        {"unnamed element", {"", "key"}, nullptr, -1},
        {"only ASCII letters fold", {"\xC3\x84x"}, u"\u00E4x", -1},
        {"bytes outside ASCII match themselves", {"\xC3\xA4x", "y"}, u"\u00E4X", 0},
        {"prefix is no match", {"key"}, u"keys", -1},
    };
    for (const Case& c : cases) {
        SetUp();
        INode* a = sceneNode(u"a");
        element(c.name, 0, {a});
        build(c.channels);
        // An unmatched element still leaves an entry, so the plug-in gets a list holding -1 rather
        // than no list at all.
        EXPECT_EQ(entries(a), (Entries{{c.channel, 0}})) << c.what;
        EXPECT_EQ(channelParams(a), std::vector<std::string>{"\"channels\" list int [" +
                                                             std::to_string(c.channel) + "]"})
            << c.what;
        TearDown();
    }
}

TEST_F(LightSelect, ModesAndElementOrder) {
    INode* a = sceneNode(u"a");
    INode* b = sceneNode(u"b");
    INode* c = sceneNode(u"c");
    INode* d = sceneNode(u"d");
    element(u"key", 2, {a});
    element(u"rim", 0, {a, b});
    // The null between b and c is skipped without ending the walk, so c is still recorded with
    // channel 2.
    element(u"fill", 1, {b, nullptr, c});
    element(u"back", 1, {c, c}); // the same node twice
    element(u"odd", 7, {d, a});  // a mode no list stands for
    element(u"neg", -1, {d});
    element(u"full", 4, {d});
    build({"key", "rim", "fill", "back", "odd", "neg", "full"});

    // Entries follow the elements: a is in key (channel 0, mode 2), rim (channel 1, mode 0) and
    // odd (channel 4, mode 7). Modes 7 and -1 are kept here and dropped only when the lists are
    // made.
    EXPECT_EQ(entries(a), (Entries{{0, 2}, {1, 0}, {4, 7}}));
    EXPECT_EQ(entries(b), (Entries{{1, 0}, {2, 1}}));
    EXPECT_EQ(entries(c), (Entries{{2, 1}, {3, 1}, {3, 1}}));
    EXPECT_EQ(entries(d), (Entries{{4, 7}, {5, -1}, {6, 4}}));

    // Lists in mode order, each holding its channels in entry order.
    EXPECT_EQ(channelParams(a), (std::vector<std::string>{"\"channels\" list int [1]",
                                                          "\"channels_diffuse\" list int [0]"}));
    EXPECT_EQ(channelParams(b), (std::vector<std::string>{"\"channels\" list int [1]",
                                                          "\"channels_raw\" list int [2]"}));
    EXPECT_EQ(channelParams(c), std::vector<std::string>{"\"channels_raw\" list int [2 3 3]"});
    // Of d's three entries only (6, 4) has a mode from 0 to 4, so a single list remains.
    EXPECT_EQ(channelParams(d), std::vector<std::string>{"\"channels_full\" list int [6]"});
}

TEST_F(LightSelect, ListsAreMadeInEntryOrderAndAttachedInModeOrder) {
    INode* a = sceneNode(u"a");
    element(u"x", 3, {a});
    element(u"y", 0, {a});
    element(u"z", 3, {a});
    build({"x", "y", "z"});
    // Building has already written to the core's record, so only the lines added by the next call
    // are compared.
    const size_t before = core->recordLines().size();
    channelParams(a);
    std::vector<std::string> lines(core->recordLines().begin() + long(before),
                                   core->recordLines().end());
    // One line comes before the first list, then two lists are added and two are attached. The
    // added lists print as [] because a list is handed to the factory before its first channel is
    // set.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "add \"channels_specular\" list int []");
    EXPECT_EQ(lines[2], "add \"channels\" list int []");
    EXPECT_EQ(lines[3], "plugin 1 param \"channels\" list int [1]");
    EXPECT_EQ(lines[4], "plugin 1 param \"channels_specular\" list int [0 2]");
}

TEST_F(LightSelect, GroupsRecordEverySceneNodeBelowThem) {
    // The tree is group > (a, light, inner > (b > c, light below)), while plain > child stands
    // apart. Listing group reaches everything under it, and c is recorded because the walk goes on
    // below the ordinary node b.
    INode* group = groupHead(u"group");
    INode* a = sceneNode(u"a", group);
    INode* light = lightNode(u"light", group);
    INode* inner = groupHead(u"inner", group);
    INode* b = sceneNode(u"b", inner);
    INode* c = sceneNode(u"c", b); // a child of a member, at depth 3
    INode* lightBelow = lightNode(u"light below", inner);
    INode* outside = sceneNode(u"outside");
    INode* plain = sceneNode(u"plain");
    INode* child = sceneNode(u"child", plain);
    INode* lonelyLight = lightNode(u"lonely light");
    // plain is listed directly and is not a group head, so it is recorded without child.
    // lonelyLight is listed too but fails the class check.
    element(u"ls", 0, {group, plain, lonelyLight});
    build({"ls"});
    for (INode* n : {a, b, c, plain}) {
        EXPECT_EQ(entries(n), (Entries{{0, 0}})) << KovaHost::toUtf8(n->GetName());
    }
    // The group heads appear here because they only lead to their members, and the lights because
    // their objects are of another class. outside is in no list.
    for (INode* n : {group, inner, light, lightBelow, outside, child, lonelyLight}) {
        EXPECT_EQ(entries(n), Entries{}) << KovaHost::toUtf8(n->GetName());
    }
}

TEST_F(LightSelect, BuiltOnceUntilCleared) {
    INode* a = sceneNode(u"a");
    INode* b = sceneNode(u"b");
    IRenderElement* first = element(u"ls", 0, {a});
    build({"ls"});
    // Later changes are not read until the record is cleared.
    first->GetParamBlock(0)->Append(KUtils::kLightSelectNodesParam, 1, &b);
    element(u"ls", 1, {a});
    // Runs against the same core but returns at the built flag, so neither the appended b nor the
    // second element shows up.
    LightSelectInfo::build(core->getRenderHost(), 0);
    EXPECT_EQ(entries(a), (Entries{{0, 0}}));
    EXPECT_EQ(entries(b), Entries{});
    // A second render builds again from the current elements.
    LightSelectInfo::clear();
    EXPECT_EQ(entries(a), Entries{});
    LightSelectInfo::build(core->getRenderHost(), 0);
    // The rebuild reads both elements in manager order, so a gets mode 0 from the first and then
    // mode 1 from the second.
    EXPECT_EQ(entries(a), (Entries{{0, 0}, {0, 1}}));
    EXPECT_EQ(entries(b), (Entries{{0, 0}}));
}

TEST_F(LightSelect, NodeListAndModeAtTheGivenTime) {
    INode* a = sceneNode(u"a");
    IRenderElement* e = element(u"ls", 0, {a});
    // Replaces the mode 0 that the helper stored, at the same time 0 that build reads, so the
    // entry must show 3.
    e->GetParamBlock(0)->SetValue(KUtils::kLightSelectModeParam, 0, 3);
    build({"ls"});
    EXPECT_EQ(entries(a), (Entries{{0, 3}}));
}

TEST_F(LightSelect, SetChannelParamsWithoutEntriesFactoryOrPlugin) {
    INode* a = sceneNode(u"a");
    INode* unlisted = sceneNode(u"unlisted");
    element(u"ls", 0, {a});
    build({"ls"});
    EXPECT_EQ(channelParams(unlisted), std::vector<std::string>{});
    // The null node is looked up as key 0, finds no entries, and the call returns before any list
    // is made.
    EXPECT_EQ(channelParams(nullptr), std::vector<std::string>{});
    auto* factory =
        static_cast<KUtils::PluginFactory*>(core->queryInterface(KUtils::kPluginFactoryId));
    // A plug-in without a parameter list: the list is handed to the core and attached nowhere.
    KUtils::PluginBase foreign;
    // This call and the next each make a new list, since the factory and the entries are there,
    // and return when no parameter list is found to attach it to. The call with a null factory
    // returns before making one.
    LightSelectInfo::setChannelParams(factory, a, &foreign);
    LightSelectInfo::setChannelParams(factory, a, nullptr);
    LightSelectInfo::setChannelParams(nullptr, a, &foreign);
    // An attached list would have written a "plugin ... param" line after this one, so a last line
    // that starts with "add" shows that nothing was attached.
    EXPECT_EQ(core->recordLines().back(), "add \"channels\" list int []");
}
