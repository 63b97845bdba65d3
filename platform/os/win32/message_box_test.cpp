/*
 * Checks message boxes end to end through the modal dialog layer: one test runs the boxes with
 * nothing scripted and expects the Escape answer of each type, the other queues scripted presses
 * and expects the boxes to consume them in order. What a box showed is read back from the recorded
 * dialog calls.
 */
#include "platform/os/win32/message_box.h"

#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace KovaOS;

// The buttons of the box's template, in order, from the modal record.
std::vector<int> buttonsOf(const user::DialogCall& call) {
    std::vector<int> ids;
    for (const ParsedControl& c : call.controls) {
        // 0x80 is the button class, so the two static controls (0x82) are left out.
        if (c.classOrdinal == 0x80) {
            ids.push_back(int(c.id));
        }
    }
    return ids;
}

TEST(MessageBoxes, ButtonsAndTheAnswerOfAnEmptyQueue) {
    const struct {
        UINT type;
        std::vector<int> buttons;
        int escape;
    } cases[] = {
        {MB_OK, {IDOK}, IDOK},
        {MB_OKCANCEL, {IDOK, IDCANCEL}, IDCANCEL},
        {MB_YESNO, {IDYES, IDNO}, IDNO},
        {MB_YESNOCANCEL, {IDYES, IDNO, IDCANCEL}, IDCANCEL},
    };
    EXPECT_EQ(MB_OK, 0u);
    EXPECT_EQ(MB_OKCANCEL, 1u);
    EXPECT_EQ(MB_YESNO, 4u);
    for (const auto& c : cases) {
        // With no action scripted the box's loop runs dry, and the call still returns, with the id
        // Escape would give.
        EXPECT_EQ(messageBoxW(nullptr, u"Text", u"Caption", c.type), c.escape) << c.type;
        const user::DialogCall& call = user::dialogCalls().back();
        EXPECT_EQ(call.title, u"Caption");
        EXPECT_EQ(buttonsOf(call), c.buttons) << c.type;
        bool text = false;
        for (const ParsedControl& k : call.controls) {
            text = text || (int(k.id) == MESSAGE_BOX_TEXT_ID && k.text == u"Text");
        }
        EXPECT_TRUE(text) << c.type;
    }
}

TEST(MessageBoxes, ScriptedPressesAnswerInTurn) {
    user::script([] { user::press(IDYES); });
    // Both presses are queued before a box opens; the first box ends on its press and leaves the
    // other for the second.
    user::script([] { user::press(IDNO); });
    EXPECT_EQ(messageBoxW(nullptr, u"First?", u"One", MB_YESNO | MB_ICONQUESTION), IDYES);
    EXPECT_EQ(messageBoxW(nullptr, u"Second?", u"Two", MB_YESNO), IDNO);
    user::script([] { user::press(IDOK); });
    EXPECT_EQ(messageBoxW(nullptr, u"Done", u"Three", MB_OKCANCEL), IDOK);
    EXPECT_TRUE(topLevelWindows().empty());
}

} // namespace
