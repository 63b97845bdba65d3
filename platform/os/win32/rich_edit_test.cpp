/*
 * Drives a rich edit control through window messages and simulated keys, then checks its text,
 * selection, notices, undo steps and stream results. Before each test the fixture builds a dialog
 * holding one control, and afterwards it resets the windows, templates, recorded notices and
 * clipboard, which are shared beyond a single test. Stream tests pass a Source or a std::string by
 * address in the cookie, and the two callbacks cast it back. Within a test the order matters:
 * later steps lean on the text, undo history and clipboard left by earlier ones.
 */
#include "platform/os/win32/rich_edit.h"

#include "platform/os/clipboard.h"
#include "platform/os/clipboard_testing.h"
#include "platform/os/win32/input.h"
#include "platform/os/win32/testing/dialog_recorder.h"
#include "platform/os/win32/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KovaOS;
using KovaOS::testing::notices;

// A made-up non-null handle that serves only as the key for registering and unregistering the
// dialog template.
HINSTANCE module() {
    return reinterpret_cast<HINSTANCE>(0x5700);
}

// A source of bytes handed out in chunks no larger than asked; fails after failAfter calls
// when set, or claims more than it was asked for when lying.
struct Source {
    std::string bytes;
    // Bytes handed out so far; it never passes bytes.size(), so the subtraction in readSource
    // can't wrap.
    size_t at = 0;
    int32_t most = kStreamChunk;
    int calls = 0;
    // Negative means never fail; 0 would fail on the very first call.
    int failAfter = -1;
    bool lying = false;
};

uint32_t readSource(uintptr_t cookie, uint8_t* buffer, int32_t asked, int32_t* done) {
    auto* s = reinterpret_cast<Source*>(cookie);
    // Tested before calls goes up, so failAfter = 3 lets three calls through and the fourth
    // answers 5.
    if (s->failAfter >= 0 && s->calls >= s->failAfter) {
        return 5;
    }
    ++s->calls;
    // Once the bytes run out n is 0, and zero bytes with answer 0 marks the end of the stream. A
    // lying source also reports that end truthfully, because it overstates the count only when n
    // is not 0.
    const size_t n = std::min({size_t(asked), size_t(s->most), s->bytes.size() - s->at});
    std::memcpy(buffer, s->bytes.data() + s->at, n);
    s->at += n;
    *done = s->lying && n ? asked + 1 : int32_t(n);
    return 0;
}

// Takes whatever it is given and reports it all written, so the sink never ends the stream itself.
uint32_t writeSink(uintptr_t cookie, uint8_t* buffer, int32_t bytes, int32_t* done) {
    reinterpret_cast<std::string*>(cookie)->append(reinterpret_cast<char*>(buffer), size_t(bytes));
    *done = bytes;
    return 0;
}

class RichEdits : public ::testing::Test {
protected:
    // The template must be registered before the dialog is created from it. Notices are cleared
    // last so that a test counts only what it causes.
    void SetUp() override {
        registerDialog(
            module(),
            {700, 200, 100, false, u"Rich", {{40, ControlKind::RichEdit, 0, 0, 150, 80, u""}}});
        dialog = createDialogParam(module(), 700, nullptr, KovaOS::testing::recordingDialogProc, 0);
        ASSERT_NE(dialog, nullptr);
        edit = getDlgItem(dialog, 40);
        KovaOS::testing::clearNotices();
        clipboardTesting::reset();
    }
    void TearDown() override {
        resetWindows();
        unregisterResources(module());
        KovaOS::testing::clearNotices();
        clipboardTesting::reset();
    }
    LRESULT send(UINT msg, WPARAM w = 0, LPARAM l = 0) { return sendMessage(edit, msg, w, l); }
    CHARRANGE selection() {
        // No selection has ends of -9, so a message that fails to fill the range shows up in the
        // checks.
        CHARRANGE r{-9, -9};
        send(EM_EXGETSEL, 0, LPARAM(&r));
        return r;
    }
    void setSelection(int a, int b) {
        CHARRANGE r{a, b};
        send(EM_EXSETSEL, 0, LPARAM(&r));
    }
    // The cookie is a bare pointer, so source must outlive the send. dwError is not reset here: a
    // test that reuses es relies on the control to overwrite it.
    LRESULT streamIn(Source& source, EDITSTREAM& es, WPARAM format = SF_TEXT) {
        es.dwCookie = reinterpret_cast<uintptr_t>(&source);
        es.pfnCallback = readSource;
        return send(EM_STREAMIN, format, LPARAM(&es));
    }
    HWND dialog = nullptr, edit = nullptr;
};

