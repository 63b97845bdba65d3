/*
 * Exercises the window operations from both ends. RecordingHandler stands in for the back end and
 * keeps a text line for what reaches it, while SpyWnd logs the hooks that come back, so a test can
 * compare both lists exactly, order included. Tests that care only about later operations call
 * clear() after Create to drop the creation lines. The last tests use DLLAppVoid instead and check
 * its placeholders, its treatment of closures and its fixed answers. Handlers are declared before
 * the windows that use them, so they are destroyed after them.
 */
#include "fluid/ui/dll_app_void.h"
#include "fluid/ui/gen_wnd.h"
#include "fluid/ui/paint_struct.h"
#include "fluid/ui/recording_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

using Lines = std::vector<std::string>;

// Counts Release calls and keeps the object alive, so tests can look at it afterwards.
class SpyWnd : public GenWnd {
public:
    // The class name must be set before Create, because the handler chooses the window kind from
    // it.
    explicit SpyWnd(const char* cls = "Panel") { setClassName(cls); }
    // Not deleting is also what allows these windows to be plain locals: the default Release would
    // call delete on a stack object.
    void Release() override { ++releases; }
    void OnDestroy() override { events.push_back("destroy"); }
    int OnCreate() override {
        events.push_back("create");
        return -1;
    }
    int OnClose() override {
        events.push_back("close");
        return -1;
    }
    int WantsPaint() override { return wantsPaint; }
    // Logs before answering, so a refused show leaves its trace too.
    int CanShow(int v) override {
        events.push_back("canShow " + std::to_string(v));
        return canShow;
    }
    void OnShown() override { events.push_back("shown"); }

    int releases = 0;
    int wantsPaint = -1;
    // Set to 0 to make the window refuse to be shown.
    int canShow = -1;
    std::vector<std::string> events;
};

// A drawing context that writes what it is asked to do.
class TextPaint final : public PaintStruct {
public:
    // Holds brush, pen and drawRect calls only; the other overrides record nothing, so a fill made
    // through them would show up as missing lines.
    Lines calls;
    void setBrush(int c) override { calls.push_back("brush " + colorText(c)); }
    void setPen(int c, int w) override {
        calls.push_back("pen " + colorText(c) + " " + std::to_string(w));
    }
    void setFont(const FontDesc*) override {}
    void setFontParams(int, int, int, int, const char*) override {}
    void setDefaultFont() override {}
    void setTextColor(int) override {}
    void setTextBackground(int) override {}
    void drawRectCorners(int, int, int, int) override {}
    void drawRect(int x, int y, int w, int h) override {
        calls.push_back("rect " + std::to_string(x) + " " + std::to_string(y) + " " +
                        std::to_string(w) + " " + std::to_string(h));
    }
    void drawRoundRect(int, int, int, int, int) override {}
    void drawRoundRect2(int, int, int, int, int) override {}
    void drawRGBA(int, int, int, int, const uint8_t*) override {}
    void drawRGB(int, int, int, int, const uint8_t*) override {}
    void drawPolygon(const Point*, int) override {}
    void drawText(int, int, const char*, int, const Rect*) override {}
    void drawLine(int, int, int, int) override {}
    void drawCircle(int, int, int) override {}
    void setClipRect(int, int, int, int) override {}
    void blitFrom(PaintStruct*) override {}
    void getTextExtent(const char*, int*, int*) override {}
    int getPixel(int, int) override { return 0; }
    int readPixels(void*, int, int) override { return 0; }
    double getContentScale(int) override { return 1.0; }
};

