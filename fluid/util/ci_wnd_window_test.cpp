/*
 * Checks the CIWnd window wrapper by creating windows on the KovaOS layer, feeding them simulated
 * input and queued messages, and comparing what comes out of the handlers, the pixel surface and
 * the window list. A recording subclass notes the messages, coordinates and flags its overrides
 * receive, and a static count of its live instances shows who deleted what. Objects a test makes
 * itself outlive their windows, while objects made by a registered factory die with theirs. Modal
 * calls such as the prompt block, so their input is queued beforehand. The fixture resets the
 * windows after each test body, when the body's local wrappers are already destroyed.
 */
#include "fluid/util/ci_wnd.h"

#include "platform/os/win32/input.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

using TRNUtils::CIWnd;
namespace K = KovaOS;

namespace {

// Records what reaches the handlers.
class Recording : public CIWnd {
public:
    // One handler call. The flags are copied while the handler runs, so they show whether the
    // wrapper updated its button state before calling it.
    struct Call {
        const char* what;
        int x, y;
        uint32_t keys;
        int32_t flagsAfter;
    };
    std::vector<K::UINT> seen; // through preTranslate
    std::vector<Call> calls;
    int ncCreates = 0;
    // Shared by all instances, so tests compare it with a count taken beforehand instead of
    // assuming zero.
    static int alive;
    Recording() { ++alive; }
    ~Recording() override { --alive; }

    // Notes the message and returns false, which leaves it to go on to the ordinary handlers; the
    // mouse and paint tests depend on that.
    bool preTranslate(K::UINT* m, K::WPARAM*, K::LPARAM*) override {
        seen.push_back(*m);
        return false;
    }
    void onNcCreate(K::CreateStruct*) override { ++ncCreates; }
    void record(const char* what, int x, int y, uint32_t keys) {
        calls.push_back({what, x, y, keys, stateFlags});
    }
    void onMouseMove(int x, int y, uint32_t k) override { record("move", x, y, k); }
    void onLButtonDown(int x, int y, uint32_t k) override { record("ldown", x, y, k); }
    void onLButtonUp(int x, int y, uint32_t k) override { record("lup", x, y, k); }
    void onRButtonDown(int x, int y, uint32_t k) override { record("rdown", x, y, k); }
    // Stores the wheel distance in the keys field and drops the key word. That field is unsigned,
    // so a negative distance would be recorded as its wrapped value.
    void onMouseWheel(int x, int y, uint32_t k, int d) override { record("wheel", x, y, d); }
    // Paints green over the top-left 2 by 2 pixels, which makes pixel 0 a simple probe for whether
    // a paint reached the window.
    void onPaint(K::PAINTSTRUCT*) override {
        ++paints;
        fillRect(0, 0, 2, 2, 0x00FF00);
        plot(5.0f, 1.0f, 0xFFFFFF);
    }
    int paints = 0;
};
int Recording::alive = 0;

// A plain function, so the registration test can compare its address with what factoryOf returns.
CIWnd* makeRecording() {
    return new Recording();
}

class WindowWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        K::setDiagnosticSink([](const std::string&) {});
    }
    void TearDown() override {
        // Windows go first, while the silent sink is still installed, so anything reported during
        // the reset stays quiet too.
        K::resetWindows();
        K::setDiagnosticSink(nullptr);
    }
    static K::HINSTANCE module() { return reinterpret_cast<K::HINSTANCE>(uintptr_t(0x7700)); }
    static K::HBRUSH windowBrush() { return reinterpret_cast<K::HBRUSH>(uintptr_t(6)); }
    // Dispatches messages for all windows until the queue is empty, then returns without waiting.
    // Posted messages reach a handler only once this has run.
    static void pump() {
        K::MSG m;
        while (K::peekMessage(&m, nullptr, 0, 0, K::PM_REMOVE)) {
            K::dispatchMessage(&m);
        }
    }
};

TEST_F(WindowWrapper, MessagesBeforeNcCreateGoToTheDefaultProcedure) {
    Recording r;
    ASSERT_TRUE(r.create(100, 80, u"w", nullptr, K::WS_POPUP, 0, windowBrush()));
    // WM_NCCREATE reached its own handler once, yet the first message preTranslate saw is the one
    // after it, so that message does not pass through preTranslate.
    EXPECT_EQ(r.ncCreates, 1);
    ASSERT_FALSE(r.seen.empty());
    EXPECT_EQ(r.seen.front(), K::WM_NCCALCSIZE); // WM_GETMINMAXINFO came before the list had it
    EXPECT_EQ(std::count(r.seen.begin(), r.seen.end(), K::WM_GETMINMAXINFO), 0);
    EXPECT_TRUE(r.stateFlags & CIWnd::kOwnedByCreator);
    EXPECT_EQ(CIWnd::fromHandle(r.hwnd), &r);
    // An object that already has a window refuses to create a second one.
    EXPECT_FALSE(r.create(10, 10, u"again", nullptr, 0, 0, windowBrush()));
}