TEST_F(RichEdits, LinesEndInCr) {
    setWindowText(edit, u"one\r\ntwo\nthree");
    EXPECT_EQ(getWindowText(edit), u"one\rtwo\rthree");
    EXPECT_EQ(send(EM_GETLINECOUNT), 3);
    GETTEXTLENGTHEX plain{GTL_DEFAULT, 1200}, crlf{GTL_USECRLF, 1200};
    // 3 + 1 + 5 + 1 + 3 characters make 13 with single CRs; counting both breaks as CR LF gives
    // 15.
    EXPECT_EQ(send(EM_GETTEXTLENGTHEX, WPARAM(&plain)), 13);
    EXPECT_EQ(send(EM_GETTEXTLENGTHEX, WPARAM(&crlf)), 15);
    // Character index to line and back: "one" 0-3, "two" 4-7, "three" 8-12.
    const struct {
        int index, line;
    } chars[] = {{0, 0}, {3, 0}, {4, 1}, {7, 1}, {8, 2}, {12, 2}, {13, 2}, {99, 2}};
    for (const auto& c : chars) {
        EXPECT_EQ(send(EM_LINEFROMCHAR, WPARAM(c.index)), c.line) << c.index;
        EXPECT_EQ(send(EM_EXLINEFROMCHAR, 0, LPARAM(c.index)), c.line) << c.index;
    }
    const struct { int line, start; } lines[] = {{0, 0}, {1, 4}, {2, 8}, {3, -1}};
    for (const auto& l : lines) {
        EXPECT_EQ(send(EM_LINEINDEX, WPARAM(l.line)), l.start) << l.line;
    }
    setSelection(5, 5);
    EXPECT_EQ(send(EM_LINEFROMCHAR, WPARAM(-1)), 1);
    EXPECT_EQ(send(EM_LINEINDEX, WPARAM(-1)), 4);
    // The argument is a character index, not a line number: 9 falls in "three", whose length
    // without a break is 5.
    EXPECT_EQ(send(EM_LINELENGTH, 9), 5);
}

TEST_F(RichEdits, SelectionMessages) {
    setWindowText(edit, u"abcdef");
    setSelection(0, -1);
    EXPECT_EQ(selection().cpMin, 0);
    EXPECT_EQ(selection().cpMax, 6);
    // Ends given in reverse come back in order.
    setSelection(4, 2);
    EXPECT_EQ(selection().cpMin, 2);
    EXPECT_EQ(selection().cpMax, 4);
    setSelection(-1, 0); // no selection: the caret stays at its end
    EXPECT_EQ(selection().cpMin, 4);
    EXPECT_EQ(selection().cpMax, 4);
    // An end past the text is clamped: 99 becomes 6.
    send(EM_SETSEL, 1, 99);
    uint32_t a = 0, b = 0;
    send(EM_GETSEL, WPARAM(&a), LPARAM(&b));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 6u);
    // Switched on only now, so the selection changes above add no notices and the single one
    // expected comes from moving 1-6 to 2-3.
    send(EM_SETEVENTMASK, 0, ENM_SELCHANGE);
    setSelection(2, 3);
    setSelection(2, 3); // unchanged: no notice
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].code, EN_SELCHANGE);
}

