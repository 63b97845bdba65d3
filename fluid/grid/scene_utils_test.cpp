/*
 * Checks the scene helpers on a small scene made afresh for each fixture test and on matrices,
 * windows and menus made in place. The Scene fixture resets the shared HostCore, creates named
 * nodes and attaches one XRef scene inside another, so that filters, XRef paths, instances, motion
 * blur and the mesh measurer meet a known layout. TestLight and Probe give the filters something
 * to find, and RecordingMeasurer keeps the mesh it receives so a test can compare vertices and
 * face order. The list box and transform tests use no fixture and leave the scene alone.
 */
#include "fluid/grid/scene_utils.h"

#include "platform/host/host_core.h"
#include "platform/host/inode.h"
#include "platform/host/render_objects.h"
#include "platform/host/square_testing.h"
#include "platform/host/xref.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KovaHost::HostCore;

// Found through its super class, and also an object without a mesh for the measurer test.
struct TestLight : LightObject {
    int EvalLightState(TimeValue, Interval&, LightState*) override { return TRUE; }
};

// Answers one interface number.
struct Probe : GeomObject {
    // The class id differs from the one the class filter test looks for, so this object is found
    // through its interface number alone.
    Class_ID ClassID() override { return Class_ID(0x51a7, 0x9e05); }
    void* GetInterface(ULONG id) override { return id == 0x1234 ? this : nullptr; }
};

// Hands the node back so that creating and naming it fit in one expression.
INode* named(INode* n, const char16_t* name) {
    n->SetName(name);
    return n;
}

// Keeps the table's order, so comparing the result checks the order of the walk as well as its
// content.
std::vector<std::string> names(const INodeTab& t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.Count(); ++i) {
        out.push_back(KovaHost::toUtf8(t[i]->GetName()));
    }
    return out;
}

// The main scene: a light, a square, a probe and a node "c" holding the XRef "outer.max" of a
// light and of a node holding the XRef "inner.max" of one more light.
class Scene : public ::testing::Test {
protected:
    void SetUp() override {
        HostCore& core = HostCore::instance();
        // HostCore is one instance for all tests; nodes left by an earlier test would show up in
        // the name lists and counts.
        core.resetScene();
        light = named(core.CreateObjectNode(new TestLight), u"light");
        square = named(core.CreateObjectNode(new KovaHost::testing::ConvertibleSquare), u"square");
        probe = named(core.CreateObjectNode(new Probe), u"probe");
        owner = named(core.CreateObjectNode(nullptr), u"c");
        outerLight = named(core.CreateObjectNode(new TestLight), u"outer light");
        innerOwner = named(core.CreateObjectNode(nullptr), u"e");
        innerLight = named(core.CreateObjectNode(new TestLight), u"inner light");
        std::string error;
        // The inner scene is attached first, so innerOwner already carries it when it becomes part
        // of outer.max itself.
        innerRoot = KovaHost::attachXRefScene(*innerOwner, u"inner.max", {innerLight}, error);
        ASSERT_NE(innerRoot, nullptr) << error;
        outerRoot =
            KovaHost::attachXRefScene(*owner, u"outer.max", {outerLight, innerOwner}, error);
        ASSERT_NE(outerRoot, nullptr) << error;
    }
    void TearDown() override { HostCore::instance().resetScene(); }

    INode *light, *square, *probe, *owner, *outerLight, *innerOwner, *innerLight;
    INode *innerRoot = nullptr, *outerRoot = nullptr;
};

TEST_F(Scene, CollectSceneNodesByEachFilterKind) {
    INodeTab t;
    collectSceneNodes(t, nullptr);
    // Fatal on an empty table, because t[0] and begin() + 1 below need at least one entry.
    ASSERT_GT(t.Count(), 0);
    EXPECT_EQ(t[0], GetCOREInterface()->GetRootNode()) << "the root included";
    const std::vector<std::string> all = names(t);
    const std::vector<std::string> tail(all.begin() + 1, all.end());
    // The order shows the depth-first walk: after "c" comes the root of its XRef scene, then that
    // scene's light and "e", and only then the scene attached to "e".
    EXPECT_EQ(tail,
              (std::vector<std::string>{"light", "square", "probe", "c", "XRef Scene Root",
                                        "outer light", "e", "XRef Scene Root", "inner light"}));

    const NodeFilter lights{kFilterBySuperClass, LIGHT_CLASS_ID};
    // The same table is passed again without clearing; finding just three names proves that the
    // old entries were dropped first.
    collectSceneNodes(t, &lights);
    EXPECT_EQ(names(t), (std::vector<std::string>{"light", "outer light", "inner light"}));

    const NodeFilter byInterface{kFilterByInterface, 0x1234};
    collectSceneNodes(t, &byInterface);
    EXPECT_EQ(names(t), (std::vector<std::string>{"probe"}));

    // The first word is neither of the two marker constants, so the pair is compared as a class
    // id, which the square alone has.
    const NodeFilter byClass{0x4B56DD03, 3};
    collectSceneNodes(t, &byClass);
    EXPECT_EQ(names(t), (std::vector<std::string>{"square"}));
}

