// Extended views: redraw callbacks in registration order (one unregistered during a round is not
// called), the checks of a view's opening, its pixels with child windows composited, and the
// record of the clicks' requests.
#include "platform/host/view_window.h"

#include "platform/host/host_core.h"
#include "platform/os/win32/gdi.h"
#include "platform/os/win32/window.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaOS;

namespace {

// Names of the callbacks in the order they ran; the test clears it before each round.
std::vector<std::string> order;

// Logs its name and, when drop is set, unregisters that callback from inside the round.
struct Named : RedrawViewsCallback {
    std::string name;
    RedrawViewsCallback* drop = nullptr;
    explicit Named(std::string n) : name(std::move(n)) {}
    void proc(Interface* ip) override {
        order.push_back(name);
        if (drop) {
            ip->UnRegisterRedrawViewsCallback(drop);
        }
    }
};

TEST(RedrawViewsCallbacks, RunInRegistrationOrderAndSkipOnesDroppedDuringTheRound) {
    Interface* ip = &KovaHost::HostCore::instance();
    // Registered below as b, a, c, so that registration order differs from both name and
    // declaration order.
    Named a("a"), b("b"), c("c");
    ip->RegisterRedrawViewsCallback(&b);
    ip->RegisterRedrawViewsCallback(&a);
    ip->RegisterRedrawViewsCallback(&c);
    // The second registration is ignored and b keeps its first place.
    ip->RegisterRedrawViewsCallback(&b); // once only
    order.clear();
    ip->RedrawViews(0);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));

    // a runs between b and c, so c is unregistered after the round has begun but before its own
    // turn.
    a.drop = &c;
    order.clear();
    ip->RedrawViews(0);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    // c stays out of later rounds as well, and a's repeated attempt to drop it changes nothing.
    order.clear();
    ip->RedrawViews(0);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
    // The callbacks are locals of this test, while the host's list outlives it, so none may stay
    // registered.
    ip->UnRegisterRedrawViewsCallback(&a);
    ip->UnRegisterRedrawViewsCallback(&b);
    order.clear();
    ip->RedrawViews(0);
    EXPECT_TRUE(order.empty());
}

// Window procedure of the child: it fills the client area with green on erase, giving the
// composite a colour that can be told from the background.
LRESULT green(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_ERASEBKGND) {
        RECT r{0, 0, 0, 0};
        getClientRect(hwnd, &r);
        const HBRUSH brush = createSolidBrush(rgb(0, 255, 0));
        // For WM_ERASEBKGND, wParam is the device context to draw in.
        fillRect(reinterpret_cast<HDC>(wParam), &r, brush);
        deleteObject(brush);
        // A nonzero result says that the background is erased, so no default erase follows.
        return 1;
    }
    return defWindowProc(hwnd, msg, wParam, lParam);
}

// Makes an unpainted window that leaves a green 4 x 3 child at (w - 2, 1), so that it is
// clipped by the parent's right edge.
class TestView : public ViewWindow {
public:
    // The name under which openExtendedView finds this kind.
    const MCHAR* GetName() override { return u"Test View"; }
    HWND CreateViewWindow(HWND parent, int x, int y, int w, int h) override {
        ++made;
        // Stands for a module whose creation fails, which openExtendedView has to report.
        if (makeNothing) {
            return nullptr;
        }
        window = createWindowEx(0, u"TestViewWindow", u"", WS_CHILD | WS_VISIBLE, x, y, w, h,
                                parent, nullptr, nullptr, nullptr);
        // With w = 8 the child covers columns 6 to 9 and rows 1 to 3, of which only columns 6 and
        // 7 lie inside the view.
        createWindowEx(0, u"TestViewChild", u"", WS_CHILD | WS_VISIBLE, w - 2, 1, 4, 3, window,
                       nullptr, nullptr, nullptr);
        return window;
    }
    void DestroyViewWindow(HWND w) override {
        // Keeps the handles, so a test can check which windows were handed back and how often.
        destroyed.push_back(w);
        destroyWindow(w);
    }
    BOOL CanCreate() override { return allow; }
    HWND window = nullptr;
    bool allow = TRUE;
    bool makeNothing = false;
    int made = 0;
    std::vector<HWND> destroyed;
};