TEST_F(RichEdits, UndoAndRedoOfReplacesAndPastes) {
    send(EM_SETEVENTMASK, 0, ENM_CHANGE);
    setWindowText(edit, u"hello world");
    // Setting the whole text leaves nothing to undo.
    EXPECT_EQ(send(EM_CANUNDO), 0);
    notices().clear();
    setSelection(6, 11);
    send(EM_REPLACESEL, 1, LPARAM(u"there"));
    EXPECT_EQ(getWindowText(edit), u"hello there");
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].code, EN_CHANGE);

    // Copy "hello", paste it over "there".
    setSelection(0, 5);
    send(WM_COPY);
    setSelection(6, 11);
    send(WM_PASTE);
    EXPECT_EQ(getWindowText(edit), u"hello hello");
    // The caret lands after the pasted text: 6 + 5 = 11.
    EXPECT_EQ(selection().cpMin, 11);
    ASSERT_EQ(send(EM_CANUNDO), 1);
    send(EM_UNDO);
    EXPECT_EQ(getWindowText(edit), u"hello there");
    EXPECT_EQ(selection().cpMin, 6); // the selection as it was before the paste
    EXPECT_EQ(selection().cpMax, 11);
    EXPECT_EQ(send(EM_CANREDO), 1);
    send(EM_REDO);
    EXPECT_EQ(getWindowText(edit), u"hello hello");
    // The first undo takes back the paste and the second the replace; a third finds no step and
    // answers 0.
    send(EM_UNDO);
    send(EM_UNDO);
    EXPECT_EQ(getWindowText(edit), u"hello world");
    EXPECT_EQ(send(EM_UNDO), 0);
    // A new change drops what could be redone.
    send(EM_REPLACESEL, 1, LPARAM(u"!"));
    EXPECT_EQ(send(EM_CANREDO), 0);
    send(EM_EMPTYUNDOBUFFER);
    EXPECT_EQ(send(EM_CANUNDO), 0);

    // Cut goes through the clipboard as Unicode text.
    setWindowText(edit, u"cut me");
    // The range takes in the space, so "me" stays and "cut " goes to the clipboard.
    setSelection(0, 4);
    send(WM_CUT);
    EXPECT_EQ(getWindowText(edit), u"me");
    ASSERT_TRUE(openClipboard(nullptr));
    // The clipboard keeps ownership of the block, so it is unlocked here but not freed.
    GlobalHandle block = getClipboardData(CF_UNICODETEXT);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(globalLock(block))), u"cut ");
    globalUnlock(block);
    closeClipboard();
    // A read-only edit takes no paste; WM_SETTEXT still works.
    send(EM_SETREADONLY, 1);
    // The clipboard still holds "cut ", so a paste that got through would change the text.
    send(WM_PASTE);
    EXPECT_EQ(getWindowText(edit), u"me");
    user::type(edit, u"typed");
    EXPECT_EQ(getWindowText(edit), u"me");
    setWindowText(edit, u"set");
    EXPECT_EQ(getWindowText(edit), u"set");
}

TEST_F(RichEdits, TypedRunsAndShortcuts) {
    user::type(edit, u"abc");
    user::typeKey(edit, 'D');
    user::typeKey(edit, 'E');
    EXPECT_EQ(getWindowText(edit), u"abcde");
    user::typeKey(edit, 'Z', user::kControl); // the typed run "de" goes as one step
    EXPECT_EQ(getWindowText(edit), u"abc");
    user::typeKey(edit, 'Y', user::kControl);
    EXPECT_EQ(getWindowText(edit), u"abcde");
    user::typeKey(edit, 'A', user::kControl);
    EXPECT_EQ(selection().cpMax, 5);
    user::typeKey(edit, 'C', user::kControl);
    user::typeKey(edit, 0x23 /* End */);
    // With an empty selection at the end the paste inserts; over the selection made by Ctrl+A it
    // would replace the text.
    setSelection(5, 5);
    user::typeKey(edit, 'V', user::kControl);
    EXPECT_EQ(getWindowText(edit), u"abcdeabcde");
    // Three steps are left to undo: the paste, the redone "de" and the first "abc".
    user::typeKey(edit, 'Z', user::kControl);
    user::typeKey(edit, 'Z', user::kControl);
    user::typeKey(edit, 'Z', user::kControl);
    EXPECT_EQ(getWindowText(edit), u"");
}

TEST_F(RichEdits, StreamInInChunksAfterRaisingTheLimit) {
    std::string text;
    // Builds at least 102,400 bytes, more than three times the default limit and at least 25
    // chunks long.
    for (int line = 0; text.size() < 100 * 1024; ++line) {
        text += "line " + std::to_string(line) + " of the shader source\r\n";
    }
    Source source{text};
    EDITSTREAM es;
    // Past the default limit of 32,767 characters: refused, the text as it was.
    setWindowText(edit, u"before");
    EXPECT_EQ(streamIn(source, es), 0);
    EXPECT_EQ(es.dwError, kStreamTooLong);
    EXPECT_EQ(getWindowText(edit), u"before");

    send(EM_EXLIMITTEXT, 0, 1 << 20);
    // A fresh source is needed because the refused attempt has already moved its position.
    source = Source{text};
    const LRESULT read = streamIn(source, es);
    EXPECT_EQ(es.dwError, 0u);
    // The text is ASCII with CR LF ends, so dropping the LFs gives exactly what the control should
    // hold.
    std::u16string expected;
    for (char c : text) {
        if (c != '\n') {
            expected += char16_t(c);
        }
    }
    EXPECT_EQ(read, LRESULT(expected.size()));
    EXPECT_EQ(getWindowText(edit), expected);
    EXPECT_GE(source.calls, int(text.size() / kStreamChunk));

    // Out again with CR LF line ends, in UTF-8.
    std::string out;
    EDITSTREAM back;
    back.dwCookie = reinterpret_cast<uintptr_t>(&out);
    back.pfnCallback = writeSink;
    // The answer counts the control's characters, while the sink receives more bytes because every
    // CR goes out as CR LF.
    EXPECT_EQ(send(EM_STREAMOUT, SF_TEXT, LPARAM(&back)), LRESULT(expected.size()));
    EXPECT_EQ(out, text);
}