TEST_F(Scene, XRefFilesAndDeepNesting) {
    EXPECT_TRUE(getXRefSourceFile(light).isNull());
    EXPECT_TRUE(getXRefSourceFile(nullptr).isNull());
    // innerLight lies inside both files, and the innermost one must win. The checks search for the
    // file name because the result is a full path.
    const std::string inner = KovaHost::toUtf8(getXRefSourceFile(innerLight));
    const std::string outer = KovaHost::toUtf8(getXRefSourceFile(outerLight));
    EXPECT_NE(inner.find("inner.max"), std::string::npos) << inner;
    EXPECT_NE(outer.find("outer.max"), std::string::npos) << outer;

    // XRef scenes nested 64 deep: built from the innermost out, walked without recursion.
    HostCore& core = HostCore::instance();
    // Holds 65 nodes: 0 to 63 have no object and each will own an XRef scene, while node 64 is the
    // light at the bottom.
    std::vector<INode*> chain;
    for (int i = 0; i <= 64; ++i) {
        chain.push_back(core.CreateObjectNode(i == 64 ? new TestLight : nullptr));
    }
    std::string error;
    // Going down from 63, chain[i + 1] already holds everything below it when it is attached to
    // chain[i].
    for (int i = 63; i >= 0; --i) {
        ASSERT_NE(KovaHost::attachXRefScene(*chain[size_t(i)], u"deep.max", {chain[size_t(i) + 1]},
                                            error),
                  nullptr)
            << error;
    }
    const NodeFilter lights{kFilterBySuperClass, LIGHT_CLASS_ID};
    INodeTab t;
    collectSceneNodes(t, &lights);
    // The fixture's three lights plus the one at the bottom of the chain, which comes last because
    // chain[0] was created after the fixture's nodes.
    EXPECT_EQ(t.Count(), 4);
    EXPECT_EQ(t[3], chain.back());
    EXPECT_NE(KovaHost::toUtf8(getXRefSourceFile(chain.back())).find("deep.max"),
              std::string::npos);
}

TEST_F(Scene, InstancesAndTheAtmosphere) {
    auto* shared = new KovaHost::testing::ConvertibleSquare;
    HostCore& core = HostCore::instance();
    INode* a = core.CreateObjectNode(shared);
    core.CreateObjectNode(shared);
    core.CreateObjectNode(shared);
    INodeTab nodes;
    getInstanceNodes(shared, nodes);
    EXPECT_EQ(nodes.Count(), 3);
    // Two different searches, one through the dependents and one through the instances, must agree
    // on the node created first.
    EXPECT_EQ(findFirstNodeOf(shared), a);
    EXPECT_EQ(findFirstInstanceNode(shared), a);

    auto* alone = new Probe; // on no node
    // The table still holds three nodes from the call above, so a count of 0 also shows that it
    // gets emptied.
    getInstanceNodes(alone, nodes);
    EXPECT_EQ(nodes.Count(), 0);
    EXPECT_EQ(findFirstInstanceNode(alone), nullptr);
    // No node holds this object, so the test has to delete it itself.
    alone->DeleteMe();

    EXPECT_EQ(findVolumeGridAtmosphere(), nullptr);
}

TEST_F(Scene, MotionBlurIntervalFromTheRecordOrTheRenderer) {
    // The starting values differ from the expected results, so an output left unwritten would fail
    // the checks.
    TimeValue open = -1, close = -1;
    bool velocity = true;
    const MotionBlurRecord record{true, 100, 260};
    EXPECT_TRUE(getMotionBlurInterval(160, square, &record, open, close, velocity));
    EXPECT_EQ(open, 100);
    EXPECT_EQ(close, 260);
    EXPECT_FALSE(velocity);
    // No render integration and no motion-blur renderer: off, the interval at t.
    velocity = true;
    // The outputs are written even when the answer is false: the interval shrinks to the single
    // time 160 and velocity is cleared.
    EXPECT_FALSE(getMotionBlurInterval(160, square, nullptr, open, close, velocity));
    EXPECT_EQ(open, 160);
    EXPECT_EQ(close, 160);
    EXPECT_FALSE(velocity);
}