// Registers the two window classes and the view kind around each test, so that every test starts
// with no open view and an empty call record.
class ExtendedViews : public ::testing::Test {
protected:
    void SetUp() override {
        WndClass wc;
        wc.lpfnWndProc = green;
        wc.lpszClassName = u"TestViewChild";
        registerClass(&wc);
        // The same structure is changed and registered again. The view's own window gets the
        // default procedure and a background brush, so its erase gives a plain colour.
        wc.lpfnWndProc = defWindowProc;
        wc.hbrBackground = reinterpret_cast<HBRUSH>(intptr_t(COLOR_WINDOW + 1));
        wc.lpszClassName = u"TestViewWindow";
        registerClass(&wc);
        KovaHost::HostCore::instance().RegisterViewWindow(&view);
    }
    void TearDown() override {
        // Views are closed first: their windows use the classes unregistered below, and closing
        // calls into view, which is destroyed with the fixture.
        KovaHost::closeExtendedViews();
        KovaHost::HostCore::instance().UnRegisterViewWindow(&view);
        unregisterClass(u"TestViewChild", nullptr);
        unregisterClass(u"TestViewWindow", nullptr);
    }
    TestView view;
};

// Each row changes one condition against the first row, which opens. The sizes 0 and 8193 lie just
// outside the allowed range.
TEST_F(ExtendedViews, OpeningIsCheckedAndNamesTheView) {
    struct Case {
        const char* name;
        int w, h;
        bool allow, makeNothing;
        const char* error; // empty: opens
    } cases[] = {
        {"Test View", 8, 6, true, false, ""},
        {"No Such View", 8, 6, true, false,
         "extended view \"No Such View\": no view window of this name is registered"},
        {"Test View", 8, 6, false, false,
         "extended view \"Test View\": the view window cannot make another view"},
        {"Test View", 0, 6, true, false, "extended view \"Test View\": the size must be 1 to 8192"},
        {"Test View", 8, 8193, true, false, "the size must be 1 to 8192"},
        {"Test View", 8, 6, true, true, "CreateViewWindow made no window"},
    };
    for (const Case& c : cases) {
        view.allow = c.allow;
        view.makeNothing = c.makeNothing;
        std::string error;
        const bool ok = KovaHost::openExtendedView(c.name, c.w, c.h, error);
        EXPECT_EQ(ok, *c.error == 0) << c.name << " " << c.w << "x" << c.h;
        // The table holds only part of a message: "the size must be 1 to 8192" is found in a text
        // that goes on with "a side".
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Closes the view of a case that opened, so that no case depends on the one before.
        KovaHost::closeExtendedViews();
    }
}

TEST_F(ExtendedViews, PixelsCompositeChildWindowsAtTheirPlaces) {
    std::string error;
    ASSERT_TRUE(KovaHost::openExtendedView("Test View", 8, 6, error)) << error;
    ASSERT_EQ(KovaHost::extendedViews().size(), 1u);
    EXPECT_EQ(KovaHost::extendedViews()[0].window, view.window);
    RECT r{0, 0, 0, 0};
    getClientRect(view.window, &r);
    EXPECT_EQ(r.right, 8);
    EXPECT_EQ(r.bottom, 6);

    KovaHost::ViewPixels px;
    ASSERT_TRUE(KovaHost::extendedViewPixels("Test View", px));
    ASSERT_EQ(px.width, 8);
    ASSERT_EQ(px.height, 6);
    // Read after extendedViewPixels, which has painted the window. Pixel 0 is the top left corner,
    // which the green child does not cover.
    const uint32_t background = windowPixels(view.window).pixels.at(0);
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 8; ++x) {
            // The part of the child that is left after clipping at the right edge: 2 columns by 3
            // rows.
            const bool inChild = x >= 6 && y >= 1 && y < 4;
            // Red is in the low byte, so pure green is 0x00FF00.
            EXPECT_EQ(px.pixels[size_t(y) * 8 + size_t(x)], inChild ? 0x00FF00u : background)
                << x << "," << y;
        }
    }
    EXPECT_FALSE(KovaHost::extendedViewPixels("Other", px));

    const HWND window = view.window;
    KovaHost::closeExtendedViews();
    // One view was opened, so exactly its window must have been handed back, once.
    EXPECT_EQ(view.destroyed, std::vector<HWND>{window});
    EXPECT_TRUE(KovaHost::extendedViews().empty());
}

TEST_F(ExtendedViews, ClickRequestsAreRecordedInOrder) {
    Interface* ip = &KovaHost::HostCore::instance();
    // A negative coordinate checks that the sign survives in the record.
    ip->PutUpViewMenu(nullptr, IPoint2(3, -4));
    ip->MakeExtendedViewActive(nullptr);
    EXPECT_EQ(KovaHost::extendedViewCalls(),
              (std::vector<std::string>{"PutUpViewMenu 3,-4", "MakeExtendedViewActive"}));
    // No view is open here; closing clears the record all the same.
    KovaHost::closeExtendedViews();
    EXPECT_TRUE(KovaHost::extendedViewCalls().empty());
}

} // namespace