TEST_F(WindowWrapper, OwnershipDecidesWhoDeletes) {
    ASSERT_TRUE(CIWnd::registerClass(module(), u"RecordingWnd", makeRecording, windowBrush()));
    const int before = Recording::alive;
    // Made by class name: the factory's object belongs to the window.
    const K::HWND h = K::createWindowEx(0, u"RecordingWnd", u"", K::WS_POPUP, 0, 0, 20, 20, nullptr,
                                        nullptr, module(), nullptr);
    ASSERT_TRUE(h);
    ASSERT_NE(CIWnd::fromHandle(h), nullptr);
    EXPECT_EQ(Recording::alive, before + 1);
    K::destroyWindow(h);
    EXPECT_EQ(Recording::alive, before);
    EXPECT_EQ(CIWnd::fromHandle(h), nullptr);
    // Made by its creator: the window goes, the object stays.
    {
        Recording r;
        ASSERT_TRUE(r.create(20, 20, u"", nullptr, K::WS_POPUP, 0, windowBrush()));
        // Saved because destroying the window clears the object's own handle, and the lookup below
        // still needs the old value.
        const K::HWND own = r.hwnd;
        K::destroyWindow(own);
        EXPECT_EQ(Recording::alive, before + 1);
        EXPECT_EQ(r.hwnd, nullptr);
        EXPECT_EQ(CIWnd::fromHandle(own), nullptr);
    }
    // And a creator-owned object's destructor destroys its window.
    auto* r = new Recording();
    r->create(20, 20, u"", nullptr, K::WS_POPUP, 0, windowBrush());
    // Read before the delete, since the object cannot be asked for its handle afterwards.
    const K::HWND h2 = r->hwnd;
    delete r;
    EXPECT_FALSE(K::isWindow(h2));
    EXPECT_EQ(Recording::alive, before);
}

// Destroys 50 windows in shuffled order and looks up all survivors after each removal, 49 + 48 +
// ... + 0 = 1225 lookups. A removal that left the list out of order or dropped a neighbour could
// then show up as a failed lookup.
TEST_F(WindowWrapper, TheWindowListStaysSortedOverManyWindows) {
    std::vector<std::unique_ptr<CIWnd>> objects;
    for (int i = 0; i < 50; ++i) {
        objects.push_back(std::make_unique<CIWnd>());
        ASSERT_TRUE(objects.back()->create(10, 10, u"", nullptr, K::WS_POPUP, 0, windowBrush()));
    }
    std::vector<size_t> order(50);
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // The fixed seed repeats the same order on each run with the same library, so a failure can be
    // reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    // Entries already listed before this test are allowed for by counting from a base.
    const int base = CIWnd::listedCount() - 50;
    for (size_t n = 0; n < order.size(); ++n) {
        K::destroyWindow(objects[order[n]]->hwnd);
        // After step n, n + 1 windows are gone: at n = 0 there are 49 left, at n = 49 none.
        EXPECT_EQ(CIWnd::listedCount(), base + int(49 - n));
        for (size_t k = n + 1; k < order.size(); ++k) {
            const CIWnd* o = objects[order[k]].get();
            ASSERT_EQ(CIWnd::fromHandle(o->hwnd), o) << n << " " << k;
        }
    }
}

TEST_F(WindowWrapper, ClassRegistration) {
    CIWnd::Factory other = [] { return static_cast<CIWnd*>(new CIWnd()); };
    EXPECT_TRUE(CIWnd::registerClass(module(), u"TwiceWnd", makeRecording, windowBrush()));
    // Registering a name again succeeds but keeps the first factory, as the next check shows.
    EXPECT_TRUE(CIWnd::registerClass(module(), u"TwiceWnd", other, windowBrush()));
    EXPECT_EQ(CIWnd::factoryOf(u"TwiceWnd"), makeRecording);
    // The two sides of the length limit: 63 characters register, 64 do not. The refused name must
    // leave neither a factory nor a class that a window could be created from.
    const std::u16string longest(63, u'n'), tooLong(64, u'n');
    EXPECT_TRUE(CIWnd::registerClass(module(), longest.c_str(), other, windowBrush()));
    EXPECT_FALSE(CIWnd::registerClass(module(), tooLong.c_str(), other, windowBrush()));
    EXPECT_EQ(CIWnd::factoryOf(tooLong.c_str()), nullptr);
    EXPECT_EQ(K::createWindowEx(0, tooLong.c_str(), u"", K::WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                module(), nullptr),
              nullptr);
}

