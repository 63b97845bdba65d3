/*
 * Checks how a tracked menu turns queued answers into commands, that destroyed menus are refused,
 * and that shell calls are recorded. The menu tests share an owner window whose messages go to a
 * recorder, and a menu with a plain, a separator, a greyed and a checked entry. Each answer is
 * queued before the menu is tracked, and the owner's messages are pumped before the recorder is
 * read.
 */
#include "platform/os/win32/menu.h"

#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/shell.h"
#include "platform/os/win32/testing/recording_window.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace KovaOS;
using KovaOS::testing::recorder;
using KovaOS::testing::recordingModule;

class Menus : public ::testing::Test {
protected:
    void SetUp() override {
        recordingModule();
        // trackPopupMenu refuses an invalid owner, so a real window is needed.
        owner = createWindowEx(0, u"Recorder", u"", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                               recordingModule(), nullptr);
        menu = createPopupMenu();
        appendMenu(menu, MF_STRING, 100, u"Open");
        appendMenu(menu, MF_SEPARATOR, 0, nullptr);
        appendMenu(menu, MF_STRING | MF_GRAYED, 101, u"Delete");
        appendMenu(menu, MF_STRING | MF_CHECKED, 102, u"Snap");
        recorder() = {};
    }
    void TearDown() override {
        destroyMenu(menu);
        resetWindows();
        recorder() = {};
    }
    HWND owner = nullptr;
    HMENU menu = nullptr;
};

// The greyed 101, the unknown 555, an empty queue and 0 all dismiss the menu. The checked 102 can
// be chosen: without TPM_RETURNCMD the call answers 1 and the owner gets the command.
TEST_F(Menus, AnswersFromTheQueue) {
    const struct {
        std::optional<int> answer; // none: nothing queued
        UINT flags;
        int result;
        int command; // reaching the owner, 0 for none
    } cases[] = {
        {100, TPM_RETURNCMD, 100, 0}, {102, 0, 1, 102},
        {101, TPM_RETURNCMD, 0, 0},   {101, 0, 0, 0},
        {555, TPM_RETURNCMD, 0, 0},   {std::nullopt, 0, 0, 0},
        {0, TPM_RETURNCMD, 0, 0},
    };
    for (const auto& c : cases) {
        recorder().clear();
        if (c.answer) {
            user::queueMenuAnswer(*c.answer);
        }
        EXPECT_EQ(trackPopupMenu(menu, c.flags, 40, 50, 0, owner, nullptr), c.result);
        MSG m;
        // The command is posted, so it reaches the recorder only when the queue is drained.
        while (peekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            dispatchMessage(&m);
        }
        const auto commands = recorder().of(WM_COMMAND);
        if (c.command) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(loWord(commands[0].wParam), c.command);
        } else {
            EXPECT_TRUE(commands.empty());
        }
    }
    const MenuCall& last = user::menuCalls().back();
    ASSERT_EQ(last.entries.size(), 4u);
    EXPECT_EQ(last.entries[2].text, u"Delete");
    EXPECT_EQ(last.entries[2].flags & MF_GRAYED, MF_GRAYED);
    EXPECT_EQ(last.entries[1].flags, MF_SEPARATOR);
    EXPECT_EQ(last.x, 40);
    EXPECT_EQ(last.y, 50);
    EXPECT_EQ(last.owner, owner);
}

TEST_F(Menus, DestroyedMenusAreRefused) {
    const HMENU m = createPopupMenu();
    EXPECT_TRUE(destroyMenu(m));
    EXPECT_FALSE(appendMenu(m, MF_STRING, 1, u"x"));
    user::queueMenuAnswer(1);
    EXPECT_EQ(trackPopupMenu(m, TPM_RETURNCMD, 0, 0, 0, owner, nullptr), 0);
}

TEST(Shell, ShellExecuteRecordsAndOpensNothing) {
    const size_t before = shellCalls().size();
    // Windows reports success from ShellExecute as a value above 32.
    EXPECT_GT(reinterpret_cast<uintptr_t>(
                  shellExecute(nullptr, u"open", u"https://example.org", nullptr, nullptr, 1)),
              32u);
    ASSERT_EQ(shellCalls().size(), before + 1);
    EXPECT_EQ(shellCalls().back().verb, u"open");
    EXPECT_EQ(shellCalls().back().file, u"https://example.org");
    resetWindows();
    EXPECT_TRUE(shellCalls().empty());
}

} // namespace
