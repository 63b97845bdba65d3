// Calls that arrive before the application has made its hidden main frame: nothing could run
// them, so they must come back at once instead of waiting forever. A process of its own: the
// application object here is never started.
#include "fluid/ui/wx/dll_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace TRNGUI {
namespace {

std::atomic<int> g_live{0};

struct Flagging final : ExecuteCallback {
    std::atomic<bool>* ran;
    explicit Flagging(std::atomic<bool>* r) : ran(r) { ++g_live; }
    ~Flagging() override { --g_live; }
    void execute(GUIHandler*) override { *ran = true; }
};

struct Counting final : ThreadCallback {
    int calls = 0;
    void whileWaiting(void*) override { ++calls; }
};

TEST(WxBeforeTheMainFrame, CallsReturnWithoutRunning) {
    auto app = std::make_unique<DLLApp>();
    ASSERT_EQ(app->eventTarget, nullptr);
    std::atomic<bool> ran{false};
    Counting waiting;
    // From a thread that is not the GUI thread, as a render thread would call.
    std::thread caller([&] {
        EXPECT_FALSE(app->isGuiThread());
        EXPECT_EQ(app->addThreadCallback(&waiting), 0);
        Flagging sync(&ran);
        EXPECT_EQ(app->execCallback(&sync, 1), 0);
        EXPECT_EQ(app->execCallbackAsync(new Flagging(&ran)), 0);
        EXPECT_EQ(app->removeThreadCallback(&waiting), 0);
    });
    caller.join();
    EXPECT_FALSE(ran.load());
    EXPECT_EQ(waiting.calls, 0);
    // The asynchronous closure was deleted unrun, not leaked.
    EXPECT_EQ(g_live.load(), 0);
    app.reset();
    EXPECT_EQ(DLLApp::instance(), nullptr);
}

} // namespace
} // namespace TRNGUI