TEST(ListBoxes, WidthOfTheLongestItemAndPlainMenus) {
    using namespace KovaOS;
    const HINSTANCE module = reinterpret_cast<HINSTANCE>(0x5207);
    HWND box = createWindowEx(0, u"LISTBOX", u"", LBS_HASSTRINGS | LBS_USETABSTOPS, 0, 0, 100, 100,
                              nullptr, nullptr, module, nullptr);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(getListBoxTextWidth(box, false, 0, nullptr), 0) << "no items";
    sendMessage(box, LB_ADDSTRING, 0, LPARAM(u""));
    // The scroll bar and blanks are not added on their own; otherwise this would be 17 + 12 = 29.
    EXPECT_EQ(getListBoxTextWidth(box, false, 0, nullptr), 0) << "an empty longest item";
    sendMessage(box, LB_ADDSTRING, 0, LPARAM(u"a"));
    sendMessage(box, LB_ADDSTRING, 0, LPARAM(u"abc"));
    // Cells of 6 pixels: "abc" 18 + the scroll bar 17 + two blanks 12.
    EXPECT_EQ(getListBoxTextWidth(box, false, 0, nullptr), 47);
    sendMessage(box, LB_ADDSTRING, 0, LPARAM(u"a\tb"));
    const int stop = 40;
    // With the tab stop at 40, "b" starts at pixel 40 and ends at 46; the scroll bar and blanks
    // make it 75. The untabbed "abc" reaches only 18.
    EXPECT_EQ(getListBoxTextWidth(box, true, 1, &stop), 40 + 6 + 17 + 12);

    HMENU menu = createPlainPopupMenu();
    ASSERT_NE(menu, nullptr);
    MENUINFO info;
    // The mask selects which fields getMenuInfo fills in; without MIM_STYLE dwStyle would not be
    // fetched.
    info.fMask = MIM_STYLE;
    ASSERT_TRUE(getMenuInfo(menu, &info));
    EXPECT_EQ(info.dwStyle & MNS_NOCHECK, MNS_NOCHECK);
    destroyMenu(menu);
    // There is no fixture here to clean up, so the test clears the window state, the list box
    // included.
    resetWindows();
}

// Records the mesh it is given.
struct RecordingMeasurer : MeshDistanceMeasurer {
    // Counts the builds, which is how the test tells a reused mesh from a new one. Faces start at
    // -1, so a face that is never set stands out from valid indices.
    bool begin(int32_t v, int32_t f, float) override {
        ++builds;
        vertices.assign(size_t(v) * 3, 0.0f);
        faces.assign(size_t(f) * 3, -1);
        return true;
    }
    bool setVertex(int32_t i, const float p[3], float) override {
        for (int k = 0; k < 3; ++k) {
            vertices[size_t(i) * 3 + k] = p[k];
        }
        return true;
    }
    bool setFace(int32_t i, int32_t a, int32_t b, int32_t c) override {
        faces[size_t(i) * 3] = a, faces[size_t(i) * 3 + 1] = b, faces[size_t(i) * 3 + 2] = c;
        return true;
    }
    bool build(void*) override { return true; }
    // The queries answer false throughout, since the test looks only at what is put into the
    // measurer.
    bool nearestSurface(MeshDistanceResult*, const float*, float, int32_t) const override {
        return false;
    }
    bool inside(const float*) const override { return false; }
    bool nearBounds(const float*, float, float) const override { return false; }
    int builds = 0;
    std::vector<float> vertices;
    std::vector<int> faces;
};

