// The wx back end in mode 1 (wx on its own GUI thread), under the X server with_xvfb.sh starts.
#include "fluid/ui/paint_struct.h"
#include "fluid/ui/wx/dll_app.h"
#include "fluid/ui/wx/gui_thread_testing.h"
#include "fluid/ui/wx/paint_wx.h"
#include "fluid/ui/wx/wrappers.h"

#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/grid.h>
#include <wx/settings.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

using Lines = std::vector<std::string>;

using wxtest::g_handler;
using wxtest::onGui;

// Every test here inherits the skip, since GTEST_SKIP in SetUp also stops the test body from
// running. The bodies can therefore use g_handler without a null check of their own.
class WxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_handler) {
            GTEST_SKIP() << "wx could not start (no display)";
        }
    }
};

// Records the hooks a window receives.
class HookWnd : public GenWnd {
public:
    // The class name does two jobs: Create picks the control's kind by it ("Frame" ends as
    // kKindFrame below), and add() puts it before each log entry. The log is borrowed and may be
    // null; when given, it must outlive the window, because the destroy and release hooks still
    // write to it.
    explicit HookWnd(const char* cls, Lines* log = nullptr) : log(log) { setClassName(cls); }
    void OnDestroy() override { add("destroy"); }
    // Only notes the call and does not delete the object, so a test can still read released,
    // window and handler afterwards and must delete the wrapper itself.
    void Release() override {
        add("release");
        released = true;
    }
    int OnCommand(int code, int id) override {
        add("command " + std::to_string(code) + " " + std::to_string(id));
        return -1;
    }
    // The answer decides whether a close that may be refused goes ahead: with 0 the window stays,
    // as the grid test checks.
    int OnClose() override {
        add("close");
        return closeAnswer;
    }
    void add(const std::string& s) {
        if (log) {
            log->push_back(std::string(className) + " " + s);
        }
    }
    Lines* log;
    int closeAnswer = 0;
    bool released = false;
};

TEST_F(WxTest, SynchronousCallsRunOnTheGuiThread) {
    // A plain variable is enough, because onGui comes back only after the closure has run, so the
    // write on the GUI thread is over before the read here.
    std::thread::id ranOn;
    onGui([&] { ranOn = std::this_thread::get_id(); });
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_FALSE(g_handler->isGuiThread());

    // From the GUI thread itself a call runs inline.
    bool inlineRan = false;
    std::thread::id inner;
    onGui([&] {
        EXPECT_TRUE(g_handler->isGuiThread());
        // A nested call that was queued and waited for would leave the GUI thread waiting for
        // itself, so this would hang rather than fail if the inline path were lost.
        onGui([&] {
            inlineRan = true;
            inner = std::this_thread::get_id();
        });
    });
    EXPECT_TRUE(inlineRan);
    EXPECT_EQ(inner, ranOn);
}

TEST_F(WxTest, AsyncClosuresRunAndAreDeleted) {
    // Static because a local class cannot use the automatic variables of the function around it.
    // live counts constructions minus destructions, so it returns to 0 only if each closure handed
    // over was deleted.
    static std::atomic<int> live{0};
    static std::atomic<int> ran{0};
    struct Counted final : ExecuteCallback {
        Counted() { ++live; }
        ~Counted() override { --live; }
        void execute(GUIHandler*) override { ++ran; }
    };
    for (int i = 0; i < 5; ++i) {
        g_handler->execCallbackAsync(new Counted);
    }
    onGui([] {}); // the queue drains in order
    EXPECT_EQ(ran.load(), 5);
    EXPECT_EQ(live.load(), 0);

    // While exiting they are deleted unrun.
    g_handler->setExiting(true);
    // The constructor raises live to 1, and no onGui follows, so the 0 expected next shows that
    // the deletion happens inside this very call and not later on the GUI thread.
    g_handler->execCallbackAsync(new Counted);
    EXPECT_EQ(live.load(), 0);
    EXPECT_EQ(ran.load(), 5);
    // The handler is shared by all tests of the process; left exiting, it would drop the closures
    // of the tests that follow.
    g_handler->setExiting(false);
}

