/*
 * Exercises the node helpers against the in-process host: gizmo transforms through nested modifier
 * stacks, validity over a three-level hierarchy, and the conditions for creating a progress
 * window. The fixture's xform() builds the modifiers, and its TearDown resets the shared host
 * after each test.
 */
#include "fluid/mesher/host/node_utils.h"

#include "fluid/util/gui_threads.h"
#include "fluid/util/progress_wnd.h"
#include "platform/host/host_core.h"
#include "platform/host/modifier.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using KovaHost::HostCore;

class NodeUtils : public ::testing::Test {
protected:
    // HostCore is one shared instance, so quiet mode and scene nodes left behind would carry over
    // into the next test.
    void TearDown() override {
        HostCore::instance().setQuietMode(false);
        HostCore::instance().resetScene();
    }
    static XFormModifier* xform(const Matrix3* gizmo, const Matrix3* centre) {
        auto* m = new XFormModifier;
        const Matrix3* tms[2] = {gizmo, centre};
        // Reference 0 holds the gizmo and 1 the centre. A null matrix leaves its reference empty,
        // which exercises the identity case.
        for (int k = 0; k < 2; ++k) {
            if (tms[k]) {
                auto* c = new KovaHost::MatrixControl;
                c->value = *tms[k];
                m->ReplaceReference(k, c);
            }
        }
        return m;
    }
};

TEST_F(NodeUtils, GizmoTransformOfEnabledModifiersThroughNestedStacks) {
    // The move and the scale do not commute, so the order is tested: scaling first gives x = 0 x 2
    // + 1 = 1, while moving first would give (0 + 1) x 2 = 2.
    const Matrix3 moveX = TransMatrix(Point3(1, 0, 0));
    const Matrix3 scale2 = ScaleMatrix(Point3(2, 2, 2));
    const Matrix3 turn = RotAngleAxisMatrix(Point3(0, 0, 1), 1.5707963f); // x to y
    const Matrix3 far = TransMatrix(Point3(0, 0, 100));
    // outer stack: [m0 (gizmo moveX, centre scale2), m1 disabled]; inner: [m2 (gizmo turn)]
    IDerivedObject* inner = CreateDerivedObject(CreateNewTriObject());
    inner->AddModifier(xform(&turn, nullptr));
    IDerivedObject* outer = CreateDerivedObject(inner);
    outer->AddModifier(xform(&moveX, &scale2), 0);
    // Were this disabled modifier counted, its two moves of 100 would be doubled by the scale and
    // z would come out as 405 instead of 5.
    XFormModifier* off = xform(&far, &far);
    off->DisableMod();
    outer->AddModifier(off, 1);
    INode* n = HostCore::instance().CreateObjectNode(outer);
    Matrix3 tm = TransMatrix(Point3(0, 0, 5));
    Matrix3& answer = getXFormGizmoTM(n, 0, tm);
    EXPECT_EQ(&answer, &tm);
    // tm = turn * (scale2 * moveX) * start: (1, 0, 0) turns to (0, 1, 0), doubles, moves by
    // x + 1, then z + 5.
    const Point3 p = Point3(1, 0, 0) * tm;
    EXPECT_NEAR(p.x, 1.0f, 1e-5f);
    EXPECT_NEAR(p.y, 2.0f, 1e-5f);
    EXPECT_NEAR(p.z, 5.0f, 1e-5f);

    Matrix3 plain = TransMatrix(Point3(0, 0, 5));
    getXFormGizmoTM(HostCore::instance().CreateObjectNode(CreateNewTriObject()), 0, plain);
    // Without a derived object no multiplication takes place, so exact equality holds.
    EXPECT_EQ(plain, TransMatrix(Point3(0, 0, 5)));
}

TEST_F(NodeUtils, NodeValidityNarrowsOverTheChildren) {
    HostCore& core = HostCore::instance();
    INode* parent = core.CreateObjectNode(CreateNewTriObject());
    INode* child = core.CreateObjectNode(CreateNewTriObject());
    INode* grandchild = core.CreateObjectNode(nullptr);
    parent->AttachChild(child, 0);
    child->AttachChild(grandchild, 0);
    EXPECT_EQ(getNodeValidity(parent, 10), FOREVER);
    TriObject* keyed = CreateNewTriObject();
    keyed->validity = Interval(0, 20);
    // Placed two levels down, so the parent's interval narrows only if the recursion goes past the
    // direct children.
    grandchild->SetObjectRef(keyed);
    EXPECT_EQ(getNodeValidity(parent, 10), Interval(0, 20));
    // The keys animate the child's transform between 0 and 100, so at time 10 it holds for that
    // instant only; [0, 20] intersected with [10, 10] leaves [10, 10].
    child->setLocalTMKeys({{0, Matrix3()}, {100, TransMatrix(Point3(1, 0, 0))}});
    EXPECT_EQ(getNodeValidity(parent, 10), Interval(10, 10));
    EXPECT_EQ(getNodeValidity(nullptr, 10), FOREVER);
}

TEST_F(NodeUtils, ProgressWindowOnlyOnGuiThreadsAndOutsideQuietMode) {
    TRNUtils::registerMainThread();
    TRNUtils::TorvaneProgressWnd* slot = nullptr;
    TRNUtils::TorvaneProgressWnd* other = nullptr;
    // Only the test's own thread was registered, so this one must get null and leave the slot
    // empty. The join comes before either pointer is read.
    std::thread([&] { other = getProgressWindow(slot); }).join();
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(slot, nullptr);
    HostCore::instance().setQuietMode(true);
    EXPECT_EQ(getProgressWindow(slot), nullptr);
    HostCore::instance().setQuietMode(false);
    TRNUtils::TorvaneProgressWnd* made = getProgressWindow(slot);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(slot, made);
    EXPECT_EQ(getProgressWindow(slot), made);
    HostCore::instance().setQuietMode(true);
    EXPECT_EQ(getProgressWindow(slot), made) << "a window made before is answered";
    // The slot's holder owns the window; getProgressWindow() never deletes it.
    delete slot;
}

} // namespace
