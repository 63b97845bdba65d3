/*
 * Checks that idle handlers run once each, in registration order and on the attached thread only,
 * and that a removal during a round takes effect within it.
 */
#include "platform/host/ui_pump.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace KovaHost {
namespace {

struct Recorder final : UiPump::IdleHandler {
    Recorder(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    void onIdle() override {
        log.push_back(name);
        // Removing from inside onIdle also shows that the pump does not hold its lock during the
        // call.
        if (removeOther) {
            UiPump::removeIdleHandler(removeOther);
        }
    }
    std::vector<std::string>& log;
    std::string name;
    UiPump::IdleHandler* removeOther = nullptr;
};

TEST(UiPump, HandlersRunOnTheUiThreadOnly) {
    std::vector<std::string> log;
    Recorder a(log, "a"), b(log, "b");
    UiPump::attachCurrentThread();
    EXPECT_TRUE(UiPump::onUiThread());
    ASSERT_TRUE(UiPump::addIdleHandler(&a));
    ASSERT_TRUE(UiPump::addIdleHandler(&b));
    EXPECT_TRUE(UiPump::addIdleHandler(&a)); // kept once
    std::thread other([&] {
        EXPECT_FALSE(UiPump::onUiThread());
        EXPECT_FALSE(UiPump::addIdleHandler(&b));
        UiPump::runIdle(); // not the UI thread: runs nothing
    });
    // Joining first makes the log safe to read here without a lock.
    other.join();
    EXPECT_TRUE(log.empty());
    UiPump::runIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    // A handler removing a later one in the same round: the later one does not run.
    log.clear();
    a.removeOther = &b;
    UiPump::runIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
    // The handlers are locals of this test while the pump's list outlives it, so both must be gone
    // by the end; a has already removed b.
    UiPump::removeIdleHandler(&a);
    log.clear();
    UiPump::runIdle();
    EXPECT_TRUE(log.empty());
}

} // namespace
} // namespace KovaHost
