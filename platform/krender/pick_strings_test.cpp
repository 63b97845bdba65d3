/*
 * Drives the picker without a user: a script that selects rows and presses a button is set up
 * before each blocking call, then the answer and the indices are checked. One Tab serves all three
 * runs, so what an earlier run left in it tests the clearing in the next.
 */
#include "platform/krender/pick_strings.h"

#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/message_queue.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Copies the Tab to a vector so that a whole selection compares in one step.
std::vector<int> indices(const Tab<int>& t) {
    std::vector<int> out;
    for (int i = 0; i < t.Count(); ++i) {
        out.push_back(t[i]);
    }
    return out;
}

TEST(PickStrings, ChosenIndicesAfterOkNothingAfterCancel) {
    Tab<const MCHAR*> items;
    const MCHAR* texts[] = {u"Event 01", u"Event 02", u"Event 03"};
    items.Append(3, texts);
    Tab<int> selected;
    const int none = -1;
    selected.Append(1, &none); // emptied first
    KovaOS::user::script([] {
        const KovaOS::HWND d = KovaOS::user::modalDialog();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(KovaOS::getWindowText(d), u"Pick particle flow events");
        EXPECT_TRUE(
            KovaOS::user::selectItems(KovaOS::getDlgItem(d, KUtils::kPickStringsList), {0, 2}));
        KovaOS::user::press(1);
    });
    EXPECT_TRUE(KUtils::showPickStringsDlg(nullptr, u"Pick particle flow events", items, selected));
    EXPECT_EQ(indices(selected), (std::vector<int>{0, 2}));

    KovaOS::user::script([] {
        const KovaOS::HWND d = KovaOS::user::modalDialog();
        // Row 1 is selected before Cancel, so an empty result shows that the choice was dropped,
        // along with the 0 and 2 of the first run.
        KovaOS::user::selectItems(KovaOS::getDlgItem(d, KUtils::kPickStringsList), {1});
        KovaOS::user::press(2);
    });
    EXPECT_FALSE(KUtils::showPickStringsDlg(nullptr, u"Pick", items, selected));
    EXPECT_EQ(selected.Count(), 0);

    const size_t dialogs = KovaOS::user::dialogCalls().size();
    EXPECT_FALSE(KUtils::showPickStringsDlg(nullptr, u"Pick", Tab<const MCHAR*>(), selected));
    EXPECT_EQ(selected.Count(), 0);
    EXPECT_EQ(KovaOS::user::dialogCalls().size(), dialogs) << "no items: no dialog";
    KovaOS::resetWindows();
}

} // namespace
