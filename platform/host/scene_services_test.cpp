/*
 * Exercises the scene services through the shared HostCore singleton: instances, units, selection,
 * colours, tone operator, time callbacks, node notifications and application data. Since the core
 * outlives each test, the fixture resets the scene afterwards. Callbacks and notification
 * listeners write to logs, which the tests compare for content and order. Tests that register a
 * callback or listener also take it off again before they end.
 */
#include "platform/host/scene_services.h"

#include "platform/host/builtin_classes.h"
#include "platform/host/host_core.h"
#include "platform/host/notify.h"
#include "platform/host/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

class SceneServices : public ::testing::Test {
protected:
    void TearDown() override { HostCore::instance().resetScene(); }
    // Without an object given, each node gets a new DummyObject, so two such nodes are never
    // instances of each other.
    static INode* node(const char16_t* name, Object* obj = nullptr) {
        INode* n = HostCore::instance().CreateObjectNode(obj ? obj : new KovaHost::DummyObject);
        n->SetName(name);
        return n;
    }
};

TEST_F(SceneServices, InstancesOfOneObjectInCreationOrder) {
    auto* shared = new KovaHost::DummyObject;
    INode* a = node(u"a", shared);
    // Created between the sharing nodes, so the result must skip it and still keep creation order.
    INode* other = node(u"other");
    INode* b = node(u"b", shared);
    INode* c = node(u"c", shared);
    auto* mgr = static_cast<IInstanceMgr*>(GetCOREInterface(INSTANCE_MGR_INTERFACE));
    ASSERT_NE(mgr, nullptr);
    INodeTab nodes;
    EXPECT_EQ(mgr->GetInstances(*b, nodes), 3u);
    ASSERT_EQ(nodes.Count(), 3);
    EXPECT_EQ(nodes[0], a);
    EXPECT_EQ(nodes[1], b);
    EXPECT_EQ(nodes[2], c);
    // Reuses the filled list: a count of 1 shows that the three earlier entries were cleared and
    // not added to.
    EXPECT_EQ(mgr->GetInstances(*other, nodes), 1u);
    EXPECT_EQ(nodes[0], other);
    EXPECT_EQ(GetCOREInterface(Interface_ID(1, 2)), nullptr);
}

TEST_F(SceneServices, DisplayUnits) {
    struct Case {
        DisplayUnits units;
        float value;
        const char* text;
    };
    // The values are inches: 10 becomes 25.4cm and 100 becomes 2.54m. Zero still shows its decimal
    // in generic and metric units, and -30 checks that the sign stands once, before the feet.
    const Case cases[] = {
        {DisplayUnits::Generic, 0.0f, "0.0"},        {DisplayUnits::Generic, 12.5f, "12.5"},
        {DisplayUnits::Generic, 3.0f, "3.0"},        {DisplayUnits::FeetInches, 18.0f, "1'6\""},
        {DisplayUnits::FeetInches, 0.0f, "0'0\""},   {DisplayUnits::FeetInches, -30.0f, "-2'6\""},
        {DisplayUnits::Centimetres, 0.0f, "0.0cm"},  {DisplayUnits::Centimetres, 10.0f, "25.4cm"},
        {DisplayUnits::Millimetres, 1.0f, "25.4mm"}, {DisplayUnits::Metres, 100.0f, "2.54m"},
    };
    for (const Case& c : cases) {
        KovaHost::setDisplayUnits(c.units);
        EXPECT_EQ(KovaHost::toUtf8(HostCore::instance().FormatUniverseValue(c.value)), c.text);
    }
    // The last case leaves metres set, so finding Generic afterwards proves that the scene reset
    // reaches the units.
    HostCore::instance().resetScene();
    EXPECT_EQ(KovaHost::displayUnits(), DisplayUnits::Generic);
}

