/*
 * Checks that list boxes and combo boxes answer their messages as the header promises, mostly by
 * sending raw messages to controls of one dialog. The fixture builds that dialog before each test
 * and removes it afterwards, so items, selections and notices start empty. Expected values come
 * from reading the control back through messages or helpers such as selectedItems. Notifications
 * are checked through the list kept by the recording dialog procedure, which the fixture empties
 * once the dialog exists.
 */
#include "platform/os/win32/list_box.h"

#include "platform/os/win32/gdi.h"
#include "platform/os/win32/testing/dialog_recorder.h"
#include "platform/os/win32/window_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KovaOS;
using KovaOS::testing::notices;

// A made-up module handle. Registering the template, creating the dialog and unregistering must
// all use this same value, or the template would not be found or removed.
HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5200);
}

// One control id per style under test; cases and loops use them to tell the styles apart.
constexpr int kSingle = 10, kMulti = 11, kExtended = 12, kSorted = 13, kCombo = 14;

class ListBoxes : public ::testing::Test {
protected:
    void SetUp() override {
        using K = ControlKind;
        // Template 300 holds one control per id. kSorted is the only list box without LBS_NOTIFY,
        // and the last check of UserSelectionSendsOneSelChange depends on that.
        registerDialog(
            module(),
            {300,
             200,
             100,
             false,
             u"Lists",
             {{kSingle, K::ListBox, 0, 0, 50, 40, u"", false, u"", LBS_NOTIFY},
              {kMulti, K::ListBox, 0, 0, 50, 40, u"", false, u"", LBS_NOTIFY | LBS_MULTIPLESEL},
              {kExtended, K::ListBox, 0, 0, 50, 40, u"", false, u"", LBS_NOTIFY | LBS_EXTENDEDSEL},
              {kSorted, K::ListBox, 0, 0, 50, 40, u"", false, u"", LBS_SORT},
              {kCombo, K::DropDown, 0, 0, 50, 40, u""}}});
        dialog = createDialogParam(module(), 300, nullptr, KovaOS::testing::recordingDialogProc, 0);
        ASSERT_NE(dialog, nullptr);
        // Drops whatever creating the dialog recorded, so a test can count its own notices from
        // zero.
        KovaOS::testing::clearNotices();
    }
    // Windows go before the template they were made from, and the notices go last so that nothing
    // recorded during the teardown reaches the next test.
    void TearDown() override {
        resetWindows();
        unregisterResources(module());
        KovaOS::testing::clearNotices();
    }
    LRESULT send(int id, UINT msg, WPARAM w = 0, LPARAM l = 0) {
        return sendMessage(getDlgItem(dialog, id), msg, w, l);
    }
    // Adds the items in the order given and ignores the answers. The message is a parameter so
    // that the combo box can be filled with CB_ADDSTRING through the same helper.
    void add(int id, std::initializer_list<const char16_t*> items, UINT msg = LB_ADDSTRING) {
        for (const char16_t* t : items) {
            send(id, msg, 0, LPARAM(t));
        }
    }
    // Reads one item the way a caller must: ask for the length, then provide room for the text and
    // its terminator. The buffer is filled with '#', so the zero found at index n must have been
    // written by the control. For "c", n is 1 and "##" becomes 'c' and 0, which the resize trims
    // to "c". A negative length gives "<err>".
    std::u16string text(int id, int index, UINT lenMsg = LB_GETTEXTLEN, UINT msg = LB_GETTEXT) {
        const LRESULT n = send(id, lenMsg, WPARAM(index));
        if (n < 0) {
            return u"<err>";
        }
        std::u16string out(size_t(n) + 1, u'#');
        EXPECT_EQ(send(id, msg, WPARAM(index), LPARAM(out.data())), n);
        EXPECT_EQ(out[size_t(n)], 0);
        out.resize(size_t(n));
        return out;
    }
    // The capacity is passed on as the caller's count, so it must not exceed the 8 elements of the
    // buffer. An error gives {-99}, which stays distinct from the empty vector of a box with
    // nothing selected.
    std::vector<int> selItems(int id, int capacity) {
        std::vector<int> buf(8, -7);
        const LRESULT n = send(id, LB_GETSELITEMS, WPARAM(capacity), LPARAM(buf.data()));
        if (n < 0) {
            return {-99};
        }
        buf.resize(size_t(n));
        return buf;
    }
    HWND dialog = nullptr;
};