TEST_F(RichEdits, StreamErrorsKeepWhatWasRead) {
    Source failing{std::string(10000, 'x')};
    failing.most = 1000;
    failing.failAfter = 3;
    EDITSTREAM es;
    // Three calls of 1000 bytes are kept; the fourth answers 5, which ends the stream and becomes
    // dwError.
    EXPECT_EQ(streamIn(failing, es), 3000);
    EXPECT_EQ(es.dwError, 5u);
    EXPECT_EQ(getWindowTextLength(edit), 3000);

    Source lying{"abc"};
    lying.lying = true;
    EXPECT_EQ(streamIn(lying, es), 0);
    EXPECT_EQ(es.dwError, kStreamBadCount);
    // The false count comes on the first call, so nothing was accepted, and the 3000 characters of
    // the previous stream are gone too.
    EXPECT_EQ(getWindowTextLength(edit), 0);

    // 64 MB at the default limit: refused after reading a bounded amount.
    Source huge{std::string(64u << 20, 'y')};
    EXPECT_EQ(streamIn(huge, es), 0);
    EXPECT_EQ(es.dwError, kStreamTooLong);
    // The source's position shows how much was pulled: under 1 MB of the 64.
    EXPECT_LT(huge.at, size_t(1) << 20);

    // UTF-8 sequences split across chunks decode whole.
    Source utf8{"caf\xC3\xA9 \xF0\x9F\x99\x82"};
    // One byte a call splits both the two-byte and the four-byte sequence. The result is 7 UTF-16
    // units: "caf", the accented letter, the space and a surrogate pair.
    utf8.most = 1;
    EXPECT_EQ(streamIn(utf8, es), 7);
    EXPECT_EQ(getWindowText(edit), u"caf\u00e9 \U0001F642");
    EXPECT_EQ(send(EM_STREAMIN, SF_TEXT, 0), 0);
}

TEST_F(RichEdits, RecordedFormats) {
    // Setting the mask answers the previous one, which is 0 on a new control.
    EXPECT_EQ(send(EM_SETEVENTMASK, 0, ENM_CHANGE | ENM_DROPFILES), 0);
    EXPECT_EQ(send(EM_GETEVENTMASK), LRESULT(ENM_CHANGE | ENM_DROPFILES));
    struct {
        uint32_t cbSize = 60;
        uint8_t rest[56] = {};
    } format;
    EXPECT_EQ(send(EM_SETCHARFORMAT, SCF_SELECTION, LPARAM(&format)), 1);
    // The claimed size is far beyond the real struct, so it has to be refused before the format is
    // read. The 60 bytes recorded earlier must survive, as checked below.
    format.cbSize = 100000;
    EXPECT_EQ(send(EM_SETCHARFORMAT, SCF_SELECTION, LPARAM(&format)), 0);
    send(EM_SETBKGNDCOLOR, 0, LPARAM(rgb(10, 20, 30)));
    send(EM_SETTEXTMODE, TM_PLAINTEXT | TM_MULTILEVELUNDO);
    RichEditState s;
    ASSERT_TRUE(richEditState(edit, &s));
    EXPECT_EQ(s.charFormatBytes, 60u);
    EXPECT_EQ(s.background, rgb(10, 20, 30));
    EXPECT_EQ(s.textMode, TM_PLAINTEXT | TM_MULTILEVELUNDO);
    EXPECT_EQ(s.limit, 32767);
    EXPECT_EQ(send(EM_GETLIMITTEXT), 32767);
}

} // namespace