TEST_F(Scene, MeasurerReusedWithinTheToleranceRebuiltBeyondAndMirroredFacesSwapped) {
    using KovaHost::testing::ConvertibleSquare;
    RecordingMeasurer measurer;
    // The slot is already filled, so the builder works on this local object instead of making a
    // measurer through the binding.
    MeshDistanceMeasurer* slot = &measurer;
    DistanceMeasurerCache cache;
    Matrix3 tm;
    tm.SetTrans(Point3(5, 0, 0));
    // The counter is static and keeps growing, so the test compares it with its value before the
    // build.
    const int freedBefore = ConvertibleSquare::freed;
    ASSERT_TRUE(buildMeshDistanceMeasurer(cache, slot, square, tm, 0));
    EXPECT_EQ(measurer.builds, 1);
    EXPECT_EQ(ConvertibleSquare::freed, freedBefore + 1) << "the conversion is freed";
    // The square's first corner has x = -1 and the target transform moves it by 5.
    EXPECT_FLOAT_EQ(measurer.vertices[0], -1.0f + 5.0f);
    EXPECT_EQ(measurer.faces, (std::vector<int>{0, 1, 2, 0, 2, 3}));

    Matrix3 near = tm;
    near.SetTrans(Point3(5.0001f, 0, 0));
    // The offset differs by 0.0001, below 0.001. The time also moves from 0 to 10, so reuse
    // requires the kept validity to cover 10.
    EXPECT_TRUE(buildMeshDistanceMeasurer(cache, slot, square, near, 10));
    EXPECT_EQ(measurer.builds, 1) << "within 0.001: reused";
    Matrix3 far = tm;
    far.SetTrans(Point3(5.01f, 0, 0));
    EXPECT_TRUE(buildMeshDistanceMeasurer(cache, slot, square, far, 10));
    EXPECT_EQ(measurer.builds, 2);

    Matrix3 mirrored;
    mirrored.Scale(Point3(-1, 1, 1));
    EXPECT_TRUE(buildMeshDistanceMeasurer(cache, slot, square, mirrored, 10));
    // Scaling x by -1 reverses the winding, so the last two indices of each face are swapped to
    // turn it back: 0 1 2 becomes 0 2 1, and 0 2 3 becomes 0 3 2.
    EXPECT_EQ(measurer.faces, (std::vector<int>{0, 2, 1, 0, 3, 2}));
    EXPECT_FLOAT_EQ(measurer.vertices[0], 1.0f);

    // No mesh: a node without an object, or a light.
    EXPECT_FALSE(buildMeshDistanceMeasurer(cache, slot, owner, tm, 0));
    EXPECT_FALSE(buildMeshDistanceMeasurer(cache, slot, light, tm, 0));
    EXPECT_FALSE(buildMeshDistanceMeasurer(cache, slot, nullptr, tm, 0));
}

TEST(Transforms, NearlyEqual) {
    Matrix3 a(Point3(1, 0.2f, 0), Point3(0, 2, 0), Point3(0.5f, 0, 3), Point3(4, 5, 6));
    for (float e : {1e-6f, 0.001f, 1.0f}) {
        // Equal matrices give a sum of 0, which is below e^2 even for the smallest e.
        EXPECT_TRUE(transformsNearlyEqual(a, a, e)) << e;
    }
    Matrix3 b = a;
    b.SetTrans(Point3(4.01f, 5, 6));
    // The origins are 0.01 apart, 0.0001 squared: above 0.001^2 = 0.000001, below 0.02^2 = 0.0004.
    EXPECT_FALSE(transformsNearlyEqual(a, b, 0.001f));
    EXPECT_TRUE(transformsNearlyEqual(a, b, 0.02f));
    // Axis differences are relative to the axes' lengths.
    Matrix3 big(Point3(1000, 0, 0), Point3(0, 1000, 0), Point3(0, 0, 1000), Point3(0, 0, 0));
    Matrix3 bigger = big;
    bigger.SetRow(0, Point3(1000.5f, 0, 0));
    // The axis term is 0.25 / (1000^2 + 1000.5^2), about 1.2e-7, and so below 1e-6, although the
    // axis itself moved by 0.5.
    EXPECT_TRUE(transformsNearlyEqual(big, bigger, 0.001f));
    // Zero axes on both sides are left out; a zero against a unit axis is not.
    Matrix3 flat(Point3(1, 0, 0), Point3(0, 1, 0), Point3(0, 0, 0), Point3(0, 0, 0));
    // If the zero axes were not left out, their term would be 0 / 0, a NaN that makes the
    // comparison false.
    EXPECT_TRUE(transformsNearlyEqual(flat, flat, 1e-6f));
    Matrix3 unit;
    // The z term is 1 / (0 + 1) = 1, above 0.5^2 = 0.25.
    EXPECT_FALSE(transformsNearlyEqual(flat, unit, 0.5f));
}

} // namespace