// Runs the same calls on a single, a multiple and an extended selection box. LB_SETCURSEL works
// only on the single one, and LB_SETSEL and LB_GETSELCOUNT only on the other two.
TEST_F(ListBoxes, SelectionByStyle) {
    // Each style answers the selection messages as Windows does.
    const struct {
        int id;
        LRESULT setCur, getCur, setSel, selCount;
        std::vector<int> selected; // LB_GETSELITEMS after the calls, {-99}: LB_ERR
    } cases[] = {
        {kSingle, 2, 2, LB_ERR, LB_ERR, {-99}},
        {kMulti, LB_ERR, 3, LB_OKAY, 2, {1, 3}},
        {kExtended, LB_ERR, 3, LB_OKAY, 2, {1, 3}},
    };
    for (const auto& c : cases) {
        add(c.id, {u"a", u"b", u"c", u"d"});
        // On the multiple-selection boxes this is refused and must leave item 2 unflagged, which
        // is why their rows expect {1, 3}.
        EXPECT_EQ(send(c.id, LB_SETCURSEL, 2), c.setCur) << c.id;
        // Select 3 then 1 (the caret ends on 1 for multiple selection), clear nothing else.
        EXPECT_EQ(send(c.id, LB_SETSEL, 1, 3), c.setSel) << c.id;
        send(c.id, LB_SETSEL, 1, 1);
        // Item 3 is already flagged, so the selection stays {1, 3}; the repeat moves the caret
        // from 1 back to 3, and that is the index LB_GETCURSEL answers in the multiple-selection
        // rows.
        send(c.id, LB_SETSEL, 1, 3);
        EXPECT_EQ(send(c.id, LB_GETCURSEL), c.getCur) << c.id;
        EXPECT_EQ(send(c.id, LB_GETSELCOUNT), c.selCount) << c.id;
        EXPECT_EQ(selItems(c.id, 8), c.selected) << c.id;
        // The single box still has item 2 from LB_SETCURSEL because its LB_SETSEL calls were
        // refused. The others have 1 and 3 flagged, so the two answers are reversed.
        EXPECT_EQ(send(c.id, LB_GETSEL, 1), c.id == kSingle ? 0 : 1) << c.id;
        EXPECT_EQ(send(c.id, LB_GETSEL, 2), c.id == kSingle ? 1 : 0) << c.id;
    }
    // The one selection moves.
    send(kSingle, LB_SETCURSEL, 0);
    EXPECT_EQ(selectedItems(getDlgItem(dialog, kSingle)), std::vector<int>{0});
    EXPECT_EQ(send(kSingle, LB_SETCURSEL, WPARAM(-1)), LB_ERR); // clears, answers LB_ERR
    EXPECT_EQ(send(kSingle, LB_GETCURSEL), LB_ERR);
    // LB_SETSEL with -1 applies to every item.
    send(kMulti, LB_SETSEL, 1, -1);
    EXPECT_EQ(selItems(kMulti, 8), (std::vector<int>{0, 1, 2, 3}));
    send(kMulti, LB_SETSEL, 0, -1);
    EXPECT_EQ(send(kMulti, LB_GETSELCOUNT), 0);
}

TEST_F(ListBoxes, SelItemsBoundedByTheCallersCount) {
    add(kExtended, {u"a", u"b", u"c", u"d", u"e"});
    // Flagged out of order, to show that the answer is ascending whatever the order of selection.
    for (int i : {4, 0, 2}) {
        send(kExtended, LB_SETSEL, 1, i);
    }
    EXPECT_EQ(selItems(kExtended, 8), (std::vector<int>{0, 2, 4}));
    // With room for two, the lowest two of the three selected indices are written.
    EXPECT_EQ(selItems(kExtended, 2), (std::vector<int>{0, 2}));
    // The filler -7 shows whether anything was written. A count of 0 is valid and answers 0, while
    // a negative count or a null buffer is an error; none of them may touch the buffer.
    std::vector<int> buf(4, -7);
    EXPECT_EQ(send(kExtended, LB_GETSELITEMS, 0, LPARAM(buf.data())), 0);
    EXPECT_EQ(send(kExtended, LB_GETSELITEMS, WPARAM(-1), LPARAM(buf.data())), LB_ERR);
    EXPECT_EQ(send(kExtended, LB_GETSELITEMS, 3, 0), LB_ERR); // null buffer with a count
    EXPECT_EQ(buf, std::vector<int>(4, -7));
}