TEST_F(SceneServices, SelectionFileAndSmallAnswers) {
    HostCore& core = HostCore::instance();
    INode* a = node(u"a");
    INode* b = node(u"b");
    INode* c = node(u"c");
    // Selected in the opposite order to creation, to show that GetSelNode indexes by creation
    // order and not by the order of selection.
    c->setSelected(true);
    a->setSelected(true);
    ASSERT_EQ(core.GetSelNodeCount(), 2);
    EXPECT_EQ(core.GetSelNode(0), a);
    EXPECT_EQ(core.GetSelNode(1), c);
    // An index equal to the count answers null.
    EXPECT_EQ(core.GetSelNode(2), nullptr);
    core.selectOnly(b);
    EXPECT_EQ(core.GetSelNodeCount(), 1);
    EXPECT_EQ(core.GetSelNode(0), b);
    core.setCurrentFile(u"/scenes/shot.json");
    EXPECT_EQ(core.GetCurFilePath(), MSTR(u"/scenes/shot.json"));
    EXPECT_EQ(core.GetCurFileName(), MSTR(u"shot.json"));
    core.setScenesFolder(u"/scenes");
    EXPECT_EQ(std::u16string(core.GetDir(APP_SCENE_DIR)), u"/scenes");
    EXPECT_FALSE(core.IsNetServer());
    // The low byte is red, as the colour is packed 0x00BBGGRR.
    EXPECT_EQ(GetColorManager()->GetColor(kText) & 0xFF, 219u);
    auto* tone = static_cast<IToneOperatorExtension*>(GetCOREInterface(TONE_OPERATOR_INTERFACE));
    ASSERT_NE(tone, nullptr);
    // The extension itself is always found by id; only the operator behind it depends on a
    // physical unit being set.
    EXPECT_EQ(tone->GetToneOperator(), nullptr);
    KovaHost::setToneOperatorPhysicalUnit(1500.0f);
    ASSERT_NE(tone->GetToneOperator(), nullptr);
    // Starts as NEVER so that FOREVER below can only come from the call.
    Interval valid = NEVER;
    EXPECT_EQ(tone->GetToneOperator()->GetPhysicalUnit(0, valid), 1500.0f);
    EXPECT_EQ(valid, FOREVER);
}

