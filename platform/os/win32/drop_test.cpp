// Dropped files and tooltips.
#include "platform/os/win32/drop.h"

#include "platform/os/win32/rich_edit.h"
#include "platform/os/win32/testing/dialog_recorder.h"
#include "platform/os/win32/tooltip.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KovaOS;
using KovaOS::testing::notices;

// Serves as the key under which SetUp registers the dialog and TearDown removes it.
HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5500);
}

// The drops the dialog procedure got, each read whole and finished.
std::vector<std::vector<std::u16string>>& received() {
    static std::vector<std::vector<std::u16string>> r;
    return r;
}

// Asks for the count, then for the length and the text of each path. It does not finish the
// handle; that is left to the caller.
std::vector<std::u16string> readDrop(HDROP drop) {
    std::vector<std::u16string> paths;
    const UINT n = dragQueryFile(drop, 0xFFFFFFFFu, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
        // The length plus one for the terminator, which pop_back takes off again: u"/b" needs 3
        // units and ends as 2.
        std::u16string p(dragQueryFile(drop, i, nullptr, 0) + 1, u'#');
        dragQueryFile(drop, i, p.data(), UINT(p.size()));
        p.pop_back();
        paths.push_back(p);
    }
    return paths;
}

// Takes WM_DROPFILES itself and finishes the handle, so liveDropCount should be back at 0 after
// each drop. Other messages go on to the recorder, whose notices the rich edit test reads.
INT_PTR dropProc(HWND d, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DROPFILES) {
        received().push_back(readDrop(HDROP(w)));
        dragFinish(HDROP(w));
        return 0;
    }
    return KovaOS::testing::recordingDialogProc(d, msg, w, l);
}

class Drops : public ::testing::Test {
protected:
    void SetUp() override {
        using K = ControlKind;
        // The rich edit can take a drop by its event mask, while the button has no interest in
        // drops and shows how one rises to the parent.
        registerDialog(module(), {600,
                                  200,
                                  100,
                                  false,
                                  u"Drops",
                                  {{30, K::RichEdit, 0, 0, 100, 50, u""},
                                   {31, K::Button, 0, 60, 40, 12, u"B"}}});
        dialog = createDialogParam(module(), 600, nullptr, dropProc, 0);
        ASSERT_NE(dialog, nullptr);
        // Anything recorded while the dialog was being created would upset the counts in the
        // tests.
        KovaOS::testing::clearNotices();
        received().clear();
        setDiagnosticSink([](const std::string& m) { diagnostics().push_back(m); });
    }
    void TearDown() override {
        resetWindows();
        // SetUp registers dialog 600 under the same module for each test, so it is taken away
        // here.
        unregisterResources(module());
        KovaOS::testing::clearNotices();
        setDiagnosticSink(nullptr);
        diagnostics().clear();
    }
    static std::vector<std::string>& diagnostics() {
        static std::vector<std::string> d;
        return d;
    }
    HWND dialog = nullptr;
};

// While neither the dialog nor the button has WS_EX_ACCEPTFILES, the calls answer true but make no
// handle. Once the dialog accepts, it gets its own drops and those on the button.
TEST_F(Drops, OnlyWindowsThatAcceptDropsGetThem) {
    const std::vector<std::u16string> two{u"/tmp/a.osl", u"/tmp/b.osl"};
    EXPECT_TRUE(user::dropFiles(dialog, two));
    EXPECT_TRUE(user::dropFiles(getDlgItem(dialog, 31), two));
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(liveDropCount(), 0u);
    dragAcceptFiles(dialog, true);
    EXPECT_TRUE(user::dropFiles(dialog, two));
    EXPECT_TRUE(user::dropFiles(getDlgItem(dialog, 31), {u"/x"})); // reaches the dialog
    ASSERT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[0], two);
    EXPECT_EQ(received()[1], std::vector<std::u16string>{u"/x"});
    EXPECT_EQ(liveDropCount(), 0u);
    // Taking the flag away again must leave the count at 2.
    dragAcceptFiles(dialog, false);
    EXPECT_TRUE(user::dropFiles(dialog, two));
    EXPECT_EQ(received().size(), 2u);
}