TEST_F(WxTest, WaitingCallersRunTheirCallbacksAndCanBeAbandoned) {
    struct Counter final : ThreadCallback {
        // Atomic because this thread polls the count while the callback raises it elsewhere. The
        // GUI thread cannot be the one counting, as it sits in Block the whole time.
        std::atomic<int> calls{0};
        void whileWaiting(void* frame) override {
            EXPECT_NE(frame, nullptr);
            ++calls;
        }
    } counter;
    std::atomic<bool> release{false};
    std::atomic<bool> blocked{false};
    // The GUI thread is kept busy in a closure until released.
    struct Block final : ExecuteCallback {
        std::atomic<bool>& release;
        std::atomic<bool>& blocked;
        Block(std::atomic<bool>& r, std::atomic<bool>& b) : release(r), blocked(b) {}
        void execute(GUIHandler*) override {
            blocked = true;
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    };
    // It has to be the asynchronous call: a synchronous one would hold this thread until release
    // is set, and this thread is the one that sets it.
    g_handler->execCallbackAsync(new Block(release, blocked));
    // Waiting for the block to begin makes sure the worker's closure is queued behind it and
    // cannot run first.
    while (!blocked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> closureRan{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        // Registered on the worker itself, the thread that is about to wait, and removed there
        // before the thread ends, since the counter lives on the test's stack.
        g_handler->addThreadCallback(&counter);
        onGui([&] { closureRan = true; });
        returned = true;
        g_handler->removeThreadCallback(&counter);
    });
    // Several calls, not one, show that the callback is repeated for as long as the caller waits.
    while (counter.calls.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(returned.load());
    g_handler->setExiting(true); // the pending call is abandoned
    // The join comes before release is set. The GUI thread is still blocked here, so the worker
    // can only have returned by giving up its call; released earlier, the closure might simply
    // have run.
    worker.join();
    EXPECT_TRUE(returned.load());
    release = true;
    g_handler->setExiting(false);
    // This also keeps the locals valid: Block holds references to release and blocked, and once
    // this call returns Block has finished with them.
    onGui([] {}); // the GUI thread reached the abandoned event and skipped it
    EXPECT_FALSE(closureRan.load());
}

TEST_F(WxTest, ControlsRouteTheirEventsToTheParent) {
    Lines log;
    auto* frame = new HookWnd("Frame", &log);
    auto* panel = new HookWnd("Panel", &log);
    auto* edit = new HookWnd("EditBox", &log);
    auto* button = new HookWnd("Button", &log);
    auto* check = new HookWnd("CheckBox", &log);
    ASSERT_EQ(frame->Create(g_handler, nullptr, "Routing", 0x1 | 0x4 | 0x200, 0, -1, 0, 0, 320, 200,
                            -1, -1),
              0);
    ASSERT_EQ(panel->Create(g_handler, frame, "", 0, 0, -1, 0, 0, 300, 180, -1, -1), 0);
    ASSERT_EQ(edit->Create(g_handler, panel, "", 0, 0, 101, 10, 10, 100, 24, -1, -1), 0);
    ASSERT_EQ(button->Create(g_handler, panel, "OK", 0, 0, 102, 10, 50, 80, 28, -1, -1), 0);
    ASSERT_EQ(check->Create(g_handler, panel, "Check", 0, 0, 103, 10, 90, 80, 20, -1, -1), 0);
    EXPECT_EQ(frame->kind, kKindFrame);
    EXPECT_EQ(edit->kind, kKindEditBox);
    frame->Show(1);
    // The events are built by hand and sent through each control's own handler, so no real pointer
    // or keyboard input is needed. Their ids repeat those given to Create.
    onGui([&] {
        auto* b = static_cast<wxWindow*>(button->window);
        wxCommandEvent click(wxEVT_BUTTON, 102);
        click.SetEventObject(b);
        b->GetEventHandler()->ProcessEvent(click);
        auto* c = static_cast<wxWindow*>(check->window);
        wxCommandEvent toggle(wxEVT_CHECKBOX, 103);
        toggle.SetEventObject(c);
        c->GetEventHandler()->ProcessEvent(toggle);
        // ChangeValue sets the text without sending wxEVT_TEXT, so the event built below is the
        // only one and the log holds a single entry for the edit box.
        static_cast<wxTextCtrl*>(edit->window)->ChangeValue("typed");
        wxCommandEvent text(wxEVT_TEXT, 101);
        text.SetEventObject(static_cast<wxWindow*>(edit->window));
        static_cast<wxWindow*>(edit->window)->GetEventHandler()->ProcessEvent(text);
    });
    // Each entry reads as window, code and control id: the button gives code 4 with 102. Only the
    // direct parent is told; neither the controls nor the frame above the panel log a command.
    EXPECT_EQ(log, (Lines{"Panel command 4 102", "Panel command 1 103", "Panel command 3 101"}));

    // Text through the handler, in UTF-8, cut to the caller's size.
    edit->setWindowText("Grüße");
    char buf[5];
    // With no buffer the call returns the length in bytes without the terminator: G, r and e take
    // one each, ü and ß two each, which makes 7.
    EXPECT_EQ(edit->getWindowText(nullptr, 0), 7);
    // Five bytes hold G, r, the two bytes of ü and the terminator, so the cut falls exactly
    // between two characters.
    EXPECT_EQ(edit->getWindowText(buf, 5), 0);
    EXPECT_STREQ(buf, "Grü");
    check->SetChecked(1);
    EXPECT_EQ(check->IsChecked(), 1);

    // Destroying the frame destroys the children: each hears OnDestroy, then Release.
    log.clear();
    frame->DestroyWnd();
    onGui([] { wxTheApp->ProcessIdle(); }); // a frame's deletion waits for idle time
    onGui([] {});
    EXPECT_TRUE(frame->released && panel->released && edit->released && button->released &&
                check->released);
    // The order is checked within each window only; the order between parent and children is left
    // open.
    for (HookWnd* w : {frame, panel, edit, button, check}) {
        const std::string name = w->className;
        auto d = std::find(log.begin(), log.end(), name + " destroy");
        auto r = std::find(log.begin(), log.end(), name + " release");
        EXPECT_TRUE(d != log.end() && r != log.end() && d < r) << name;
        EXPECT_EQ(w->window, nullptr);
        EXPECT_EQ(w->handler, nullptr);
        delete w;
    }
}

TEST_F(WxTest, GridHearsOnlyReleaseAndCloseMayBeRefused) {
    Lines log;
    auto* frame = new HookWnd("Frame", &log);
    auto* grid = new HookWnd("GridView", &log);
    ASSERT_EQ(frame->Create(g_handler, nullptr, "Grid", 0x1, 0, -1, 0, 0, 200, 150, -1, -1), 0);
    ASSERT_EQ(grid->Create(g_handler, frame, "", 0, 0, 7, 0, 0, 180, 120, -1, -1), 0);
    // No idle pass is needed before the check, unlike for a frame: the child's release is already
    // logged when DestroyWnd returns.
    grid->DestroyWnd();
    EXPECT_EQ(log, (Lines{"GridView release"}));

    // A close that may be refused asks OnClose; a forced one destroys without asking.
    log.clear();
    frame->closeAnswer = 0;
    frame->Close();
    onGui([] {});
    EXPECT_EQ(log, (Lines{"Frame close"}));
    EXPECT_NE(frame->window, nullptr);
    log.clear();
    // Close(true) tells wx that the close cannot be vetoed, so closeAnswer, still 0, has no say
    // and the frame goes.
    onGui([&] { static_cast<wxWindow*>(frame->window)->Close(true); });
    onGui([] { wxTheApp->ProcessIdle(); });
    EXPECT_TRUE(frame->released);
    EXPECT_EQ(std::count(log.begin(), log.end(), "Frame close"), 0);
    delete frame;
    delete grid;
}

TEST_F(WxTest, ApplicationActivationFollowsTheTopLevelWindows) {
    auto* a = new HookWnd("Frame");
    auto* b = new HookWnd("Frame");
    ASSERT_EQ(a->Create(g_handler, nullptr, "A", 0x1, 0, -1, 0, 0, 100, 80, -1, -1), 0);
    ASSERT_EQ(b->Create(g_handler, nullptr, "B", 0x1, 0, -1, 200, 0, 100, 80, -1, -1), 0);
    std::vector<bool> reports;
    onGui([&] {
        auto* frame = static_cast<DLLApp*>(g_handler)->eventTarget;
        // The report list belongs to the hidden main frame and may already hold entries from
        // earlier windows, so only those added after this point are compared.
        const size_t before = frame->activationReports().size();
        // Sending the activation events directly makes the sequence independent of a window
        // manager, which might activate windows in another order or not at all.
        auto send = [](HookWnd* w, bool active) {
            auto* win = static_cast<wxWindow*>(w->window);
            wxActivateEvent e(wxEVT_ACTIVATE, active, win->GetId());
            e.SetEventObject(win);
            win->GetEventHandler()->ProcessEvent(e);
        };
        send(a, true); // the application becomes active
        send(b, true); // B as well: no change
        send(a, false);
        frame->noteApplicationActivation(true); // wx's own notice of the same state: none
        send(b, false);                         // the last one goes: inactive
        frame->noteApplicationActivation(false);
        const std::vector<bool> all = frame->activationReports();
        reports.assign(all.begin() + long(before), all.end());
    });
    // Six notices give two reports. A's deactivation is silent because B is still active; only
    // B's, which leaves no window active, reports false.
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    a->DestroyWnd();
    b->DestroyWnd();
    onGui([] { wxTheApp->ProcessIdle(); });
    delete a;
    delete b;
}

TEST_F(WxTest, CaptureNestingAndLoss) {
    auto* frame = new HookWnd("Frame");
    ASSERT_EQ(frame->Create(g_handler, nullptr, "Capture", 0x1, 0, -1, 0, 0, 200, 150, -1, -1), 0);
    frame->Show(1);
    frame->CaptureMouse();
    frame->CaptureMouse();
    EXPECT_EQ(frame->captureDepth, 2);
    onGui([&] {
        auto* w = static_cast<wxWindow*>(frame->window);
        EXPECT_TRUE(w->HasCapture());
        wxMouseCaptureLostEvent lost(w->GetId());
        lost.SetEventObject(w);
        // This event is made up, so it resets captureDepth from 2 to 0 while wx itself still holds
        // the real capture. The direct ReleaseMouse on the next line gives that back.
        w->GetEventHandler()->ProcessEvent(lost);
        w->ReleaseMouse();
    });
    EXPECT_EQ(frame->captureDepth, 0);
    frame->ReleaseMouse(); // at depth 0: nothing reaches wx
    frame->DestroyWnd();
    onGui([] { wxTheApp->ProcessIdle(); });
    delete frame;
}

TEST_F(WxTest, MemoryPaintStruct) {
    PaintStruct* ps = g_handler->newMemoryPaintStruct(40, 30);
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(g_handler->newMemoryPaintStruct(-1, 5), nullptr);
    // Three bytes per pixel, red first, rows from the top without padding. at() turns a position
    // into an offset, so (22, 21) is (21 * 40 + 22) * 3 = 2586, and packs the bytes as 0xRRGGBB.
    std::vector<uint8_t> pixels(40 * 30 * 3);
    auto at = [&](int x, int y) {
        const uint8_t* p = &pixels[size_t(y * 40 + x) * 3];
        return (p[0] << 16) | (p[1] << 8) | p[2];
    };
    onGui([&] {
        // Pen and brush share one colour so that the border does not differ from the interior, and
        // every later check can compare with the same background.
        ps->setBrush(0x204060);
        ps->setPen(0x204060, 1);
        ps->drawRect(0, 0, 40, 30);
        // A transparent brush outlines only.
        ps->setBrush(-1);
        ps->setPen(0xFF0000, 1);
        ps->drawRect(5, 5, 10, 10);
        // Corners in the wrong order draw nothing.
        ps->setBrush(0x00FF00);
        ps->setPen(0x00FF00, 1);
        // The pixel (27, 15) read below lies between these swapped corners, so it would turn green
        // if they were put in order first.
        ps->drawRectCorners(30, 10, 25, 20);
        const uint8_t rgb[3 * 2 * 3] = {1,  2,  3,  4,  5,  6,  7,  8,  9,
                                        10, 11, 12, 13, 14, 15, 16, 17, 18};
        // The image covers x 20 to 22 and y 20 to 21. Its last triple 16, 17, 18 lands on (22, 21)
        // as 0x101112, and (23, 21) just beyond it must keep the background.
        ps->drawRGB(20, 20, 3, 2, rgb);
        EXPECT_EQ(ps->readPixels(pixels.data(), 40, 29), 0); // only its own size
        EXPECT_EQ(ps->readPixels(pixels.data(), 40, 30), 1);
    });
    EXPECT_EQ(at(0, 0), 0x204060);
    // The outline is drawn (cairo may blend its edge pixel a little).
    EXPECT_GE(at(5, 5) >> 16, 0xE0);
    EXPECT_LE(at(5, 5) & 0xFFFF, 0x1010);
    EXPECT_EQ(at(10, 10), 0x204060); // the interior untouched
    EXPECT_EQ(at(27, 15), 0x204060);
    EXPECT_EQ(at(20, 20), 0x010203);
    EXPECT_EQ(at(22, 20), 0x070809);
    EXPECT_EQ(at(22, 21), 0x101112);
    EXPECT_EQ(at(23, 21), 0x204060);
    g_handler->deleteMemoryPaintStruct(ps);
}

TEST_F(WxTest, CentredTextShiftsByHalfItsWidthRoundedDown) {
    PaintStruct* ps = g_handler->newMemoryPaintStruct(200, 40);
    ASSERT_NE(ps, nullptr);
    std::vector<uint8_t> left(200 * 40 * 3), centred(200 * 40 * 3);
    int width = 0, height = 0;
    // Scans column by column, so the result is the leftmost x with any ink. Looking at red alone
    // is enough for white text on black; a blank picture gives -1.
    auto firstInk = [](const std::vector<uint8_t>& px) {
        for (int x = 0; x < 200; ++x) {
            for (int y = 0; y < 40; ++y) {
                if (px[size_t(y * 200 + x) * 3] != 0) {
                    return x;
                }
            }
        }
        return -1;
    };
    onGui([&] {
        ps->setDefaultFont();
        ps->setTextColor(0xFFFFFF);
        ps->setTextBackground(-1);
        ps->getTextExtent("Wide text", &width, &height);
        const std::pair<std::vector<uint8_t>*, int> runs[] = {{&left, 0}, {&centred, 3}};
        for (const auto& [out, align] : runs) {
            // Painting everything black first removes the text of the previous run, which would
            // otherwise be found as ink again.
            ps->setBrush(0);
            ps->setPen(0, 1);
            ps->drawRect(0, 0, 200, 40);
            ps->drawText(100, 5, "Wide text", align, nullptr);
            ps->readPixels(out->data(), 200, 40);
        }
        ps->drawText(0, 0, nullptr, 0, nullptr); // nothing
    });
    ASSERT_GT(width, 0);
    // Comparing two drawings cancels the blank space before the first glyph, which both share. A
    // width of 61 would have to give a shift of 30.
    EXPECT_EQ(firstInk(left) - firstInk(centred), width / 2);
    g_handler->deleteMemoryPaintStruct(ps);
}

TEST_F(WxTest, ContentScaleFromAnInjectedDpiIsCached) {
    auto* frame = new HookWnd("Frame");
    ASSERT_EQ(frame->Create(g_handler, nullptr, "Scale", 0x1, 0, -1, 0, 0, 100, 100, -1, -1), 0);
    // Static so that the lambda can read it without a capture, and so that changing it later
    // alters what the source reports.
    static int dpi = 144;
    setDpiSource([](wxWindow*) { return dpi; });
    // Without the reset, a scale cached before the source was replaced could answer the first
    // query.
    resetContentScaleCache();
    double first = 0, cached = 0, refreshed = 0;
    onGui([&] {
        wxClientDC dc(static_cast<wxWindow*>(frame->window));
        PaintStruct_wx ps(&dc, nullptr);
        first = ps.getContentScale(0);
        dpi = 120;
        // The argument 0 accepts the cached scale, so the change to 120 goes unseen; 1 asks the
        // source again. 144 gives 1.5, but 120 gives 1.0 and not 1.25, so the scale is not the
        // plain ratio to 96.
        cached = ps.getContentScale(0);
        refreshed = ps.getContentScale(1);
    });
    EXPECT_EQ(first, 1.5);
    EXPECT_EQ(cached, 1.5);
    EXPECT_EQ(refreshed, 1.0);
    // Source and cache are both process-wide, so both are put back; otherwise later windows would
    // go on using the injected value.
    setDpiSource(nullptr);
    resetContentScaleCache();
    frame->DestroyWnd();
    onGui([] { wxTheApp->ProcessIdle(); });
    delete frame;
}

TEST_F(WxTest, SystemColoursAndOverrides) {
    int window = 0, adjusted = 0;
    onGui([&] {
        window = fromWx(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW));
        g_handler->getSysColor(10, &adjusted);
    });
    // The theme's window colour varies between machines, so the expected value is computed from
    // the live colour and not written as a constant.
    EXPECT_EQ(adjusted, adjustSysColor(10, window));
    // The override takes red in its lowest byte while getSysColor returns red in the highest,
    // hence 0x332211 comes back as 0x112233. Here 0 means accepted and 1, as for index 11,
    // refused.
    EXPECT_EQ(g_handler->setSysColorOverride(2, 0x00332211), 0);
    EXPECT_EQ(g_handler->setSysColorOverride(11, 0), 1);
    int c = 0;
    g_handler->getSysColor(2, &c);
    EXPECT_EQ(c, 0x112233);
    EXPECT_EQ(g_handler->getSysMetric(99), 0);
    EXPECT_GT(g_handler->getSysMetric(0), 0);
}

TEST_F(WxTest, HostileImagesLoadAsNull) {
    const std::string dir = ::testing::TempDir();
    struct Case {
        const char* name;
        std::string bytes;
    };
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes inside the literals; built from a plain char pointer, the
    // strings would end at the first one.
    const Case cases[] = {
        {"truncated.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0"s},
        {"empty.bmp", "BM"s + std::string(52, '\0')},
        {"huge.bmp",
         "BM\x36\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\xff\xff\0\0\xff\xff\0\0\x01\0\x18\0"s +
             std::string(24, '\0')},
        {"missing.png", ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        // Empty bytes mean that no file is written, which is how missing.png tests a path that
        // does not exist.
        if (!c.bytes.empty()) {
            FILE* f = std::fopen(path.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
            std::fclose(f);
        }
        int w = -1, h = -1;
        uint8_t* px = nullptr;
        onGui([&] { px = g_handler->loadImageRGB(path.c_str(), &w, &h); });
        EXPECT_EQ(px, nullptr) << c.name;
        // Does nothing for the null expected here; if a case did load, the caller would own the
        // array, and this keeps the failing run from leaking it.
        delete[] px;
    }
}

} // namespace
} // namespace TRNGUI
