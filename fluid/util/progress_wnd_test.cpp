/*
 * Drives the progress window against a simulated window system and a fake clock, so times and
 * message order are exact. Each test builds a window on a fresh owner, moves the clock by hand,
 * and calls update() to refresh the display and empty the queue. The cases cover the layout, the
 * refresh interval, the size of the estimate, cancelling and the host's colours.
 */
#include "fluid/util/progress_wnd.h"

#include "fluid/util/host_answers.h"
#include "platform/os/clock_testing.h"
#include "platform/os/win32/message_queue.h"

#include <gtest/gtest.h>

namespace {

namespace K = KovaOS;
using TRNUtils::TorvaneProgressWnd;

class Colours : public TRNUtils::MessageHost {
public:
    // The background comes first and the text colour second, as the last test reads them back.
    TRNUtils::HostColors colours{0x203040, 0xE0E0E0, nullptr};
    K::HWND mainWindow() override { return nullptr; }
    bool isQuiet() override { return false; }
    const TRNUtils::HostColors* colorManager() override { return &colours; }
};

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        owner = K::createMainWindow(u"host");
        K::setDiagnosticSink([](const std::string&) {});
    }
    void TearDown() override {
        // The host and the diagnostic sink are global, so they are cleared for the next test.
        TRNUtils::setMessageHost(nullptr);
        K::resetWindows();
        K::setDiagnosticSink(nullptr);
    }
    // The clock is declared before the scope that refers to it, and so is destroyed after it.
    K::FakeClock clock;
    K::ClockScope scope{clock};
    K::HWND owner = nullptr;
};

TEST_F(Progress, TheWindowsLayout) {
    TorvaneProgressWnd p(owner);
    ASSERT_TRUE(p.hwnd);
    EXPECT_EQ(K::getWindowText(p.hwnd), u"Kova Operation");
    K::RECT r;
    K::getClientRect(p.hwnd, &r);
    EXPECT_EQ(r.right, 400);
    EXPECT_EQ(r.bottom, 130);
    EXPECT_EQ(K::getWindowLongPtr(p.hwnd, K::GWL_EXSTYLE),
              K::LPARAM(K::WS_EX_TOOLWINDOW | K::WS_EX_COMPOSITED));
    const K::HWND cancel = K::getDlgItem(p.hwnd, 2);
    ASSERT_TRUE(cancel);
    EXPECT_EQ(K::getWindowText(cancel), u"Cancel");
    K::getWindowRect(cancel, &r);
    // The window rectangle is in screen coordinates and must be converted. The button then starts
    // at 400 / 2 - 50 = 150 and 130 - 25 = 105.
    K::POINT at{r.left, r.top};
    K::screenToClient(p.hwnd, &at);
    EXPECT_EQ(at.x, 150);
    EXPECT_EQ(at.y, 105);
    EXPECT_EQ(K::controlKind(p.bar), K::ControlKind::ProgressBar);
    EXPECT_EQ(K::sendMessage(p.bar, K::PBM_GETPOS, 0, 0), 0);
    EXPECT_EQ(p.resetTotal(), 0);
    EXPECT_EQ(p.callback(), static_cast<KUtils::ProgressCallback*>(&p));
}

TEST_F(Progress, UpdateShowsTimesAtMostEveryTenthOfASecond) {
    TorvaneProgressWnd p(owner);
    p.begin();
    EXPECT_FALSE(K::isWindowEnabled(owner));
    EXPECT_TRUE(K::isWindowVisible(p.hwnd));
    p.setText("Meshing");
    EXPECT_EQ(K::getWindowText(p.line1), u"Meshing");
    p.setTotal(200);
    p.reportProgress(50);
    clock.advance(300);
    p.update();
    EXPECT_EQ(K::getWindowText(p.line2), u"[00:00:00.3] [00:00:01.2 est]");
    // A quarter of 65535 is 16383.75, cut to a whole number.
    EXPECT_EQ(K::sendMessage(p.bar, K::PBM_GETPOS, 0, 0), 16383);
    // Within 100 ms nothing changes on the display, but the queue is still pumped.
    p.reportProgress(100);
    // Only 50 ms have passed since the last refresh, so the 100 reported above must not show yet.
    clock.advance(50);
    K::postMessage(owner, K::WM_USER, 0, 0); // the host's main window has no procedure
    K::postMessage(p.hwnd, K::WM_CLOSE, 0, 0);
    p.update();
    EXPECT_EQ(K::getWindowText(p.line2), u"[00:00:00.3] [00:00:01.2 est]");
    EXPECT_EQ(K::queuedMessageCount(), 0u);
    EXPECT_TRUE(K::isWindow(p.hwnd)); // WM_CLOSE was dropped
    p.end();
    EXPECT_TRUE(K::isWindowEnabled(owner));
    EXPECT_FALSE(K::isWindowVisible(p.hwnd));
}

TEST_F(Progress, LongRunsDoNotOverflowTheEstimate) {
    TorvaneProgressWnd p(owner);
    p.begin();
    p.setTotal(2000000000);
    p.reportProgress(1);
    clock.advance(5000); // 5 s x 2e9 items is far beyond 32 bits: clamped
    p.update();
    // The product of 10^13 ms is cut to 4294967295 ms, which is 1193 hours, 2 minutes and 47.295
    // seconds.
    EXPECT_EQ(K::getWindowText(p.line2), u"[00:00:05.0] [1193:02:47.3 est]");
}

TEST_F(Progress, CancelDuringUpdateAborts) {
    TorvaneProgressWnd p(owner);
    p.begin();
    p.setTotal(10);
    const K::HWND cancel = K::getDlgItem(p.hwnd, 2);
    // The click arrives as a posted message that update pumps.
    K::postMessage(p.hwnd, K::WM_COMMAND, K::makeWParam(2, 0), K::LPARAM(cancel));
    // Queued behind the click, this message shows whether the pump stops right after the abort.
    K::postMessage(p.hwnd, K::WM_USER, 0, 0);
    p.update();
    EXPECT_TRUE(p.isAborted());
    EXPECT_EQ(p.pollAbort(), 1);
    EXPECT_TRUE(K::isWindowEnabled(owner));
    EXPECT_FALSE(K::isWindowVisible(p.hwnd));
    EXPECT_EQ(K::queuedMessageCount(), 1u); // pumping stopped at the abort
    // A direct click through the scripted user sets it too.
    p.begin();
    EXPECT_FALSE(p.isAborted());
    K::user::click(cancel);
    EXPECT_TRUE(p.isAborted());
}

TEST_F(Progress, TheColourManagerColoursTheStatics) {
    Colours host;
    // The host must be set before the window is built, since the constructor chooses the brush.
    TRNUtils::setMessageHost(&host);
    TorvaneProgressWnd p(owner);
    const K::HDC dc = K::getDC(p.hwnd);
    const K::LRESULT brush =
        K::sendMessage(p.hwnd, K::WM_CTLCOLORSTATIC, K::WPARAM(dc), K::LPARAM(p.line1));
    EXPECT_EQ(brush, K::LRESULT(p.brush));
    // Setting a colour returns the previous one, which is how the handler's choice is read back.
    EXPECT_EQ(K::setTextColor(dc, 0), 0xE0E0E0u);
    EXPECT_EQ(K::setBkColor(dc, 0), 0x203040u);
    K::releaseDC(p.hwnd, dc);
    // Without one the defaults stay.
    TRNUtils::setMessageHost(nullptr);
    TorvaneProgressWnd q(owner);
    EXPECT_EQ(K::sendMessage(q.hwnd, K::WM_CTLCOLORSTATIC, 0, 0), 0);
}

} // namespace