TEST_F(WindowWrapper, MousePointsAndButtonFlags) {
    Recording r;
    ASSERT_TRUE(r.create(100, 50, u"", nullptr, K::WS_POPUP, 0, windowBrush()));
    // With y counted upwards, a client y becomes height - 1 - y. In this window of height 50, 0
    // turns into 49, 49 into 0, 1 into 48 and the wheel's 40 into 9.
    r.surfaceFlags |= CIWnd::kYUp;
    K::RECT wr;
    K::getWindowRect(r.hwnd, &wr);
    K::user::mouseDown(r.hwnd, K::user::Button::Left, 10, 0);
    K::user::mouseMove(r.hwnd, 11, 49, 0);
    K::user::mouseUp(r.hwnd, K::user::Button::Left, 11, 49);
    // A move whose key word lacks the button clears its flag even without a button-up.
    K::user::mouseDown(r.hwnd, K::user::Button::Right, 1, 1);
    K::user::wheel(r.hwnd, 30, 40, 120);
    const struct {
        const char* what;
        int x, y;
        int32_t flags;
    } expected[] = {{"ldown", 10, 49, CIWnd::kLeftDown},
                    {"move", 11, 0, CIWnd::kLeftDown},
                    {"lup", 11, 0, 0},
                    {"rdown", 1, 48, CIWnd::kRightDown},
                    {"wheel", 30, 9, CIWnd::kRightDown}};
    ASSERT_EQ(r.calls.size(), std::size(expected));
    for (size_t i = 0; i < r.calls.size(); ++i) {
        EXPECT_STREQ(r.calls[i].what, expected[i].what) << i;
        EXPECT_EQ(r.calls[i].x, expected[i].x) << i;
        EXPECT_EQ(r.calls[i].y, expected[i].y) << i;
        // The mask keeps only the button bits; kOwnedByCreator is also set on this object and
        // would spoil the comparison. A press sets its bit before the handler runs, and a release
        // clears it before the handler runs.
        EXPECT_EQ(r.calls[i].flagsAfter & 7, expected[i].flags) << i;
    }
    // The wheel came with the screen point of (30, 40) and was turned back into the client's.
    EXPECT_EQ(r.calls[4].keys, 120u);
    K::postMessage(r.hwnd, K::WM_MOUSEMOVE, 0, 0); // no buttons in the key word
    pump();
    EXPECT_EQ(r.stateFlags & CIWnd::kRightDown, 0);
}

TEST_F(WindowWrapper, PaintingBlitsTheSurface) {
    Recording r;
    ASSERT_TRUE(r.create(8, 4, u"", nullptr, K::WS_POPUP | K::WS_VISIBLE, 0, windowBrush()));
    ASSERT_EQ(r.width, 8);
    ASSERT_EQ(r.height, 4);
    pump();
    EXPECT_EQ(r.paints, 1);
    const K::WindowPixels px = K::windowPixels(r.hwnd);
    ASSERT_EQ(px.width, 8);
    ASSERT_EQ(px.pixels.size(), 32u);
    // Compares the whole window with the surface, 8 * 4 = 32 pixels, so a shifted or flipped copy
    // fails even if pixel 0 happens to match.
    EXPECT_TRUE(std::equal(px.pixels.begin(), px.pixels.end(), r.pixels));
    EXPECT_EQ(px.pixels[0], 0x00FF00u);
    EXPECT_EQ(r.surfaceFlags & CIWnd::kDirty, 0);
    // A clean surface is copied again without painting.
    K::invalidateRect(r.hwnd, nullptr, false);
    K::updateWindow(r.hwnd);
    EXPECT_EQ(r.paints, 1);
    // A resize makes a new surface, dirty, and the class repaints it.
    K::moveWindow(r.hwnd, 0, 0, 12, 6, false);
    // Holds before any pumping, so the new surface is already made inside moveWindow; only the
    // repaint waits for the queue.
    EXPECT_EQ(r.width, 12);
    pump();
    EXPECT_EQ(r.paints, 2);
    EXPECT_EQ(K::windowPixels(r.hwnd).pixels[0], 0x00FF00u);
}