// "Bravo" and "bravo" compare equal, so the one added later lands after the earlier one.
TEST_F(ListBoxes, SortedInsertionIgnoresCase) {
    add(kSorted, {u"delta", u"Bravo", u"alpha", u"Charlie", u"bravo"});
    std::vector<std::u16string> got;
    for (int i = 0; i < send(kSorted, LB_GETCOUNT); ++i) {
        got.push_back(text(kSorted, i));
    }
    EXPECT_EQ(got,
              (std::vector<std::u16string>{u"alpha", u"Bravo", u"bravo", u"Charlie", u"delta"}));
    // LB_INSERTSTRING puts an item where it is told, sorted or not.
    EXPECT_EQ(send(kSorted, LB_INSERTSTRING, 0, LPARAM(u"zulu")), 0);
    EXPECT_EQ(text(kSorted, 0), u"zulu");
    // The list is now zulu, alpha, Bravo, bravo, Charlie, delta. A start of -1 searches from index
    // 0 and finds "Charlie" at 4; the prefix "charl" finds nothing because the whole text must
    // match.
    EXPECT_EQ(send(kSorted, LB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"CHARLIE")), 4);
    EXPECT_EQ(send(kSorted, LB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"charl")), LB_ERR);
    // From after start, wrapping round.
    EXPECT_EQ(send(kSorted, LB_FINDSTRINGEXACT, 2, LPARAM(u"bravo")), 3);
    // The search after index 3 passes 4 and 5, wraps to 0 and reaches "Bravo" at 2 before it would
    // come back to 3.
    EXPECT_EQ(send(kSorted, LB_FINDSTRINGEXACT, 3, LPARAM(u"bravo")), 2);
}

TEST_F(ListBoxes, DeleteShiftsDataAndSelection) {
    for (int id : {kSingle, kExtended}) {
        add(id, {u"a", u"b", u"c", u"d"});
        for (int i = 0; i < 4; ++i) {
            // Data of 100 + i records each item's first index, so later reads show which item
            // moved where.
            send(id, LB_SETITEMDATA, WPARAM(i), LPARAM(100 + i));
        }
        if (id == kSingle) {
            send(id, LB_SETCURSEL, 2);
        } else {
            send(id, LB_SETSEL, 1, 2);
            send(id, LB_SETSEL, 1, 3);
        }
        // Deleting answers the number of items left. "b", "c" and "d" move down by one, so data
        // 103 is now at index 2 and the selection follows its items: 2 becomes 1, and {2, 3}
        // becomes {1, 2}.
        EXPECT_EQ(send(id, LB_DELETESTRING, 0), 3) << id;
        EXPECT_EQ(send(id, LB_GETITEMDATA, 0), 101) << id;
        EXPECT_EQ(send(id, LB_GETITEMDATA, 2), 103) << id;
        EXPECT_EQ(text(id, 1), u"c") << id;
        const std::vector<int> expected =
            id == kSingle ? std::vector<int>{1} : std::vector<int>{1, 2};
        EXPECT_EQ(selectedItems(getDlgItem(dialog, id)), expected) << id;
        // Deleting the selected item of a single-selection box leaves none.
        if (id == kSingle) {
            send(id, LB_DELETESTRING, 1);
            EXPECT_EQ(send(id, LB_GETCURSEL), LB_ERR);
        }
        // An insert before moves the data along.
        send(id, LB_INSERTSTRING, 0, LPARAM(u"new"));
        // A new item starts with data 0, and "b" takes its 101 along to index 1.
        EXPECT_EQ(send(id, LB_GETITEMDATA, 0), 0) << id;
        EXPECT_EQ(send(id, LB_GETITEMDATA, 1), 101) << id;
    }
}

