/*
 * Checks the window layer end to end with GoogleTest: string loading, dialogs built from
 * registered templates, message delivery to a dialog procedure, and the open-file dialog. The
 * fixture registers one string and one dialog under a made-up module handle before each test and
 * takes them down afterwards, while a sink gathers diagnostics in a list the tests read. The life
 * cycle test drives a dialog through the user:: calls, and editorProc logs what arrives, so order
 * is checked as one sequence. File dialog answers are queued before the call that consumes them.
 */
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KovaOS;

// An arbitrary non-null number used as a lookup key: what is registered under it is found with it,
// and a null module finds nothing.
HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5000);
}

class Windows : public ::testing::Test {
protected:
    // Control id 12 is listed twice on purpose, which DialogsFromTemplates relies on. The sink is
    // set after the registrations, so the list holds what is reported from then on.
    void SetUp() override {
        registerStrings(module(), {{7, u"abcdefghij"}});
        registerDialog(module(), {200,
                                  100,
                                  50,
                                  false,
                                  u"Editor",
                                  {{10, ControlKind::Edit, 0, 0, 80, 12, u"start", true},
                                   {11, ControlKind::Button, 0, 20, 40, 12, u"OK"},
                                   {12, ControlKind::CheckBox, 0, 30, 40, 12, u"On"},
                                   {12, ControlKind::Static, 0, 40, 40, 12, u"again"}}});
        setDiagnosticSink([](const std::string& m) { diagnostics().push_back(m); });
    }
    void TearDown() override {
        resetWindows();
        unregisterResources(module());
        setDiagnosticSink(nullptr);
        diagnostics().clear();
    }
    // A static local outlives each fixture object and lets the captureless sink reach it, so
    // TearDown has to empty it between tests.
    static std::vector<std::string>& diagnostics() {
        static std::vector<std::string> d;
        return d;
    }
};

// The capacity counts the terminator: 3 leaves room for "ab" and answers 2, and 1 yields an empty
// text. With 0 nothing is written, so the "?" survives.
TEST_F(Windows, LoadStringFollowsTheCapacity) {
    const struct {
        int capacity;
        int answer;
        std::u16string text;
    } cases[] = {{0, 0, u"?"}, {1, 0, u""}, {3, 2, u"ab"}, {64, 10, u"abcdefghij"}};
    for (const auto& c : cases) {
        char16_t buf[64] = {u'?', 0};
        EXPECT_EQ(loadString(module(), 7, buf, c.capacity), c.answer) << c.capacity;
        EXPECT_EQ(std::u16string(buf), c.text) << c.capacity;
    }
    char16_t buf[8] = {u'x', 0};
    EXPECT_EQ(loadString(module(), 8, buf, 8), 0);
    EXPECT_EQ(loadString(nullptr, 7, buf, 8), 0);
}

TEST_F(Windows, DialogsFromTemplates) {
    const HWND d = createDialogParam(module(), 200, nullptr, nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(controlKind(getDlgItem(d, 10)), ControlKind::Edit);
    EXPECT_EQ(getWindowText(getDlgItem(d, 11)), u"OK");
    EXPECT_EQ(controlKind(getDlgItem(d, 12)), ControlKind::CheckBox); // the repeat is left out
    // Four templates give three children, and the dropped one accounts for the single diagnostic
    // below.
    EXPECT_EQ(children(d).size(), 3u);
    ASSERT_EQ(diagnostics().size(), 1u);
    EXPECT_NE(diagnostics()[0].find("control id 12 repeats"), std::string::npos);
    const HWND edit = getDlgItem(d, 10);
    EXPECT_TRUE(isWindowEnabled(edit));
    enableWindow(edit, false);
    EXPECT_FALSE(isWindowEnabled(edit));
    // The setter answers the previous value, which is 0 on a new window.
    EXPECT_EQ(setWindowLongPtr(d, GWLP_USERDATA, 1234), 0);
    EXPECT_EQ(getWindowLongPtr(d, GWLP_USERDATA), 1234);
    EXPECT_EQ(createDialogParam(module(), 999, nullptr, nullptr, 0), nullptr);
    EXPECT_NE(diagnostics().back().find("dialog 999: no such dialog resource"), std::string::npos);
}

// A modeless editor whose record is freed when it closes itself.
struct Record {
    std::vector<std::string>* log;
    std::u16string text;
};
std::vector<std::string> messages;
// Kept outside the record so that a late message can be detected without touching freed memory.
bool recordFreed = false;

INT_PTR editorProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* r = reinterpret_cast<Record*>(getWindowLongPtr(h, GWLP_USERDATA));
    switch (msg) {
    case WM_INITDIALOG:
        messages.push_back("init " + std::to_string(l));
        // l is the record's address as given to createDialogParam. Until it is stored here, r is
        // null in this procedure.
        setWindowLongPtr(h, GWLP_USERDATA, l);
        return 1;
    case WM_SHOWWINDOW:
        messages.push_back("show");
        return 0;
    case WM_COMMAND:
        // Reading the record: it must still live for every message that arrives.
        EXPECT_FALSE(recordFreed);
        if (hiWord(w) == EN_SETFOCUS) {
            messages.push_back("setfocus");
        } else if (hiWord(w) == EN_KILLFOCUS) {
            messages.push_back("killfocus");
        } else if (hiWord(w) == EN_CHANGE) {
            r->text = getWindowText(reinterpret_cast<HWND>(l));
            messages.push_back("change");
        }
        return 0;
    case WM_CLOSE:
        messages.push_back("close");
        // The order matters. Ending the dialog first delivers the focus loss while the record
        // still lives; clearing the slot before the delete means WM_DESTROY, which comes later,
        // reads null and logs plain "destroy".
        endDialog(h, 0);
        setWindowLongPtr(h, GWLP_USERDATA, 0);
        delete r;
        recordFreed = true;
        return 0;
    case WM_DESTROY:
        messages.push_back(r ? "destroy with record" : "destroy");
        return 0;
    }
    return 0;
}

