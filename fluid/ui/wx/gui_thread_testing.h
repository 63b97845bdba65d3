// The wx GUI thread a test program shares (mode 1): started once before its tests, ended
// after them, and a way to run code on it from the test's thread.
#pragma once

#include "fluid/ui/wx/dll_app.h"

#include <gtest/gtest.h>

#include <functional>

namespace TRNGUI::wxtest {

// Null when the GUI thread could not start (no display): tests skip on it.
inline GUIHandler* g_handler = nullptr;

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_handler = startGuiThread(nullptr); }
    void TearDown() override {
        if (g_handler) {
            g_handler->setExiting(true);
            g_handler->shutdown();
            g_handler = nullptr;
        }
    }
};

inline const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Runs f on the GUI thread and waits.
inline void onGui(const std::function<void()>& f) {
    struct Call final : ExecuteCallback {
        const std::function<void()>& f;
        explicit Call(const std::function<void()>& f) : f(f) {}
        void execute(GUIHandler*) override { f(); }
    } call(f);
    g_handler->execCallback(&call, 1);
}

} // namespace TRNGUI::wxtest