TEST_F(ListBoxes, IndicesOutOfRangeAnswerErrorAndWriteNothing) {
    add(kSingle, {u"a", u"b"});
    // The bad indices are a negative one, the count itself, and 1 << 40, whose low 32 bits are
    // zero: code that narrowed the index to int before checking it would take it for item 0.
    for (const WPARAM bad : {WPARAM(-1), WPARAM(2), WPARAM(1) << 40}) {
        char16_t buf[4] = {u'#', u'#', u'#', u'#'};
        EXPECT_EQ(send(kSingle, LB_GETTEXT, bad, LPARAM(buf)), LB_ERR);
        EXPECT_EQ(buf[0], u'#');
        EXPECT_EQ(send(kSingle, LB_GETTEXTLEN, bad), LB_ERR);
        EXPECT_EQ(send(kSingle, LB_GETITEMDATA, bad), LB_ERR);
        EXPECT_EQ(send(kSingle, LB_SETITEMDATA, bad, 5), LB_ERR);
        EXPECT_EQ(send(kSingle, LB_DELETESTRING, bad), LB_ERR);
        EXPECT_EQ(send(kSingle, LB_GETSEL, bad), LB_ERR);
        EXPECT_EQ(send(kSingle, LB_SETCURSEL, bad), LB_ERR);
    }
    EXPECT_EQ(send(kSingle, LB_INSERTSTRING, 3, LPARAM(u"x")), LB_ERR);
    EXPECT_EQ(send(kSingle, LB_GETTEXT, 0, 0), LB_ERR); // no buffer
    // Still two items, so neither the refused deletions nor the refused insertion changed the
    // list.
    EXPECT_EQ(send(kSingle, LB_GETCOUNT), 2);
    EXPECT_EQ(send(kMulti, LB_SETSEL, 1, 0), LB_ERR); // an empty list
}

TEST_F(ListBoxes, KeptSettingsAnswerBack) {
    const int stops[] = {20, 60};
    EXPECT_EQ(send(kSingle, LB_SETTABSTOPS, 2, LPARAM(stops)), 1);
    EXPECT_EQ(listBoxTabStops(getDlgItem(dialog, kSingle)), (std::vector<int>{20, 60}));
    // A count of 2 with no array is refused with 0.
    EXPECT_EQ(send(kSingle, LB_SETTABSTOPS, 2, 0), 0);
    send(kSingle, LB_SETCOLUMNWIDTH, 75);
    EXPECT_EQ(listBoxColumnWidth(getDlgItem(dialog, kSingle)), 75);
    send(kSingle, LB_SETHORIZONTALEXTENT, 300);
    EXPECT_EQ(send(kSingle, LB_GETHORIZONTALEXTENT), 300);
    const HFONT font = createFont(-11, 0, 0, 0, 400, false, false, false, 0, 0, 0, 0, 0, u"Arial");
    send(kSingle, WM_SETFONT, WPARAM(font), 1);
    EXPECT_EQ(HFONT(send(kSingle, WM_GETFONT)), font);
    // The test made the font and deletes it, but only after the box has answered with the same
    // handle.
    deleteObject(font);
}

TEST_F(ListBoxes, UserSelectionSendsOneSelChange) {
    add(kExtended, {u"a", u"b", u"c"});
    add(kSingle, {u"a", u"b", u"c"});
    add(kSorted, {u"a"});
    const HWND extended = getDlgItem(dialog, kExtended);
    // Two items given out of order still make one notice, and the selection reads back as {0, 2}.
    EXPECT_TRUE(user::selectItems(extended, {2, 0}));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].msg, WM_COMMAND);
    EXPECT_EQ(notices()[0].id, kExtended);
    EXPECT_EQ(notices()[0].code, LBN_SELCHANGE);
    EXPECT_EQ(notices()[0].lParam, LPARAM(extended));
    EXPECT_EQ(selectedItems(extended), (std::vector<int>{0, 2}));
    // Refused: an index outside, several on a single-selection box; nothing changes.
    EXPECT_FALSE(user::selectItems(extended, {1, 3}));
    EXPECT_FALSE(user::selectItems(getDlgItem(dialog, kSingle), {0, 1}));
    EXPECT_FALSE(user::selectItems(getDlgItem(dialog, kCombo), {0}));
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(selectedItems(extended), (std::vector<int>{0, 2}));
    // select on a list box, and a double click.
    user::select(getDlgItem(dialog, kSingle), 1);
    EXPECT_TRUE(user::doubleClickItem(getDlgItem(dialog, kSingle), 2));
    // One notice from the first selection, one from select, and two from the double click, where
    // LBN_SELCHANGE comes before LBN_DBLCLK.
    ASSERT_EQ(notices().size(), 4u);
    EXPECT_EQ(notices()[1].code, LBN_SELCHANGE);
    EXPECT_EQ(notices()[2].code, LBN_SELCHANGE);
    EXPECT_EQ(notices()[3].code, LBN_DBLCLK);
    EXPECT_EQ(selectedItems(getDlgItem(dialog, kSingle)), std::vector<int>{2});
    // Without LBS_NOTIFY the parent hears nothing.
    EXPECT_TRUE(user::selectItems(getDlgItem(dialog, kSorted), {0}));
    EXPECT_EQ(notices().size(), 4u);
}