TEST_F(WindowWrapper, TextOnTheSurface) {
    const int h = 20;
    for (bool yUp : {false, true}) {
        CIWnd a, b;
        // The surface works without a window, so text drawing can be tested on bare objects.
        a.resizeSurface(30, h);
        b.resizeSurface(30, h);
        if (yUp) {
            a.surfaceFlags |= CIWnd::kYUp;
        }
        a.drawText(3.0f, 4.0f, u"Ab", 0xFF0000);
        // The reference: the layer's text at the turned corner of a plain surface.
        const K::HDC dc = K::createCompatibleDC(nullptr);
        K::BITMAPINFO bi;
        bi.bmiHeader.biWidth = 30;
        // A negative height makes the bitmap's first row the top one, matching the row order of
        // the surface it is laid over.
        bi.bmiHeader.biHeight = -h;
        const K::HBITMAP bm = K::createDIBSectionOver(&bi, b.pixels);
        K::selectObject(dc, bm);
        K::setBkMode(dc, K::TRANSPARENT);
        K::setTextColor(dc, 0xFF0000);
        // On the y-up surface, 4 becomes 20 - 1 - 4 = 15, written here as h - 5. The text itself
        // stays upright; only its anchor is turned.
        K::textOut(dc, 3, yUp ? h - 5 : 4, u"Ab", 2);
        // The context goes first because the bitmap is still selected into it.
        K::deleteDC(dc);
        K::deleteObject(bm);
        EXPECT_TRUE(std::equal(a.pixels, a.pixels + 30 * h, b.pixels)) << yUp;
        // Without this, two blank surfaces would count as equal and the comparison would prove
        // nothing.
        EXPECT_NE(std::count(a.pixels, a.pixels + 30 * h, 0xFF0000u), 0);
    }
    CIWnd c;
    c.resizeSurface(4, 4);
    const K::SIZE s = c.measureText("%d", 1234);
    // The format is expanded before measuring: "1234" is four characters, 24 pixels in all, so 6
    // for each.
    EXPECT_EQ(s.cx, 24);
    EXPECT_EQ(s.cy, 11);
}

TEST_F(WindowWrapper, PromptAnswers) {
    // Looks up the focused control when a step runs; the prompt's edit field does not exist yet
    // when the steps are queued.
    auto edit = [] { return K::getFocus(); };
    const struct {
        const char* name;
        std::vector<std::function<void()>> script;
        // Buffer size in characters, terminator included: with 4, the typed "123456" is cut to
        // "123".
        int size;
        std::u16string after;
    } cases[] = {
        {"typed and OK",
         {[&] { K::user::type(edit(), u"12"); },
          [&] { K::user::click(K::getDlgItem(K::getParent(edit()), 1)); }},
         16,
         u"12"},
        {"Enter",
         {[&] { K::user::type(edit(), u"7"); }, [] { K::user::keyDown(K::VK_RETURN); }},
         16,
         u"7"},
        {"Escape",
         {[&] { K::user::type(edit(), u"99"); }, [] { K::user::keyDown(K::VK_ESCAPE); }},
         16,
         u"5"},
        {"nobody answers", {}, 16, u"5"},
        {"short buffer",
         {[&] { K::user::type(edit(), u"123456"); },
          [&] { K::user::click(K::getDlgItem(K::getParent(edit()), 1)); }},
         4,
         u"123"},
    };
    for (const auto& c : cases) {
        for (const auto& a : c.script) {
            // Queued before the call below, because Input does not return until the prompt is
            // over.
            K::user::script(a);
        }
        char16_t buffer[16] = u"5";
        // The result is 1 even for Escape and for no answer, so only the buffer tells the cases
        // apart: it keeps "5" when nothing was accepted.
        EXPECT_EQ(CIWnd::Input(u"Mark size", buffer, c.size, nullptr), 1) << c.name;
        EXPECT_EQ(std::u16string(buffer), c.after) << c.name;
        EXPECT_EQ(K::user::scriptLength(), 0u) << c.name;
        EXPECT_TRUE(K::topLevelWindows().empty()) << c.name;
        // TearDown runs only once, after the last case, so each case clears up here for the next.
        K::resetWindows();
    }
}