TEST_F(Drops, QueriesNeverWritePastTheBuffer) {
    const std::u16string path = u"/folder/file.txt"; // 16 units
    const HDROP drop = detail::newDrop({path, u"/b"});
    EXPECT_EQ(dragQueryFile(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
    EXPECT_EQ(dragQueryFile(drop, 0, nullptr, 0), 16u);
    // Exactly enough room, more than enough, a cut, and room for the terminator alone.
    const struct {
        UINT capacity, answer;
        std::u16string text;
    } cases[] = {{17, 16, path}, {64, 16, path}, {8, 7, u"/folder"}, {1, 0, u""}};
    for (const auto& c : cases) {
        // Four guard units follow the stated capacity. The first of them is checked below, where a
        // terminator written one too far would land.
        std::vector<char16_t> buf(c.capacity + 4, u'#');
        EXPECT_EQ(dragQueryFile(drop, 0, buf.data(), c.capacity), c.answer) << c.capacity;
        EXPECT_EQ(std::u16string(buf.data()), c.text) << c.capacity;
        EXPECT_EQ(buf[c.capacity], u'#') << c.capacity;
    }
    // The refused queries must leave this buffer alone, so its first unit is compared after them
    // and once more after the handle is finished.
    char16_t untouched[4] = {u'#', u'#', u'#', u'#'};
    EXPECT_EQ(dragQueryFile(drop, 0, untouched, 0), 0u);
    EXPECT_EQ(dragQueryFile(drop, 2, untouched, 4), 0u);
    EXPECT_EQ(dragQueryFile(drop, 0, nullptr, 8), 0u); // a capacity without a buffer
    EXPECT_EQ(untouched[0], u'#');
    EXPECT_TRUE(dragFinish(drop));
    EXPECT_FALSE(dragFinish(drop));
    EXPECT_EQ(dragQueryFile(drop, 0xFFFFFFFFu, nullptr, 0), 0u);
    EXPECT_EQ(dragQueryFile(drop, 0, untouched, 4), 0u);
    EXPECT_EQ(untouched[0], u'#');
}

// Both limits are tried at their value, which must pass, and one beyond it, which must be refused.
TEST_F(Drops, TheLimitsOfOneDrop) {
    dragAcceptFiles(dialog, true);
    std::vector<std::u16string> many(kMaxDropPaths, u"/p");
    EXPECT_TRUE(user::dropFiles(dialog, many));
    ASSERT_EQ(received().size(), 1u);
    EXPECT_EQ(received()[0].size(), kMaxDropPaths);
    many.push_back(u"/one-more");
    // Cleared so that the 2 below counts just the two refusals: 4097 paths, and one path of 32768
    // units.
    diagnostics().clear();
    EXPECT_FALSE(user::dropFiles(dialog, many));
    EXPECT_FALSE(user::dropFiles(dialog, {std::u16string(kMaxDropPathUnits + 1, u'x')}));
    EXPECT_EQ(diagnostics().size(), 2u);
    EXPECT_TRUE(user::dropFiles(dialog, {std::u16string(kMaxDropPathUnits, u'x')}));
    EXPECT_EQ(received().size(), 2u);
    EXPECT_EQ(received()[1][0].size(), kMaxDropPathUnits);
}

// Without ENM_DROPFILES in its mask the rich edit passes the drop by, and the dialog does not
// accept drops either, so nothing arrives. With the mask set, the parent hears of it through
// WM_NOTIFY.
TEST_F(Drops, TheRichEditToldOnlyWithItsEventMask) {
    const HWND rich = getDlgItem(dialog, 30);
    EXPECT_TRUE(user::dropFiles(rich, {u"/a"}));
    EXPECT_TRUE(notices().empty());
    sendMessage(rich, EM_SETEVENTMASK, 0, ENM_DROPFILES);
    std::vector<std::u16string> got;
    // Runs while the notification is being sent, and reads and finishes the handle there, as a
    // parent of a rich edit has to.
    KovaOS::testing::onNotice() = [&](HWND, const KovaOS::testing::Notice& n) {
        const auto* e = reinterpret_cast<const ENDROPFILES*>(n.lParam);
        EXPECT_EQ(e->nmhdr.hwndFrom, rich);
        got = readDrop(HDROP(e->hDrop));
        dragFinish(HDROP(e->hDrop));
    };
    EXPECT_TRUE(user::dropFiles(rich, {u"/a", u"/b"}));
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].msg, WM_NOTIFY);
    EXPECT_EQ(notices()[0].code, EN_DROPFILES);
    EXPECT_EQ(notices()[0].id, 30);
    EXPECT_EQ(got, (std::vector<std::u16string>{u"/a", u"/b"}));
    EXPECT_TRUE(received().empty()); // the rich edit took it, not the dialog
}