// Follows item data 11 and 22 through an insertion and a deletion at the front: they move from
// indices 0 and 1 to 1 and 2, then back. The 300-unit name shows that a long text comes back
// whole.
TEST_F(ListBoxes, ComboTextsAreWholeAndDataSurvives) {
    const std::u16string longName(300, u'p');
    add(kCombo, {u"one", u"two"}, CB_ADDSTRING);
    send(kCombo, CB_SETITEMDATA, 0, 11);
    send(kCombo, CB_SETITEMDATA, 1, 22);
    EXPECT_EQ(send(kCombo, CB_INSERTSTRING, 0, LPARAM(longName.c_str())), 0);
    // An index of -1 appends; with three items present the new one gets index 3.
    EXPECT_EQ(send(kCombo, CB_INSERTSTRING, WPARAM(-1), LPARAM(u"last")), 3);
    EXPECT_EQ(send(kCombo, CB_GETLBTEXTLEN, 0), 300);
    // 300 units and the terminator. The string built from buf.data() below stops at that
    // terminator, so it must have been written.
    std::vector<char16_t> buf(301, u'#');
    EXPECT_EQ(send(kCombo, CB_GETLBTEXT, 0, LPARAM(buf.data())), 300);
    EXPECT_EQ(std::u16string(buf.data()), longName);
    EXPECT_EQ(send(kCombo, CB_GETITEMDATA, 1), 11);
    EXPECT_EQ(send(kCombo, CB_GETITEMDATA, 2), 22);
    EXPECT_EQ(send(kCombo, CB_DELETESTRING, 0), 3);
    EXPECT_EQ(send(kCombo, CB_GETITEMDATA, 0), 11);
    EXPECT_EQ(send(kCombo, CB_GETITEMDATA, 1), 22);
    EXPECT_EQ(send(kCombo, CB_GETCOUNT), 3);
    EXPECT_EQ(send(kCombo, CB_FINDSTRINGEXACT, WPARAM(-1), LPARAM(u"TWO")), 1);
    EXPECT_EQ(send(kCombo, CB_GETLBTEXTLEN, 3), CB_ERR);
    EXPECT_EQ(send(kCombo, CB_GETLBTEXT, WPARAM(-1), LPARAM(buf.data())), CB_ERR);
    EXPECT_EQ(send(kCombo, CB_GETITEMDATA, 3), CB_ERR);
    EXPECT_EQ(send(kCombo, CB_SETDROPPEDWIDTH, 180), 180);
    EXPECT_EQ(send(kCombo, CB_GETDROPPEDWIDTH), 180);
    EXPECT_EQ(send(kCombo, CB_SETCURSEL, 1), 1);
    // An index out of range answers CB_ERR and also clears the selection made just before, as the
    // next check shows.
    EXPECT_EQ(send(kCombo, CB_SETCURSEL, 7), CB_ERR);
    EXPECT_EQ(send(kCombo, CB_GETCURSEL), CB_ERR);
    send(kCombo, CB_RESETCONTENT);
    EXPECT_EQ(send(kCombo, CB_GETCOUNT), 0);
}

// Makes controls by class name instead of from a template. For a child window the HMENU argument
// carries the control id, here 40.
TEST_F(ListBoxes, TemplatesAndClassesMakeListBoxes) {
    const HWND made =
        createWindowEx(0, u"LISTBOX", u"", WS_CHILD | LBS_MULTIPLESEL, 0, 0, 50, 50, dialog,
                       reinterpret_cast<HMENU>(intptr_t(40)), module(), nullptr);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(controlKind(made), ControlKind::ListBox);
    sendMessage(made, LB_ADDSTRING, 0, LPARAM(u"x"));
    // LB_SETSEL is refused by a single-selection box, so LB_OKAY shows that the style given to
    // createWindowEx took effect.
    EXPECT_EQ(sendMessage(made, LB_SETSEL, 1, 0), LB_OKAY);
    EXPECT_EQ(controlKind(createWindowEx(0, u"ComboBox", u"", WS_CHILD | CBS_DROPDOWNLIST, 0, 0, 50,
                                         50, dialog, nullptr, module(), nullptr)),
              ControlKind::DropDown);
}

} // namespace