TEST_F(WindowWrapper, PromptLayout) {
    K::HWND prompt = nullptr;
    // These checks run while Input is showing the prompt, the only time its controls exist.
    K::user::script([&] {
        prompt = K::getParent(K::getFocus());
        K::RECT r;
        K::getClientRect(prompt, &r);
        EXPECT_EQ(r.right, 300);
        EXPECT_EQ(r.bottom, 50);
        EXPECT_EQ(K::getWindowText(prompt), u"Title");
        const K::HWND ok = K::getDlgItem(prompt, 1);
        const K::HWND edit = K::getDlgItem(prompt, 254);
        EXPECT_EQ(K::getFocus(), edit);
        EXPECT_EQ(K::getWindowText(edit), u"init");
        EXPECT_EQ(K::getWindowText(ok), u"OK");
        K::RECT e;
        K::getWindowRect(ok, &e);
        K::POINT p{e.left, e.top};
        K::screenToClient(prompt, &p);
        EXPECT_EQ(p.x, 100);
        EXPECT_EQ(p.y, 25);
        EXPECT_EQ(K::getWindowLongPtr(prompt, K::GWL_EXSTYLE) & K::WS_EX_TOOLWINDOW,
                  K::LPARAM(K::WS_EX_TOOLWINDOW));
    });
    char16_t buffer[8] = u"init";
    CIWnd::Input(u"Title", buffer, 8, nullptr);
    // Proves the script ran; otherwise the expectations inside it would be skipped unnoticed.
    EXPECT_NE(prompt, nullptr);
}

TEST_F(WindowWrapper, CreateCentresOnTheParent) {
    const K::HWND parent = K::createWindowEx(0, u"STATIC", u"", K::WS_POPUP, 100, 50, 640, 480,
                                             nullptr, nullptr, nullptr, nullptr);
    CIWnd w;
    ASSERT_TRUE(w.create(200, 100, u"", parent, K::WS_POPUP, 0, windowBrush()));
    K::RECT r;
    K::getWindowRect(w.hwnd, &r);
    // The parent's middle is 100 + 320 = 420, less half the new width of 200, which gives 320.
    // Vertically, 50 + 240 - 50 = 240.
    EXPECT_EQ(r.left, 100 + 320 - 100);
    EXPECT_EQ(r.top, 50 + 240 - 50);
    // A style widens the rectangle around the same client area.
    CIWnd framed;
    ASSERT_TRUE(framed.create(200, 100, u"", parent, K::WS_CAPTION, 0, windowBrush()));
    K::getClientRect(framed.hwnd, &r);
    EXPECT_EQ(r.right, 200);
    EXPECT_EQ(r.bottom, 100);
    K::POINT origin{0, 0};
    K::clientToScreen(framed.hwnd, &origin);
    // The client area, not the outer frame, is centred: it starts at the same 320, 240 as the
    // borderless window above.
    EXPECT_EQ(origin.x, 320);
    EXPECT_EQ(origin.y, 240);
    // Without a parent, the desktop's centre.
    CIWnd top;
    ASSERT_TRUE(top.create(200, 100, u"", nullptr, K::WS_POPUP, 0, windowBrush()));
    K::getWindowRect(top.hwnd, &r);
    // 860 + 100 = 960 and 490 + 50 = 540, the middle of a 1920 by 1080 desktop that starts at 0,
    // 0.
    EXPECT_EQ(r.left, 860);
    EXPECT_EQ(r.top, 490);
}

// A creator-owned object deleted from inside its own handler.
class SelfDeleting : public CIWnd {
public:
    // Points at the test's own pointer, so the handler can null it and the test can see that the
    // deletion happened.
    SelfDeleting** owner = nullptr;
    void onLButtonDown(int, int, uint32_t) override { deleteSelf(); }
    void onPaint(K::PAINTSTRUCT*) override { deleteSelf(); }
    void deleteSelf() {
        // Copied to a local first: the delete destroys this very object, and its fields must not
        // be read after that.
        SelfDeleting** o = owner;
        delete *o;
        *o = nullptr;
    }
};

TEST_F(WindowWrapper, DeletedInsideItsHandlerTheWindowGoesAfterwards) {
    for (bool paint : {false, true}) {
        auto* w = new SelfDeleting();
        w->owner = &w;
        ASSERT_TRUE(w->create(10, 10, u"", nullptr, K::WS_POPUP, 0, windowBrush()));
        // The handle is kept because the object will be gone when the checks run.
        const K::HWND h = w->hwnd;
        if (paint) {
            K::invalidateRect(h, nullptr, true);
            K::updateWindow(h);
        } else {
            K::user::mouseDown(h, K::user::Button::Left, 1, 1);
        }
        EXPECT_EQ(w, nullptr);
        EXPECT_FALSE(K::isWindow(h)) << paint;
        EXPECT_EQ(CIWnd::fromHandle(h), nullptr);
    }
}