// Filters the handler's log down to creation and colour lines, in their original order. Other
// lines that Create may cause then don't disturb the comparison.
Lines colourLines(const RecordingHandler& h) {
    Lines out;
    for (const std::string& l : h.lines()) {
        // rfind with position 0 can match only at the start, which makes it a prefix test.
        if (l.rfind("create ", 0) == 0 || l.rfind("background", 0) == 0 ||
            l.rfind("foreground", 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

TEST(GenWnd, NeverCreatedAnswersZeroAndReachesNoHandler) {
    RecordingHandler h;
    SpyWnd w;
    w.handler = &h; // even a handler set by hand is not reached without a window
    // The outputs start with recognisable values, so the checks further down can show that no
    // operation wrote to them.
    int width = 7, height = 8;
    Point p{3, 4};
    char buf[8] = "keep";
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(w.Show(1), 0);
    EXPECT_EQ(w.Move(1, 2, 0), 0);
    EXPECT_EQ(w.GetClientSize(width, height), 0);
    EXPECT_EQ(w.GetSize(width, height), 0);
    EXPECT_EQ(w.ClientToScreen(p), 0);
    EXPECT_EQ(w.Exec(5, 1, 2), 0);
    EXPECT_EQ(w.Enable(true), 0);
    EXPECT_EQ(w.IsEnabled(), 0);
    EXPECT_EQ(w.SetChecked(1), 0);
    EXPECT_EQ(w.DestroyWnd(), 0);
    EXPECT_EQ(w.Close(), 0);
    EXPECT_EQ(w.getWindowText(buf, 8), 0);
    EXPECT_EQ(w.setWindowText("x"), 0);
    EXPECT_EQ(w.InvalidateRect(&r, 1), 0);
    EXPECT_EQ(w.Redraw(nullptr), 0);
    EXPECT_EQ(w.CaptureMouse(), 0);
    // The two colour setters answer 0 like the rest but still store their colour.
    EXPECT_EQ(w.SetForegroundColor(0x123456), 0);
    EXPECT_EQ(w.SetBackgroundColor(0x654321), 0);
    EXPECT_EQ(width, 7);
    EXPECT_EQ(height, 8);
    EXPECT_EQ(p.x, 3);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(w.fgColor, 0x123456);
    EXPECT_EQ(w.bgColor, 0x654321);
    EXPECT_TRUE(h.lines().empty());
    // Show returned before asking CanShow, otherwise an event would be here.
    EXPECT_TRUE(w.events.empty());

    // The stored colours are what a later Create without parent sends.
    w.handler = nullptr;
    ASSERT_EQ(w.Create(&h, nullptr, "t", 0, 0, 1, 0, 0, 10, 10, -1, -1), 0);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(colourLines(h), (Lines{"create Panel", "background -1", "background 0x654321",
                                     "foreground 0x123456"}));
}

// Runs Create once for each class name and checks both the kind the handler assigns and which
// colour calls follow. The table mirrors the two kind tests in GenWnd::Create and must change with
// them.
TEST(GenWnd, CreateSendsColoursByKind) {
    struct Case {
        const char* cls;
        unsigned long style;
        int kind;
        Lines sent; // after the create line
    };
    // The default field values of a GenWnd, written in the handler's lower-case form.
    const Lines all{"background -1", "background 0x404040", "foreground 0xb8b8b8"};
    // Button passes Create's first test and fails the second, so it gets -1 alone. ComboBox fails
    // both and gets nothing. Kinds 3 to 5 fail only the first and get the two stored colours.
    const Case cases[] = {
        {"Button", 0, 7, {"background -1"}},
        {"ComboBox", 0, 2, {}},
        {"EditBox", 0, 3, {"background 0x404040", "foreground 0xb8b8b8"}},
        {"CheckBox", 0, 4, {"background 0x404040", "foreground 0xb8b8b8"}},
        {"ReportView", 0, 5, {"background 0x404040", "foreground 0xb8b8b8"}},
        {"GridView", 0, 6, all},
        {"Static", 0, 11, all},
        {"Dialog", 0x1, 12, all},
        {"Panel", 0x9, 1, all},
        {"Frame", 0x1, 0, all},
    };
    for (const Case& c : cases) {
        // Adds the class name to a failure message, since all cases share the same lines.
        SCOPED_TRACE(c.cls);
        // A new handler for each case, so its log starts empty.
        RecordingHandler h;
        SpyWnd w(c.cls);
        ASSERT_EQ(w.Create(&h, nullptr, "", c.style, 0, 1, -1, -1, -1, -1, -1, -1), 0);
        EXPECT_EQ(w.kind, c.kind);
        EXPECT_EQ(w.handler, &h);
        Lines expected{std::string("create ") + c.cls};
        expected.insert(expected.end(), c.sent.begin(), c.sent.end());
        EXPECT_EQ(colourLines(h), expected);
        EXPECT_EQ(w.events, Lines{"create"});
    }
}

// The parent has no window here; storing its colours is enough, because Create reads the fields
// directly. The child's own 0x111111 must not appear in the log.
TEST(GenWnd, CreateCopiesTheParentsColoursFirst) {
    RecordingHandler h;
    SpyWnd parent, child;
    parent.SetBackgroundColor(0x102030);
    parent.SetForegroundColor(0x405060);
    child.SetBackgroundColor(0x111111);
    ASSERT_EQ(child.Create(&h, &parent, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    EXPECT_EQ(child.parent, &parent);
    EXPECT_EQ(colourLines(h), (Lines{"create Panel", "background -1", "background 0x102030",
                                     "foreground 0x405060"}));
}

// The handler logs the attempt and leaves the window null, so Create returns -1 before any colour
// call.
TEST(GenWnd, FailedCreateSendsNothing) {
    RecordingHandler h;
    h.failCreate = true;
    SpyWnd w;
    EXPECT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), -1);
    EXPECT_EQ(w.handler, nullptr);
    EXPECT_EQ(w.window, nullptr);
    EXPECT_TRUE(w.events.empty());
    // A single element has no comma to hide from the macro, so no extra parentheses are needed.
    EXPECT_EQ(colourLines(h), Lines{"create Panel"});
}

TEST(GenWnd, OperationsOnACreatedWindow) {
    RecordingHandler h;
    h.text = "hello";
    h.width = 30;
    h.height = 20;
    SpyWnd edit("EditBox"), check("CheckBox");
    ASSERT_EQ(edit.Create(&h, nullptr, "", 0, 0, 5, 0, 0, 5, 5, -1, -1), 0);
    ASSERT_EQ(check.Create(&h, nullptr, "", 0, 0, 6, 0, 0, 5, 5, -1, -1), 0);
    // Drops the creation and colour lines of both windows, so the list at the end covers only the
    // calls below.
    h.clear();

    EXPECT_EQ(edit.getWindowText(nullptr, 0), 5); // the length
    // Room for three characters and the NUL, which cuts "hello" to "hel".
    char buf[4];
    EXPECT_EQ(edit.getWindowText(buf, 4), 0);
    EXPECT_STREQ(buf, "hel");
    // An edit box is not a check box, so both calls answer 0 before reaching the handler; the log
    // below holds just one setChecked and one isChecked, from the other window.
    EXPECT_EQ(edit.SetChecked(1), 0);
    EXPECT_EQ(edit.IsChecked(), 0);
    EXPECT_EQ(check.SetChecked(1), 1);
    EXPECT_EQ(check.IsChecked(), 1);
    int w = 0, hgt = 0;
    EXPECT_EQ(edit.GetClientSize(w, hgt), -1);
    EXPECT_EQ(w, 30);
    EXPECT_EQ(hgt, 20);
    // The 99 is the ignored last argument and must not turn up in the log.
    EXPECT_EQ(edit.Move(4, 5, 99), -1);
    EXPECT_EQ(edit.SizeMove(1, 2, 3, 4, 99), -1);
    EXPECT_EQ(edit.setWindowText("abc"), 0);
    // The number after getText is the size passed: 0 with the null buffer, then 4.
    EXPECT_EQ(h.lines(), (Lines{"getText 0", "getText 4", "setChecked 1", "isChecked",
                                "getClientSize", "move 4 5", "sizeMove 1 2 3 4", "text abc"}));
}

TEST(GenWnd, NoHandlerBuildsClosuresButRunsNone) {
    SpyWnd w;
    int dummy = 0;
    // Any non-null address will do, since the pointer is only compared with null while there is no
    // handler.
    w.window = &dummy; // a window the handler has already let go of
    int width = 7, height = 8;
    // Move reports -1 although nothing ran, while GetClientSize below tests the handler itself and
    // answers 0.
    EXPECT_EQ(w.Move(1, 2, 0), -1);
    EXPECT_EQ(w.GetClientSize(width, height), 0);
    EXPECT_EQ(width, 7);
    // Without this kind SetChecked would stop at its first test and answer 0, and the missing
    // handler would not be exercised.
    w.kind = kKindCheckBox;
    EXPECT_EQ(w.SetChecked(3), 3);
    EXPECT_EQ(w.IsChecked(), 0);
    EXPECT_EQ(w.InvalidateRect(nullptr, 0), 0);
    EXPECT_EQ(w.getSysColor(1), 0);
    EXPECT_EQ(w.newMenu(), nullptr);
    // These two return nothing to check; the test is that they come back without calling through a
    // null handler.
    w.PopupMenu(nullptr, 1, 2);
    w.deleteMemoryPaintStruct(nullptr);
}

TEST(GenWnd, ClassNameKeepsAtMost49Characters) {
    GenWnd w;
    // Parentheses matter here: with braces the string would hold two characters, the one with code
    // 60 and 'n'.
    const std::string sixty(60, 'n');
    w.setClassName(sixty.c_str());
    EXPECT_EQ(std::string(w.className), std::string(49, 'n'));
    w.setClassName("Button");
    EXPECT_STREQ(w.className, "Button");
    // A null name must clear the previous "Button" rather than leave it in place.
    w.setClassName(nullptr);
    EXPECT_STREQ(w.className, "");
}

// Builds the attached state by hand, with a handler present so that a wrong call to it would be
// logged.
TEST(GenWnd, DestroyOfAnAttachedWindowNeverCallsTheHandler) {
    RecordingHandler h;
    SpyWnd w;
    int native = 0;
    w.kind = kKindNative;
    w.window = &native;
    w.handler = &h;
    EXPECT_EQ(w.DestroyWnd(), -1);
    EXPECT_EQ(w.releases, 1);
    EXPECT_EQ(w.window, nullptr);
    EXPECT_TRUE(h.lines().empty());
    EXPECT_EQ(w.DestroyWnd(), 0); // back in the no-window state

    // The default Release deletes the object (ASan reports a leak otherwise).
    auto* owned = new GenWnd;
    // No handler is set this time, as this path doesn't need one. The pointer dangles after
    // DestroyWnd and is not used again.
    owned->kind = kKindNative;
    owned->window = &native;
    EXPECT_EQ(owned->DestroyWnd(), -1);
}

// Compares two window classes through the same destruction. Both are released once and lose their
// window and handler, but their events differ.
TEST(GenWnd, DestroyRunsTheWrappersSequence) {
    RecordingHandler h;
    SpyWnd panel, grid("GridView");
    ASSERT_EQ(panel.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    ASSERT_EQ(grid.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    EXPECT_EQ(panel.DestroyWnd(), -1);
    EXPECT_EQ(grid.DestroyWnd(), -1);
    EXPECT_EQ(panel.events, (Lines{"create", "destroy"}));
    EXPECT_EQ(grid.events, Lines{"create"}); // the grid skips OnDestroy
    // Reading the fields after destruction works only because SpyWnd's Release keeps the object.
    for (SpyWnd* w : {&panel, &grid}) {
        EXPECT_EQ(w->releases, 1);
        EXPECT_EQ(w->kind, kKindDestroyed);
        EXPECT_EQ(w->window, nullptr);
        EXPECT_EQ(w->handler, nullptr);
        // With `window` null again, Show stops at once, as on a window never created.
        EXPECT_EQ(w->Show(1), 0);
    }
}

// Links the windows by hand; OnKeyDown looks only at `parent`, so neither a window nor a handler
// is needed.
TEST(GenWnd, KeysClimbTheParentChain) {
    struct Top : GenWnd {
        int OnKeyDown(int key) override {
            seen = key;
            return 42;
        }
        int seen = 0;
    };
    Top top;
    GenWnd a, b, c;
    a.parent = &top;
    b.parent = &a;
    c.parent = &b;
    // The key passes from c to b, a and top unchanged, and the 42 returns along the same way.
    EXPECT_EQ(c.OnKeyDown(0x1000017), 42);
    EXPECT_EQ(top.seen, 0x1000017);
    GenWnd alone;
    EXPECT_EQ(alone.OnKeyDown(65), -1);
}

TEST(GenWnd, ShowAsksCanShowThenShowsAndReports) {
    RecordingHandler h;
    SpyWnd w;
    ASSERT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    h.clear();
    EXPECT_EQ(w.Show(7), -1);
    // From here CanShow refuses, yet Show still answers -1; only the absent second "shown" and
    // "show" reveal the refusal.
    w.canShow = 0;
    EXPECT_EQ(w.Show(8), -1);
    EXPECT_EQ(w.events, (Lines{"create", "canShow 7", "shown", "canShow 8"}));
    // The 7 given to Show is missing from the line because the handler is not told the value.
    EXPECT_EQ(h.lines(), Lines{"show"});
}

// The fill takes its size from the handler, 40 by 30 here, not from the 5 by 5 passed to Create.
TEST(GenWnd, DefaultPaintFillsTheClientArea) {
    RecordingHandler h;
    h.width = 40;
    h.height = 30;
    SpyWnd w;
    ASSERT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    w.SetBackgroundColor(0x00ff00);
    TextPaint paint;
    w.OnPaint(&paint);
    EXPECT_EQ(paint.calls, (Lines{"brush 0x00ff00", "pen 0x00ff00 1", "rect 0 0 40 30"}));

    // One zero side is enough to skip the drawing, brush and pen included.
    h.width = 0;
    TextPaint none;
    w.OnPaint(&none);
    EXPECT_TRUE(none.calls.empty());
}

// Two captures raise the depth to 2, and two releases bring it back to 0. Only the steps from 0 to
// 1 and from 1 to 0 are logged, and a release at depth 0 neither logs nor takes the count below
// zero.
TEST(GenWnd, CaptureNestingReachesTheBackEndOnce) {
    RecordingHandler h;
    SpyWnd w;
    ASSERT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    h.clear();
    w.ReleaseMouse(); // at depth 0: nothing
    w.CaptureMouse();
    w.CaptureMouse();
    EXPECT_EQ(w.captureDepth, 2);
    w.ReleaseMouse();
    w.ReleaseMouse();
    EXPECT_EQ(w.captureDepth, 0);
    EXPECT_EQ(h.lines(), (Lines{"capture", "release"}));
}

TEST(GenWnd, InvalidateGoesAsynchronouslyWithItsOwnRectangle) {
    struct Adjusting : SpyWnd {
        // Widens the rectangle it is handed, so the log can show whose rectangle that was. It
        // dereferences r without a test, so it relies on not being called for a whole-window
        // invalidate.
        int AdjustInvalidRect(Rect* r) override {
            r->width += 100;
            return -1;
        }
    };
    RecordingHandler h;
    Adjusting w;
    ASSERT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    h.clear();
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(w.InvalidateRect(&r, 1), 0);
    EXPECT_EQ(r.width, 3); // the hook changed the closure's copy only
    EXPECT_EQ(w.InvalidateRect(nullptr, 0), 0);
    // Width 3 plus the hook's 100 gives 103, and the trailing 1 and 0 are the erase arguments.
    // Each "async" line shows that the request came through execCallbackAsync.
    EXPECT_EQ(h.lines(), (Lines{"async", "invalidate 1 2 103 4 1", "async", "invalidate all 0"}));
}

// A window whose Release counts the instances the void handler leaves.
TEST(DLLAppVoid, CreatedWindowsGetAPlaceholderFreedOnDestroy) {
    DLLAppVoid h;
    SpyWnd parent, child;
    ASSERT_EQ(parent.Create(&h, nullptr, "", 0x1, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    ASSERT_EQ(child.Create(&h, &parent, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    EXPECT_NE(child.window, nullptr);
    // Each window has a placeholder of its own, so destroying one can't clear the other.
    EXPECT_NE(child.window, parent.window);
    EXPECT_EQ(child.parent, &parent);
    EXPECT_EQ(child.handler, &h);
    EXPECT_EQ(child.events, Lines{"create"});
    EXPECT_EQ(h.liveBoxes(), 2);
    EXPECT_EQ(child.DestroyWnd(), -1);
    EXPECT_EQ(child.window, nullptr);
    // Only the child's placeholder went; the parent was not destroyed.
    EXPECT_EQ(h.liveBoxes(), 1);
    // The parent's box is freed with the handler (ASan's leak check covers it).
}

TEST(DLLAppVoid, RunsClosuresOnTheCallingThreadAndDeletesAsyncOnes) {
    // Raises `live` when built and lowers it when destroyed, so a leaked closure leaves the count
    // above 0 and a double delete would push it below. It also notes which thread ran it.
    struct Counted final : ExecuteCallback {
        explicit Counted(int& live, std::thread::id& ran) : live(live), ran(ran) { ++live; }
        ~Counted() override { --live; }
        void execute(GUIHandler*) override { ran = std::this_thread::get_id(); }
        int& live;
        std::thread::id& ran;
    };
    DLLAppVoid h;
    int live = 0;
    std::thread::id ran;
    std::thread worker([&] {
        // A local of the worker's lambda, destroyed when that ends; the handler must not delete
        // this one.
        Counted sync(live, ran);
        h.execCallback(&sync, 1);
        EXPECT_EQ(ran, std::this_thread::get_id());
        // Nothing here keeps the pointer, so only the handler can bring the count back down.
        h.execCallbackAsync(new Counted(live, ran));
    });
    // The join must come before `live` is read, as the worker writes it without a lock.
    worker.join();
    EXPECT_EQ(live, 0);

    // InvalidateRect's closure goes the same way.
    SpyWnd w;
    ASSERT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    Rect r{0, 0, 1, 1};
    EXPECT_EQ(w.InvalidateRect(&r, 0), 0);
}

TEST(DLLAppVoid, CloseReachesOnCloseAndTheFixedAnswersHold) {
    DLLAppVoid h;
    SpyWnd w;
    ASSERT_EQ(w.Create(&h, nullptr, "", 0, 0, 1, 0, 0, 5, 5, -1, -1), 0);
    EXPECT_EQ(w.Close(), -1);
    // No "destroy" follows, although SpyWnd's OnClose answers nonzero: this handler passes the
    // close on and leaves the window in place.
    EXPECT_EQ(w.events, (Lines{"create", "close"}));
    EXPECT_TRUE(h.startTimer(nullptr, 10, true));
    EXPECT_TRUE(h.startLoop(nullptr));
    EXPECT_TRUE(h.isExiting());
    EXPECT_EQ(h.setSysColorOverride(2, 0x332211), -1);
    EXPECT_FALSE(h.isGuiThread());
    // The size mode is the one answer here that can change: it starts at 1 and follows the value
    // set below.
    EXPECT_EQ(h.getSizeMode(), 1);
    const int mode = 3;
    // The mode is passed by address, hence the named local.
    h.setSizeMode(&mode);
    EXPECT_EQ(h.getSizeMode(), 3);
}

} // namespace
} // namespace TRNGUI