TEST_F(Windows, ModelessLifeCycle) {
    // Ownership passes to editorProc, which deletes the record on WM_CLOSE, so it must not be read
    // after user::close.
    auto* record = new Record{&messages, {}};
    const HWND d = createDialogParam(module(), 200, nullptr, editorProc, LPARAM(record));
    ASSERT_NE(d, nullptr);
    showWindow(d, SW_SHOW);
    const HWND edit = getDlgItem(d, 10);
    user::focus(edit);
    user::type(edit, u"typed");
    EXPECT_EQ(record->text, u"typed");
    user::close(d);
    EXPECT_FALSE(isWindow(d));
    EXPECT_EQ(messages,
              (std::vector<std::string>{"init " + std::to_string(LPARAM(record)), "show",
                                        "setfocus", "change", "close", "killfocus", "destroy"}));
    user::type(edit, u"late"); // the window is gone: nothing arrives
    EXPECT_EQ(messages.size(), 7u);
}

TEST_F(Windows, OpenFileDialogAnswersFromItsQueue) {
    // 511 characters and the terminator fill the 512-element buffer exactly; one character more is
    // refused with an error code. A cancel also answers false, but with error 0.
    const std::u16string fits(511, u'a');
    const std::u16string tooLong(512, u'b');
    const struct {
        std::optional<std::u16string> answer;
        bool ok;
        uint32_t error;
    } cases[] = {{fits, true, 0}, {tooLong, false, FNERR_BUFFERTOOSMALL}, {std::nullopt, false, 0}};
    for (const auto& c : cases) {
        queueOpenFileAnswer(c.answer);
        char16_t buffer[512] = u"initial.png";
        OpenFileName ofn;
        ofn.file = buffer;
        ofn.maxFile = 512;
        ofn.title = u"Choose";
        // Embedded nulls separate the label from its pattern, and a double null ends the list. The
        // recorded call shows the separator as "|".
        ofn.filter = u"Images (*.png)\0*.png\0\0";
        ofn.filterIndex = 1;
        EXPECT_EQ(getOpenFileName(&ofn), c.ok);
        EXPECT_EQ(commDlgExtendedError(), c.error);
        EXPECT_EQ(std::u16string(buffer), c.ok ? *c.answer : u"initial.png");
    }
    char16_t buffer[8] = u"";
    OpenFileName ofn;
    ofn.file = buffer;
    ofn.maxFile = 8;
    EXPECT_FALSE(getOpenFileName(&ofn)); // an empty queue cancels
    // Three calls from the loop and the one on the empty queue: a cancelled call is recorded too.
    ASSERT_EQ(openFileCalls().size(), 4u);
    EXPECT_EQ(openFileCalls()[0].filter, u"Images (*.png)|*.png");
    EXPECT_EQ(openFileCalls()[0].initial, u"initial.png");
    EXPECT_EQ(openFileCalls()[0].title, u"Choose");
    // The second call had an answer queued, but since it did not fit, none is recorded.
    EXPECT_FALSE(openFileCalls()[1].answer.has_value());
}

} // namespace