// Answers a notification by changing its value in place. Code, id and value are weighted
// differently, so a lost or swapped field alters the result.
K::LRESULT doublingParent(K::HWND h, K::UINT m, K::WPARAM w, K::LPARAM l) {
    if (m == K::WM_NOTIFY) {
        auto* n = reinterpret_cast<TRNUtils::CIWndNotify*>(l);
        n->value = n->value * 2 + n->hdr.code + int64_t(n->hdr.idFrom) * 1000;
        return 0;
    }
    return K::defWindowProc(h, m, w, l);
}

TEST_F(WindowWrapper, UtilityCalls) {
    K::WndClass wc;
    wc.lpfnWndProc = doublingParent;
    wc.hInstance = module();
    wc.lpszClassName = u"DoublingParent";
    K::registerClass(&wc);
    const K::HWND parent = K::createWindowEx(0, u"DoublingParent", u"", K::WS_POPUP, 0, 0, 300, 200,
                                             nullptr, nullptr, module(), nullptr);
    ASSERT_TRUE(parent);
    CIWnd c;
    ASSERT_TRUE(c.create(100, 40, u"", parent, K::WS_CHILD, 0, windowBrush()));
    K::setWindowLongPtr(c.hwnd, K::GWLP_ID, 3);
    // 2^40 doubled is 2^41, plus code 5, plus id 3 * 1000. The value needs more than 32 bits, so
    // cutting it short anywhere on the way would show.
    EXPECT_EQ(c.notifyParent(5, int64_t(1) << 40), (int64_t(1) << 41) + 5 + 3000);
    // True selects the extended style and false the ordinary one; the new bits are added, so
    // WS_CHILD survives below.
    c.addStyle(true, K::WS_EX_CLIENTEDGE);
    c.addStyle(false, K::WS_VISIBLE);
    EXPECT_EQ(K::getWindowLongPtr(c.hwnd, K::GWL_EXSTYLE), K::LPARAM(K::WS_EX_CLIENTEDGE));
    EXPECT_EQ(K::getWindowLongPtr(c.hwnd, K::GWL_STYLE), K::LPARAM(K::WS_CHILD | K::WS_VISIBLE));

    // Menu and cursor positions turn y on a y-up surface.
    c.surfaceFlags |= CIWnd::kYUp;
    K::POINT origin{0, 0};
    K::clientToScreen(c.hwnd, &origin);
    const K::HMENU menu = K::createPopupMenu();
    K::appendMenu(menu, K::MF_STRING, 61440, u"Select All");
    // The answer is queued first so the menu call can finish by itself. That call returns 1, not
    // the chosen item's id.
    K::user::queueMenuAnswer(61440);
    EXPECT_EQ(c.popupMenu(10, 0, menu, nullptr), 1);
    // y = 0 is the bottom row of the 40-pixel-high surface, so the menu opens at client row 39.
    // The cursor check below makes the same turn the other way, from row 39 back to 0.
    EXPECT_EQ(K::user::menuCalls().back().y, origin.y + 39);
    EXPECT_EQ(K::user::menuCalls().back().owner, c.hwnd);
    K::destroyMenu(menu);
    K::setCursorPos(origin.x + 7, origin.y + 39);
    EXPECT_EQ(c.getCursorPos().x, 7);
    EXPECT_EQ(c.getCursorPos().y, 0);
}

TEST_F(WindowWrapper, RegistryIntegers) {
    unsetenv("KOVA_REGISTRY_FILE");
    K::resetRegistry();
    // Nothing is stored yet, so the caller's default comes back.
    EXPECT_EQ(CIWnd::readRegistryInt(u"software\\test\\MP\\x", u"Mark size", 9), 9);
    EXPECT_TRUE(CIWnd::writeRegistryInt(u"software\\test\\MP\\x", u"Mark size", -4));
    // Key path and value name match regardless of case, and the negative number keeps its sign.
    // The default of 9 differs from -4, so a failed lookup cannot pass.
    EXPECT_EQ(CIWnd::readRegistryInt(u"SOFTWARE\\TEST\\mp\\X", u"mark size", 9), -4);
    K::resetRegistry();
}
} // namespace
