/*
 * Checks node transforms, keys, user properties, visibility and child lists against values worked
 * out by hand or kept in a plain model. The nodes come from the single HostCore, which owns them,
 * and the fixture resets its scene after each test. Most checks build a small parent chain with
 * the fixture's helper and read the result back through the public getters. The last test instead
 * runs a long random sequence of attachments and deletions and compares the whole tree after each
 * step.
 */
#include "platform/host/inode.h"

#include "platform/host/host_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

namespace {

using KovaHost::HostCore;

constexpr float kPi = 3.14159265358979f;

// The tolerance is absolute and suits the small coordinates used here; rotations by a rounded pi
// do not land on exact values.
void expectNear(const Point3& got, const Point3& want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
    EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
    EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}

Matrix3 translate(float x, float y, float z) {
    return TransMatrix(Point3(x, y, z));
}

// The rotation builder takes radians, so 90 becomes about 1.5708.
Matrix3 rotateZ(float degrees) {
    return RotAngleAxisMatrix(Point3(0.0f, 0.0f, 1.0f), degrees * kPi / 180.0f);
}

// The host core outlives a single test, so without the reset the nodes of one test would still be
// in the scene of the next.
class Nodes : public ::testing::Test {
protected:
    void TearDown() override { HostCore::instance().resetScene(); }
    // A new node starts under the root, and a null parent leaves it there. The local transform is
    // set after attaching, and keepTM is 0, so local is exactly what the node has relative to its
    // parent.
    INode* node(INode* parent, const Matrix3& local) {
        INode* n = HostCore::instance().CreateObjectNode(nullptr);
        if (parent) {
            parent->AttachChild(n, 0);
        }
        n->setLocalTM(local);
        return n;
    }
};

TEST_F(Nodes, TransformsComposeThroughTheParentChain) {
    const struct {
        const char* what;
        Matrix3 parent, middle, child;
        Point3 origin; // where the child's origin lands
        Point3 xAxis;  // the image of the child's local x axis
    } cases[] = {
        {"translations",
         translate(1, 2, 3),
         Matrix3(1),
         translate(10, 0, 0),
         {11, 2, 3},
         {1, 0, 0}},
        {"rotated parent",
         rotateZ(90) * translate(1, 2, 3),
         Matrix3(1),
         translate(10, 0, 0),
         {1, 12, 3},
         {0, 1, 0}},
        {"scale in the middle",
         translate(0, 0, 5),
         ScaleMatrix(Point3(2, 3, 4)),
         translate(1, 1, 1),
         {2, 3, 9},
         {2, 0, 0}},
    };
    // In the rotated case (10, 0, 0) turns to (0, 10, 0) and the parent's shift makes it (1, 12,
    // 3). In the scaled case (1, 1, 1) becomes (2, 3, 4), then z gains 5. The x axis is a
    // direction, so it takes the rotation and scale but no shift. Constant transforms must leave
    // valid at FOREVER.
    for (const auto& c : cases) {
        INode* p = node(nullptr, c.parent);
        INode* m = node(p, c.middle);
        INode* k = node(m, c.child);
        Interval valid = FOREVER;
        const Matrix3 world = k->GetNodeTM(0, &valid);
        expectNear(world.GetTrans(), c.origin, c.what);
        expectNear(VectorTransform(world, Point3(1, 0, 0)), c.xAxis, c.what);
        EXPECT_EQ(valid, FOREVER) << c.what;
    }
}

// The offset adds 1 to z before the node transform, giving 4 for the object while the node itself
// stays at 3.
TEST_F(Nodes, ObjectOffsetMovesTheObjectTransformOnly) {
    INode* n = node(nullptr, translate(1, 2, 3));
    n->setObjectOffset(translate(0, 0, 1));
    expectNear(n->GetNodeTM(0).GetTrans(), {1, 2, 3}, "node");
    expectNear(n->GetObjectTM(0).GetTrans(), {1, 2, 4}, "object");
    expectNear(n->GetObjTMAfterWSM(0).GetTrans(), {1, 2, 4}, "after world-space modifiers");
}

// The parent both turns and shifts, so the test fails if the inverse is left out or multiplied on
// the wrong side.
TEST_F(Nodes, SetNodeTMKeepsTheWorldTransformUnderAParent) {
    INode* p = node(nullptr, rotateZ(90) * translate(5, 0, 0));
    INode* k = node(p, Matrix3(1));
    k->SetNodeTM(0, translate(1, 2, 3));
    expectNear(k->GetNodeTM(0).GetTrans(), {1, 2, 3}, "world");
}

TEST_F(Nodes, KeyedTransformsBlendAndHold) {
    const int tpf = GetTicksPerFrame();
    INode* n = node(nullptr, Matrix3(1));
    n->setLocalTMKeys({{0, translate(0, 0, 0)}, {10 * tpf, translate(10, 20, 0)}});
    const struct {
        double frame;
        Point3 at;
        Interval valid;
    } cases[] = {
        {2.5, {2.5f, 5, 0}, Interval(TimeValue(2.5 * tpf), TimeValue(2.5 * tpf))},
        {-5, {0, 0, 0}, Interval(TIME_NegInfinity, 0)},
        {20, {10, 20, 0}, Interval(10 * tpf, TIME_PosInfinity)},
        {0, {0, 0, 0}, Interval(TIME_NegInfinity, 0)},
        {10, {10, 20, 0}, Interval(10 * tpf, TIME_PosInfinity)},
    };
    // Frame 2.5 of 10 is a weight of 0.25, so (10, 20, 0) gives (2.5, 5, 0), valid for that
    // instant. Frames 0 and 10 fall exactly on the end keys and count as held, so their validity
    // runs to infinity. valid starts at FOREVER because held ranges are intersected into it.
    for (const auto& c : cases) {
        Interval valid = FOREVER;
        const Matrix3 tm = n->GetNodeTM(TimeValue(c.frame * tpf), &valid);
        expectNear(tm.GetTrans(), c.at, "blend");
        EXPECT_EQ(valid.Start(), c.valid.Start()) << c.frame;
        EXPECT_EQ(valid.End(), c.valid.End()) << c.frame;
    }
}

TEST_F(Nodes, UserPropertiesAsTheHostParsesThem) {
    INode* n = node(nullptr, Matrix3(1));
    // The buffer has a repeated key, a capital key, extra blanks, a value that is neither a number
    // nor a truth word, and a last line with no line end.
    n->SetUserPropBuffer(u"a = 1\r\nB = true\r\nc =  x y  \r\nd = maybe\r\ne = 0\r\na = 2");
    MSTR s;
    EXPECT_TRUE(n->GetUserPropString(u"A", s));
    EXPECT_EQ(s, u"1");
    EXPECT_TRUE(n->GetUserPropString(u"c", s));
    EXPECT_EQ(s, u"x y");
    // A failed lookup must not disturb the caller's variable; the marker values below check the
    // same for the other getters.
    s = u"untouched";
    EXPECT_FALSE(n->GetUserPropString(u"missing", s));
    EXPECT_EQ(s, u"untouched");
    const struct {
        const char16_t* key;
        BOOL answer;
        BOOL value; // 7 when untouched
    } bools[] = {{u"b", TRUE, TRUE}, {u"d", FALSE, 7},    {u"e", TRUE, FALSE},
                 {u"a", TRUE, TRUE}, {u"none", FALSE, 7}, {u"c", FALSE, 7}};
    // Key a reads 1 and so is TRUE; the 2 on the last line would give the same answer, so it is
    // the string and int checks that prove the first line wins.
    for (const auto& c : bools) {
        BOOL v = 7;
        EXPECT_EQ(n->GetUserPropBool(c.key, v), c.answer) << KovaHost::utf16ToUtf8(c.key);
        EXPECT_EQ(v, c.value) << KovaHost::utf16ToUtf8(c.key);
    }
    int i = -1;
    EXPECT_TRUE(n->GetUserPropInt(u"a", i));
    EXPECT_EQ(i, 1);
    i = -1;
    EXPECT_FALSE(n->GetUserPropInt(u"c", i));
    EXPECT_EQ(i, -1);
    float f = -1;
    EXPECT_TRUE(n->GetUserPropFloat(u"e", f));
    EXPECT_EQ(f, 0.0f);
    EXPECT_FALSE(n->GetUserPropFloat(u"d", f));
    // Still the 0 read from e, as the failed parse of "maybe" writes nothing.
    EXPECT_EQ(f, 0.0f);
}

TEST_F(Nodes, VisibilityMultipliesDownInheritingParents) {
    INode* p = node(nullptr, Matrix3(1));
    INode* k = node(p, Matrix3(1));
    p->setVisibility(0.5f);
    k->setVisibility(0.5f);
    // 0.5 * 0.5 = 0.25; once the child stops inheriting, only its own 0.5 is left.
    EXPECT_FLOAT_EQ(k->GetVisibility(0), 0.25f);
    k->SetInheritVisibility(FALSE);
    EXPECT_FLOAT_EQ(k->GetVisibility(0), 0.5f);
    EXPECT_FLOAT_EQ(k->GetLocalVisibility(0), 0.5f);
}

TEST_F(Nodes, GroupsAndAttachment) {
    INode* head = node(nullptr, Matrix3(1));
    head->setGroupHead(true);
    INode* member = node(head, Matrix3(1));
    EXPECT_TRUE(head->IsGroupHead());
    EXPECT_FALSE(head->IsGroupMember());
    EXPECT_TRUE(member->IsGroupMember());
    member->AttachChild(head, 0); // a loop: refused
    // Had the attachment gone through, the parent would now be member instead of the root.
    EXPECT_EQ(head->GetParentNode(), HostCore::instance().GetRootNode());
    EXPECT_TRUE(HostCore::instance().GetRootNode()->IsRootNode());
    EXPECT_EQ(head->NumberOfChildren(), 1);
    EXPECT_EQ(head->GetChildNode(0), member);
    // Deleting the head moves its child to the root.
    HostCore::instance().DeleteNode(head);
    EXPECT_EQ(member->GetParentNode(), HostCore::instance().GetRootNode());
}

TEST_F(Nodes, ChildListsKeepTheirOrderThroughAttachAndDelete) {
    // Random attachments (a parent always made before its child, so no loop is asked for) and
    // deletions against a plain model: an attached child goes to the end of its new parent's
    // list, a deleted node's children to the end of its parent's, in their order.
    HostCore& core = HostCore::instance();
    INode* root = core.GetRootNode();
    std::vector<INode*> made;
    std::map<INode*, std::vector<INode*>> model;
    std::map<INode*, INode*> parentOf;
    for (int i = 0; i < 60; ++i) {
        INode* n = core.CreateObjectNode(nullptr);
        made.push_back(n);
        model[root].push_back(n);
        parentOf[n] = root;
    }
    // Changes the model only. It finds the list through parentOf, so it must run before that entry
    // is changed or erased.
    auto detach = [&](INode* n) {
        std::vector<INode*>& list = model[parentOf[n]];
        list.erase(std::find(list.begin(), list.end(), n));
    };
    // A failed ASSERT leaves this lambda but not the test, so the loop goes on; the step number in
    // the message shows where the lists first differed.
    auto expectModel = [&](int step) {
        for (auto& [parent, children] : model) {
            ASSERT_EQ(parent->NumberOfChildren(), int(children.size())) << "step " << step;
            for (size_t c = 0; c < children.size(); ++c) {
                ASSERT_EQ(parent->GetChildNode(int(c)), children[c]) << "step " << step;
                ASSERT_EQ(children[c]->GetParentNode(), parent) << "step " << step;
            }
        }
    };
    // A fixed seed makes each run repeat the same sequence, so a failing step can be reached
    // again.
    std::mt19937 random(5);
    for (int step = 0; step < 400 && made.size() > 1; ++step) {
        // Index 0 is never picked, so made[0] is neither moved nor deleted. A new parent is taken
        // from the indices below c, which keeps parents ahead of their children in made; erasing
        // an entry keeps that order, and orphans go to a parent that is earlier still.
        const size_t c = 1 + random() % (made.size() - 1);
        if (random() % 4 != 0) {
            INode* parent = random() % 5 == 0 ? root : made[random() % c];
            detach(made[c]);
            parent->AttachChild(made[c], 0);
            model[parent].push_back(made[c]);
            parentOf[made[c]] = parent;
        } else {
            INode* gone = made[c];
            INode* parent = parentOf[gone];
            // The children are appended while the deleted node is still in its parent's list;
            // taking it out afterwards gives the same order as doing so first.
            for (INode* child : model[gone]) {
                model[parent].push_back(child);
                parentOf[child] = parent;
            }
            model.erase(gone);
            detach(gone);
            parentOf.erase(gone);
            made.erase(made.begin() + std::ptrdiff_t(c));
            core.DeleteNode(gone);
        }
        expectModel(step);
    }
    core.DeleteNode(root); // not a node of the scene's list: nothing happens
    // Step -1 marks the check made after the loop.
    expectModel(-1);
    core.resetScene();
    // The root is asked for again instead of using the pointer taken before the reset.
    EXPECT_EQ(core.GetRootNode()->NumberOfChildren(), 0);
}

} // namespace
