/*
 * Exercises the composite diagram control through a model back end that keeps each window's
 * rectangle, text, style and enabled state, so results can be read without a real window. The
 * fixture creates a control of 400 x 225 pixels with a phase log as listener, and the tests drive
 * it by the calls a host would make: commands, setters and window destruction. Two fakes stand in
 * for the host's expanded window and its allocator; they count allocations and releases, which
 * lets the tests pin who deletes what and in which order. Expected numbers depend on the
 * process-wide UI scale, which is restored after a test that changes it.
 */
#include "fluid/ui/curve_control.h"
#include "fluid/ui/curve_control_testing.h"
#include "fluid/util/ui_scale.h"
#include "platform/kova/valloc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace TRNGUI {
namespace {

using testing::DiagramFixture;
using testing::PhaseLog;
using testing::sampleCurve;

// Sets the process-wide UI scale for one test.
struct ScaleScope {
    // The member initializer runs before the constructor body, so this reads the old factor before
    // it is overwritten. The destructor puts it back even when an ASSERT leaves the test early.
    float saved = TRNUtils::getUiScale().scaleFactor;
    explicit ScaleScope(float s) { TRNUtils::getUiScale().scaleFactor = s; }
    ~ScaleScope() { TRNUtils::getUiScale().scaleFactor = saved; }
};

// An allocator whose windows are a composite each, as the host's expanded window holds one;
// closing the window is destroying the composite's back-end window.
struct FakeExpanded final : IxtRamps::RampUiExpandInterface {
    ModelHandler* handler = nullptr;
    TorvaneCurveControl* copy = nullptr;
    bool failCreate = false;
    int rect[4] = {30, 40, 2048, 1024};
    std::string title;
    int asked[4] = {};
    // Owns the copy. After a failed creation the pointer is still null, which delete accepts.
    ~FakeExpanded() override { delete copy; }
    bool create(GUIHandler* h, const char* t, int x, int y, int w, int hh, bool curve, bool strip,
                TorvaneCurveControl* small) override {
        title = t;
        // Recorded before the failure check, so the requested place can be inspected whether or
        // not the window is made.
        asked[0] = x, asked[1] = y, asked[2] = w, asked[3] = hh;
        if (failCreate) {
            return false;
        }
        copy = new TorvaneCurveControl;
        // The copy gets no allocator, so it has no Expand button and cannot be expanded again;
        // passing the small control is what links the two.
        return copy->create(h, small->getSettings(), t, nullptr, 0, 0, 1024, 512, curve, strip,
                            nullptr, small);
    }
    void destroy() override { copy->DestroyWnd(); } // touches nothing afterwards
    TorvaneCurveControl* control() override { return copy; }
    // Reports the settable rectangle, which need not match the size the copy was created with. A
    // test can thus pretend that the user moved or resized the window.
    bool windowRect(int& x, int& y, int& w, int& h) override {
        if (!copy) {
            return false;
        }
        x = rect[0], y = rect[1], w = rect[2], h = rect[3];
        return true;
    }
};

// The control under test deletes this object, so whatever must be known after its death is written
// from the destructor through pointers to the test's own variables.
struct FakeAllocator final : IxtRamps::RampUiExpandAllocatorInterface {
    int allocated = 0, released = 0;
    bool failCreate = false;
    FakeExpanded* last = nullptr;
    int* deletedFlag = nullptr;
    int* releasedAtDeath = nullptr;
    ~FakeAllocator() override {
        // Saves the release count as it stood at destruction, which shows whether an open window
        // was released before its allocator went.
        if (releasedAtDeath) {
            *releasedAtDeath = released;
        }
        if (deletedFlag) {
            *deletedFlag += 1;
        }
    }
    IxtRamps::RampUiExpandInterface* allocate() override {
        ++allocated;
        last = new FakeExpanded;
        last->failCreate = failCreate;
        return last;
    }
    void release(IxtRamps::RampUiExpandInterface* e) override {
        ++released;
        // Clears the shortcut so that a test cannot follow a pointer to the window deleted below.
        if (e == last) {
            last = nullptr;
        }
        delete e;
    }
};

// Yields an all-zero rectangle for a child that does not exist, so the layout table can write {}
// for an absent child and compare it like the others.
Rect rectOf(ModelHandler& h, GenWnd* w) {
    if (!w) {
        return {};
    }
    const ModelHandler::WindowState* s = h.state(w);
    return s ? s->rect : Rect{};
}

bool same(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Checks which children exist for each combination of parts, and their pixel rectangles. At scale
// 1 the bottom row starts at 225 - 25 + 1 = 201 and the editor gets the 200 pixels above; at scale
// 2 the row starts at 225 - 50 + 1 = 176 and the editor gets 175. With both parts the strip takes
// 50 of the 200 pixels and the editor the other 150. The button ends at pixel 399 at either scale:
// 352 + 47 and 305 + 94.
TEST(CurveControl, ChildrenAndLayout) {
    struct Case {
        const char* name;
        float scale;
        bool curve, strip, allocator;
        Rect strip_, editor, xLabel, xEdit, yLabel, yEdit, button;
    };
    // 400 x 225 client pixels; bottom row at 225 - 25 s + 1.
    const Case cases[] = {
        {"curve only",
         1,
         true,
         false,
         false,
         {},
         {0, 0, 400, 200},
         {3, 206, 10, 10},
         {14, 201, 65, 20},
         {84, 206, 10, 10},
         {96, 201, 65, 20},
         {}},
        {"strip only", 1, false, true, true, {0, 0, 400, 225}, {}, {}, {}, {}, {}, {}},
        {"both with a button",
         1,
         true,
         true,
         true,
         {0, 0, 400, 50},
         {0, 50, 400, 150},
         {3, 206, 10, 10},
         {14, 201, 65, 20},
         {84, 206, 10, 10},
         {96, 201, 65, 20},
         {352, 201, 47, 23}},
        {"curve at scale 2",
         2,
         true,
         false,
         true,
         {},
         {0, 0, 400, 175},
         {6, 186, 20, 20},
         {28, 176, 130, 40},
         {168, 186, 20, 20},
         {192, 176, 130, 40},
         {305, 176, 94, 46}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScaleScope scale(c.scale);
        ModelHandler h;
        TorvaneCurveControl control;
        // The control takes ownership of the allocator, so the test does not delete it.
        ASSERT_TRUE(control.create(&h, {}, "T", nullptr, 0, 0, 400, 225, c.curve, c.strip,
                                   c.allocator ? new FakeAllocator : nullptr, nullptr));
        EXPECT_EQ(control.editor != nullptr, c.curve);
        EXPECT_EQ(control.gradient != nullptr, c.strip);
        EXPECT_EQ(control.xEdit != nullptr, c.curve);
        // The button needs a curve as well as an allocator: the strip-only case passes an
        // allocator and still gets no button.
        EXPECT_EQ(control.expandButton != nullptr, c.curve && c.allocator);
        EXPECT_TRUE(same(rectOf(h, control.gradient), c.strip_));
        EXPECT_TRUE(same(rectOf(h, control.editor), c.editor));
        EXPECT_TRUE(same(rectOf(h, control.xLabel), c.xLabel));
        EXPECT_TRUE(same(rectOf(h, control.xEdit), c.xEdit));
        EXPECT_TRUE(same(rectOf(h, control.yLabel), c.yLabel));
        EXPECT_TRUE(same(rectOf(h, control.yEdit), c.yEdit));
        EXPECT_TRUE(same(rectOf(h, control.expandButton), c.button));
    }
}

TEST(CurveControl, ClassesStylesAndIds) {
    // Pins the window classes, styles and ids given to the back end, and that the edit boxes start
    // disabled because nothing is selected.
    DiagramFixture f(true, true, new FakeAllocator);
    ModelHandler& h = f.handler;
    TorvaneCurveControl& c = *f.control;
    EXPECT_EQ(h.state(&c)->style, 5637u); // no parent
    EXPECT_STREQ(c.editor->className, "DiagramCurve");
    EXPECT_STREQ(c.gradient->className, "DiagramCurve");
    EXPECT_STREQ(c.xEdit->className, "EditBox");
    EXPECT_EQ(h.state(c.xEdit)->style, 0xC000008u);
    EXPECT_EQ(h.state(c.xEdit)->id, kXEditId);
    EXPECT_EQ(h.state(c.yEdit)->id, kYEditId);
    EXPECT_FALSE(h.state(c.xEdit)->enabled);
    EXPECT_FALSE(h.state(c.yEdit)->enabled);
    EXPECT_STREQ(c.xLabel->className, "Static");
    EXPECT_EQ(h.state(c.xLabel)->text, "X: ");
    EXPECT_EQ(h.state(c.yLabel)->text, "Y: ");
    EXPECT_EQ(h.state(c.xLabel)->style, 8u);
    EXPECT_STREQ(c.expandButton->className, "Button");
    EXPECT_EQ(h.state(c.expandButton)->text, "Expand");
    EXPECT_EQ(h.state(c.expandButton)->id, kExpandButtonId);

    // A child of a window takes style 72.
    TorvaneCurveControl child;
    // The inner control is declared after the fixture, so it is destroyed before the parent window
    // it was created in.
    ASSERT_TRUE(child.create(&h, {}, "inner", &c, 0, 0, 100, 100, true, false, nullptr, nullptr));
    EXPECT_EQ(h.state(&child)->style, 72u);
    EXPECT_EQ(child.expandButton, nullptr);
}

// Fitting centres the view on the bounds and makes it 1.15 times their size. With a data range of
// -1 to 3 and keys from 0 to 1, x spans 4, so the centre is 1 and the width 4 * 1.15 = 4.6. The
// range only widens x, and without any key it changes nothing. A low of FLT_MAX with a high of
// -FLT_MAX stands for no range.
TEST(CurveControl, FitAll) {
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> points;
        float rangeLow, rangeHigh;
        DiagramView expected;
    };
    const DiagramView start{3.0f, 4.0f, 2.0f, 0.5f};
    const Case cases[] = {
        {"empty, no range: unchanged", {}, FLT_MAX, -FLT_MAX, start},
        {"a range alone is no item: unchanged", {}, 0.0f, 10.0f, start},
        {"one key: centred, size kept",
         {{7.0f, -1.0f}},
         FLT_MAX,
         -FLT_MAX,
         {7.0f, -1.0f, 2.0f, 0.5f}},
        {"unit square", {{0, 0}, {1, 1}}, FLT_MAX, -FLT_MAX, {0.5f, 0.5f, 1.15f, 1.15f}},
        {"range widens x", {{0, 0}, {1, 1}}, -1.0f, 3.0f, {1.0f, 0.5f, 4.6f, 1.15f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DiagramSettings s;
        s.dataRangeLow = c.rangeLow;
        s.dataRangeHigh = c.rangeHigh;
        DiagramFixture f(true, false, nullptr, s);
        IxtRamps::MultiCurve curve;
        for (size_t i = 0; i < c.points.size(); ++i) {
            curve.insertPoint(int(i), IxtRamps::Linear, c.points[i].first, c.points[i].second);
        }
        f.control->setCurve(curve, false, false);
        // Set after setCurve, so what is measured below is the effect of fitAll on a known view.
        f.control->view = start;
        f.control->fitAll();
        EXPECT_FLOAT_EQ(f.control->view.cx, c.expected.cx);
        EXPECT_FLOAT_EQ(f.control->view.cy, c.expected.cy);
        EXPECT_FLOAT_EQ(f.control->view.width, c.expected.width);
        EXPECT_FLOAT_EQ(f.control->view.height, c.expected.height);
    }
}

// The axes are limited separately. In x a width of 4 is cut to the box's 1, which leaves 0.5 as
// the only possible centre. In y the view covers 0.25 to 0.75, inside -0.1 to 1.1, and stays as it
// was.
TEST(CurveControl, ClampViewToTheLimits) {
    DiagramSettings s;
    const float limits[4] = {0, -0.1f, 1, 1.1f};
    std::copy(limits, limits + 4, s.viewLimits);
    DiagramFixture f(true, false, nullptr, s);
    f.control->view = {5.0f, 0.5f, 4.0f, 0.5f}; // wider than the box and off its right side
    f.control->clampView(false);
    EXPECT_FLOAT_EQ(f.control->view.cx, 0.5f);
    EXPECT_FLOAT_EQ(f.control->view.width, 1.0f);
    EXPECT_FLOAT_EQ(f.control->view.cy, 0.5f);
    EXPECT_FLOAT_EQ(f.control->view.height, 0.5f);
}

// Follows the boxes in both directions: selecting one key fills them with four decimals, and a
// commit (code 5) moves the key and reports one phase 3. An unreadable number in either box leaves
// both coordinates alone and reports nothing. A move the model refuses still reports its phase: x
// = 0.4 would put the first key between the handle at 0.3 and its key at 0.5.
TEST(CurveControl, EditBoxesOfTheSingleSelectedKey) {
    DiagramFixture f;
    f.setCurve(sampleCurve());
    ModelHandler& h = f.handler;
    TorvaneCurveControl& c = *f.control;
    f.curve().selected[0] = true;
    c.updateEditBoxes();
    EXPECT_TRUE(h.state(c.xEdit)->enabled);
    EXPECT_EQ(h.state(c.xEdit)->text, "0.1000");
    EXPECT_EQ(h.state(c.yEdit)->text, "0.2000");

    struct Case {
        const char* name;
        const char* x;
        const char* y;
        bool twoSelected;
        float expectX, expectY;
        int phases;
    };
    const Case cases[] = {
        {"comma as decimal point", "0,25", "0.2000", false, 0.25f, 0.2f, 1},
        {"both move", "0.15", "0.3", false, 0.15f, 0.3f, 1},
        {"not a number", "abc", "0.3", false, 0.1f, 0.2f, 0},
        {"two selected", "0.15", "0.3", true, 0.1f, 0.2f, 0},
        {"between a handle and its key: the model refuses", "0.4", "0.2", false, 0.1f, 0.2f, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Every case starts from a fresh curve; setting it clears the selection, so the selection
        // is made again afterwards.
        f.setCurve(sampleCurve());
        f.curve().selected[0] = true;
        f.curve().selected[4] = k.twoSelected;
        f.log.curvePhases.clear();
        h.state(c.xEdit)->text = k.x;
        h.state(c.yEdit)->text = k.y;
        c.OnCommand(5, kXEditId);
        EXPECT_FLOAT_EQ(f.curve().x[0], k.expectX);
        EXPECT_FLOAT_EQ(f.curve().y[0], k.expectY);
        EXPECT_EQ(int(f.log.curvePhases.size()), k.phases);
        if (k.phases) {
            EXPECT_EQ(f.log.curvePhases[0], 3);
        }
    }
    // Another code from the edit box (a change, not a commit) does nothing.
    f.setCurve(sampleCurve());
    f.curve().selected[0] = true;
    h.state(c.xEdit)->text = "0.05";
    c.OnCommand(3, kXEditId);
    EXPECT_FLOAT_EQ(f.curve().x[0], 0.1f);
    // No single selection: both emptied and disabled.
    f.curve().selected[4] = true;
    c.updateEditBoxes();
    EXPECT_FALSE(h.state(c.yEdit)->enabled);
    EXPECT_EQ(h.state(c.yEdit)->text, "");
}

// Adding a listener twice has no effect, and a failed growth of the list empties it: the listeners
// already present are lost together with the new one, and later notifications reach nobody.
TEST(CurveControl, ListenersAndTheirFailedGrowth) {
    DiagramFixture f;
    PhaseLog second;
    f.control->addListener(&second);
    f.control->addListener(&f.log); // present: not added twice
    f.control->notifyCurve(3);
    EXPECT_EQ(f.log.curvePhases, std::vector<int>{3});
    EXPECT_EQ(second.curvePhases, std::vector<int>{3});

    // Fill the list to its capacity so that the next append must grow.
    std::vector<PhaseLog> many(size_t(f.control->listeners.capacity - f.control->listeners.count));
    // The vector has its final size before any address is taken, so the stored pointers stay
    // valid.
    for (PhaseLog& l : many) {
        f.control->addListener(&l);
    }
    PhaseLog late;
    // Makes just the next allocation fail, which is the growth forced by the full list. The reset
    // afterwards keeps later allocations unaffected.
    KUtils::vallocTesting::failNext(1);
    f.control->addListener(&late);
    KUtils::vallocTesting::reset();
    // The empty list also matters at the end of the test: the logs declared after the fixture die
    // before its control, which detaches whatever is still listed.
    EXPECT_EQ(f.control->listeners.count, 0);
    f.log.curvePhases.clear();
    f.control->notifyCurve(1);
    EXPECT_TRUE(f.log.curvePhases.empty());
    EXPECT_TRUE(late.curvePhases.empty());
}

// Walks the whole life of an expanded copy: opening by the button, editing in the copy, closing
// from either side, a failed creation, and the small control's death while the copy is open. Each
// allocated window must be released once, and the allocator deleted once, by the control.
TEST(CurveControl, ExpandCopiesAndCollapseBringsBack) {
    auto* allocator = new FakeAllocator;
    int allocatorDeleted = 0;
    allocator->deletedFlag = &allocatorDeleted;
    {
        DiagramFixture f(true, false, allocator);
        ModelHandler& h = f.handler;
        TorvaneCurveControl& small = *f.control;
        f.setCurve(sampleCurve());
        small.settings.expandedX = 11;
        small.settings.expandedY = 12;

        small.OnCommand(4, kExpandButtonId);
        ASSERT_TRUE(small.isExpanded());
        FakeExpanded* e = allocator->last;
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->title, "Fire Diagram");
        EXPECT_EQ(e->asked[0], 11);
        EXPECT_EQ(e->asked[2], 1024);
        EXPECT_EQ(h.state(small.expandButton)->text, "Collapse");
        TorvaneCurveControl& copy = *e->copy;
        EXPECT_TRUE(copy.isExpandedCopy);
        EXPECT_EQ(copy.expandButton, nullptr);
        EXPECT_TRUE(IxtRamps::MultiCurvePoints::equals(copy.editor->curve, f.curve()));
        // The small control's listener is registered with the copy too, which is how an edit made
        // there reaches it.
        EXPECT_EQ(copy.listeners.count, 1);
        EXPECT_FALSE(small.isActive());
        EXPECT_TRUE(copy.isActive());
        EXPECT_EQ(small.curve(), &copy.editor->curve); // the data edited there

        // An edit in the copy reaches the listener; closing the copy's window brings it back.
        copy.editor->curve.y[4] = 0.6f;
        copy.notifyCurve(3);
        EXPECT_EQ(f.log.curvePhases.back(), 3);
        // Changed before the window is closed, because the place is read while it closes and is
        // then stored in the small control's settings.
        e->rect[0] = 70;
        e->rect[2] = 1600;
        // Closing releases the expanded window, whose destructor deletes the copy. Both e and copy
        // dangle from here on, so the checks below use only the small control and the allocator.
        copy.DestroyWnd();
        EXPECT_FALSE(small.isExpanded());
        EXPECT_EQ(allocator->released, 1);
        // The fixture reads the small control's own editor, so this shows that the data was copied
        // back and not merely seen through the open copy.
        EXPECT_FLOAT_EQ(f.curve().y[4], 0.6f);
        EXPECT_EQ(h.state(small.expandButton)->text, "Expand");
        EXPECT_EQ(small.settings.expandedX, 70);
        EXPECT_EQ(small.settings.expandedWidth, 1600);
        EXPECT_FALSE(h.state(small.xEdit)->enabled);
        EXPECT_TRUE(small.isActive());

        // The button again opens, and again closes through the window.
        small.toggleExpand();
        ASSERT_TRUE(small.isExpanded());
        small.toggleExpand();
        EXPECT_FALSE(small.isExpanded());
        EXPECT_EQ(allocator->released, 2);

        // A window that cannot be made is released at once.
        allocator->failCreate = true;
        // The fake fails before it makes a composite, so the control has to release a window
        // object that holds none.
        small.toggleExpand();
        EXPECT_FALSE(small.isExpanded());
        EXPECT_EQ(allocator->released, 3);
        EXPECT_EQ(h.state(small.expandButton)->text, "Expand");

        // Dying open: the expanded window closes with it.
        allocator->failCreate = false;
        small.toggleExpand();
        ASSERT_TRUE(small.isExpanded());
        // Holds 3 now and is overwritten by the allocator's destructor. Reading 4 afterwards
        // proves that the open window was released first and the allocator deleted after it.
        int before = allocator->released;
        allocator->deletedFlag = &allocatorDeleted;
        allocator->releasedAtDeath = &before;
        // Destroyed inside the block, while the handler, the listener and the variables the
        // allocator writes to are still alive.
        f.control.reset();
        EXPECT_EQ(before, 4);
        EXPECT_EQ(f.log.detached, 1);
    }
    EXPECT_EQ(allocatorDeleted, 1);
}

// When the back end destroys a child, the control's pointer to it must become null, and later
// calls must cope with the gap. The local x dangles after DestroyWnd, so only the control's own
// pointer is examined.
TEST(CurveControl, ChildDestroyedFirstIsNotTouchedAgain) {
    DiagramFixture f;
    f.setCurve(sampleCurve());
    GenWnd* x = f.control->xEdit;
    x->DestroyWnd(); // the back end destroys it; it deletes itself
    EXPECT_EQ(f.control->xEdit, nullptr);
    f.curve().selected[0] = true;
    f.control->updateEditBoxes(); // needs both boxes: nothing
    f.control->OnCommand(5, kYEditId);
    // From here on the fixture's curve() and editor() would dereference null, so only calls on the
    // composite itself follow.
    f.control->editor->DestroyWnd();
    EXPECT_EQ(f.control->editor, nullptr);
    f.control->fitAll();
    f.control->redraw(true, true, true);
}

TEST(CurveControl, DisabledOrExpandedIsInactive) {
    DiagramFixture f;
    EXPECT_TRUE(f.control->isActive());
    f.control->Enable(false);
    EXPECT_FALSE(f.control->isActive());
}

} // namespace
} // namespace TRNGUI
