// The mode-1 shutdown with two nested modal dialogs open: the newer is cancelled and destroyed
// first, then the older, then the frame; the GUI thread ends. A process of its own: wx is not
// started twice in one process.
#include "fluid/ui/wx/dll_app.h"

#include <wx/dialog.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TRNGUI {
namespace {

std::mutex g_lock;
std::vector<std::string> g_order;

void note(const std::string& s) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_order.push_back(s);
}

class NamedDialog final : public wxDialog {
public:
    explicit NamedDialog(const char* name)
        : wxDialog(nullptr, wxID_ANY, name, wxDefaultPosition, wxSize(120, 80)) {}
    ~NamedDialog() override { note("destroyed " + GetTitle().ToStdString()); }
};

class FrameWnd final : public GenWnd {
public:
    FrameWnd() { setClassName("Frame"); }
    void OnDestroy() override { note("frame destroyed"); }
    void Release() override {}
};

// Opens a modal dialog; runs inside whatever loop is running (the older dialog's, for the
// newer one), so the GUI thread stays in both modal loops.
struct OpenModal final : ExecuteCallback {
    const char* name;
    std::atomic<int>& open;
    OpenModal(const char* n, std::atomic<int>& o) : name(n), open(o) {}
    void execute(GUIHandler*) override {
        auto* d = new NamedDialog(name);
        ++open;
        const int code = d->ShowModal();
        note(std::string("returned ") + name + " " + std::to_string(code));
    }
};

TEST(WxShutdown, NestedModalDialogsCloseNewestFirstThenTheFrame) {
    GUIHandler* handler = startGuiThread(nullptr);
    if (!handler) {
        GTEST_SKIP() << "wx could not start (no display)";
    }
    FrameWnd frame;
    ASSERT_EQ(frame.Create(handler, nullptr, "Main", 0x1000001, 0, -1, 0, 0, 200, 100, -1, -1), 0);
    std::atomic<int> open{0};
    handler->execCallbackAsync(new OpenModal("older", open));
    while (open < 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    handler->execCallbackAsync(new OpenModal("newer", open));
    while (open < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handler->setExiting(true);
    handler->shutdown(); // returns once the GUI thread has ended
    const std::vector<std::string> expected{"returned newer 5101", "destroyed newer",
                                            "returned older 5101", "destroyed older"};
    std::lock_guard<std::mutex> hold(g_lock);
    ASSERT_GE(g_order.size(), 4u);
    // The dialog's code returns before the tracker destroys it at idle time: compare by order.
    auto pos = [&](const std::string& s) {
        return std::find(g_order.begin(), g_order.end(), s) - g_order.begin();
    };
    for (const std::string& s : expected) {
        EXPECT_LT(size_t(pos(s)), g_order.size()) << s;
    }
    EXPECT_LT(pos("destroyed newer"), pos("destroyed older"));
    EXPECT_LT(pos("returned newer 5101"), pos("returned older 5101"));
    EXPECT_LT(pos("destroyed older"), pos("frame destroyed"));
}

} // namespace
} // namespace TRNGUI