TEST_F(Drops, TooltipsKeepTheirToolsAndGoWithTheirOwner) {
    const HWND tip =
        createWindowEx(0, u"tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, 0,
                       0, 0, 0, dialog, nullptr, module(), nullptr);
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(controlKind(tip), ControlKind::Tooltip);
    EXPECT_EQ(getWindowLongPtr(tip, GWL_STYLE) & (TTS_ALWAYSTIP | TTS_NOPREFIX),
              LPARAM(TTS_ALWAYSTIP | TTS_NOPREFIX));
    // Each call answers the width that was set before: -1 at first, then 266.
    EXPECT_EQ(sendMessage(tip, TTM_SETMAXTIPWIDTH, 0, 266), -1);
    EXPECT_EQ(sendMessage(tip, TTM_SETMAXTIPWIDTH, 0, 300), 266);
    const HWND button = getDlgItem(dialog, 31);
    std::u16string text = u"Count right clicks";
    TOOLINFOW ti;
    // With TTF_IDISHWND the tool is a window and uId holds its handle. byId below has a plain
    // number instead, so both ways of naming a tool are covered.
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = dialog;
    ti.uId = reinterpret_cast<uintptr_t>(button);
    ti.lpszText = text.data();
    EXPECT_EQ(sendMessage(tip, TTM_ADDTOOLW, 0, LPARAM(&ti)), 1);
    text[0] = u'X'; // the tool keeps its own copy
    TOOLINFOW byId;
    byId.hwnd = dialog;
    byId.uId = 7;
    byId.uFlags = TTF_PARSELINKS;
    std::u16string other = u"Learn more at https://example.org";
    byId.lpszText = other.data();
    sendMessage(tip, TTM_ADDTOOLW, 0, LPARAM(&byId));
    EXPECT_EQ(sendMessage(tip, TTM_GETTOOLCOUNT, 0, 0), 2);
    char16_t buf[8] = {};
    TOOLINFOW query;
    query.hwnd = dialog;
    query.uId = reinterpret_cast<uintptr_t>(button);
    query.lpszText = buf;
    // wParam is the size of the buffer: 8 units hold seven of the text and the terminator.
    sendMessage(tip, TTM_GETTEXTW, 8, LPARAM(&query));
    EXPECT_EQ(std::u16string(buf), u"Count r");
    const auto tools = tooltipTools(tip);
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].text, u"Count right clicks");
    EXPECT_EQ(tools[0].flags, TTF_IDISHWND | TTF_SUBCLASS);
    EXPECT_EQ(tools[1].id, 7u);
    // The structure that added the tool now names the one to remove; the button's tool must stay.
    sendMessage(tip, TTM_DELTOOLW, 0, LPARAM(&byId));
    EXPECT_EQ(sendMessage(tip, TTM_GETTOOLCOUNT, 0, 0), 1);
    // A cbSize that does not fit the structure and a null pointer are both answered with 0, and no
    // tool is added.
    TOOLINFOW bad;
    bad.cbSize = 8;
    EXPECT_EQ(sendMessage(tip, TTM_ADDTOOLW, 0, LPARAM(&bad)), 0);
    EXPECT_EQ(sendMessage(tip, TTM_ADDTOOLW, 0, 0), 0);
    EXPECT_EQ(tooltipsOf(dialog), std::vector<HWND>{tip});
    // The tooltip was created with the dialog as its owner, so destroying the dialog must take it
    // along.
    destroyWindow(dialog);
    EXPECT_FALSE(isWindow(tip));
}

} // namespace