// Holds a reference to the test's log, so the log must outlive it; several recorders sharing one
// log reveal the order in which they are called.
class Recorder : public TimeChangeCallback {
public:
    Recorder(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
    void TimeChanged(TimeValue t) override { log_.push_back(name_ + " " + std::to_string(t)); }

private:
    std::vector<std::string>& log_;
    std::string name_;
};

TEST_F(SceneServices, TimeChangeCallbacksInRegistrationOrderThenARedraw) {
    HostCore& core = HostCore::instance();
    std::vector<std::string> log;
    Recorder first(log, "first"), second(log, "second");
    // "second" is registered first, so an order by name or by declaration would fail the
    // comparison below.
    core.RegisterTimeChangeCallback(&second);
    core.RegisterTimeChangeCallback(&first);
    core.SetTime(160);
    EXPECT_EQ(log, (std::vector<std::string>{"second 160", "first 160"}));
    EXPECT_EQ(core.redraws(), std::vector<TimeValue>{160});
    core.UnRegisterTimeChangeCallback(&second);
    // FALSE leaves out the redraw but still calls the callbacks: the log grows to three entries
    // while the redraw count stays at one.
    core.SetTime(320, FALSE);
    EXPECT_EQ(log.back(), "first 320");
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(core.redraws().size(), 1u);
    // The recorder is a local, so it must be taken off before the core is left with a pointer to a
    // dead object.
    core.UnRegisterTimeChangeCallback(&first);
}

// What one notification looked like when it arrived. Scene membership is stored at that moment
// because after a deletion it could no longer be checked.
struct Heard {
    int code;
    INode* node;
    bool nodeInScene;
};
// File-level because the listener is a plain function registered with a null context; the test
// clears it before registering.
std::vector<Heard> heard;
void listen(void*, NotifyInfo* info) {
    // The cast holds because the codes registered here carry the node as their call parameter; a
    // null one is recorded as not in the scene.
    auto* n = static_cast<INode*>(info->callParam);
    const auto& nodes = HostCore::instance().nodes();
    heard.push_back(
        {info->intcode, n, n && std::find(nodes.begin(), nodes.end(), n) != nodes.end()});
}

TEST_F(SceneServices, NodeNotifications) {
    heard.clear();
    for (int code : {NOTIFY_SCENE_ADDED_NODE, NOTIFY_NODE_CREATED, NOTIFY_SCENE_PRE_DELETED_NODE,
                     NOTIFY_NODE_HIDE}) {
        RegisterNotification(listen, nullptr, code);
    }
    INode* n = node(u"n");
    // Creating one node sends two messages, scene-added (58) first and then created (67).
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].code, 58);
    EXPECT_EQ(heard[1].code, 67);
    EXPECT_EQ(heard[1].node, n);
    n->Hide(TRUE);
    n->Hide(TRUE); // already hidden: no second message
    EXPECT_TRUE(n->IsNodeHidden());
    // Changing renderability sends none of the four codes listened for, so the count stays at
    // three.
    n->SetRenderable(FALSE);
    EXPECT_FALSE(n->Renderable());
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2].code, 61);
    HostCore::instance().DeleteNode(n);
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(heard[3].code, 68);
    EXPECT_EQ(heard[3].node, n);
    EXPECT_TRUE(heard[3].nodeInScene); // still whole inside the callback
    // Uses the same function, context and code as the registration, so later tests do not feed
    // this log.
    for (int code : {NOTIFY_SCENE_ADDED_NODE, NOTIFY_NODE_CREATED, NOTIFY_SCENE_PRE_DELETED_NODE,
                     NOTIFY_NODE_HIDE}) {
        UnRegisterNotification(listen, nullptr, code);
    }
}

TEST_F(SceneServices, ApplicationDataChunks) {
    // Taken before the inner scope, whose end destroys the object; an equal count afterwards shows
    // that its remaining chunk was freed too.
    const long start = KovaHost::testing::hostHeapLiveBlocks();
    {
        KovaHost::DummyObject obj;
        const Class_ID cid(0x4B56FB50, 1);
        const char bytes[] = {1, 2, 3};
        obj.AddAppDataChunk(cid, 0x10, 7, 3, bytes);
        AppDataChunk* c = obj.GetAppDataChunk(cid, 0x10, 7);
        ASSERT_NE(c, nullptr);
        // The chunk holds its own copy, not the caller's array.
        EXPECT_NE(c->data, static_cast<const void*>(bytes));
        EXPECT_EQ(c->length, 3u);
        EXPECT_EQ(static_cast<const char*>(c->data)[2], 3);
        // The last id is part of the key: same class and superclass ids, but 8 finds nothing
        // stored under 7.
        EXPECT_EQ(obj.GetAppDataChunk(cid, 0x10, 8), nullptr);
        const char other[] = {9};
        obj.AddAppDataChunk(cid, 0x10, 7, 1, other); // replaces
        EXPECT_EQ(obj.NumAppDataChunks(), 1);
        EXPECT_EQ(obj.GetAppDataChunk(cid, 0x10, 7)->length, 1u);
        obj.AddAppDataChunk(cid, 0x10, 8, 1, other);
        EXPECT_TRUE(obj.RemoveAppDataChunk(cid, 0x10, 7));
        // Removing the same key twice answers false the second time, and the chunk under 8
        // remains.
        EXPECT_FALSE(obj.RemoveAppDataChunk(cid, 0x10, 7));
        EXPECT_EQ(obj.NumAppDataChunks(), 1);
    }
    EXPECT_EQ(KovaHost::testing::hostHeapLiveBlocks(), start);
}

} // namespace
