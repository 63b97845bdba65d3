/*
 * Checks how dialogs are read from templates in memory and then run, modal and modeless, and how
 * the file and colour dialogs answer from queues. Bytes and extendedTemplate build the binary
 * template, which goes either straight to parseDialogTemplate or, through run, into a dialog that
 * calls proc. That procedure notes what it receives in the global seen, where the tests read it
 * back. The modal call does not return until the dialog has ended, so the user's actions are
 * queued with user::script beforehand and run while it is open.
 */
#include "platform/os/win32/dialog_box.h"

#include "platform/os/clock_testing.h"
#include "platform/os/file.h"
#include "platform/os/win32/message_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KovaOS;

// Writes templates byte by byte, as the published layouts give them.
class Bytes {
public:
    void u8(uint8_t v) { b.push_back(v); }
    // Low byte first: 0x80C0 goes out as C0 80. u32 builds on this, so its low word comes first
    // too.
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    // An empty string still takes two bytes, the zero word alone.
    void text(const std::u16string& s) {
        for (char16_t c : s) {
            u16(c);
        }
        u16(0);
    }
    // Pads to a multiple of four counted from the start of the buffer, so b must hold the template
    // from its first byte. A size of 30 gets two zero bytes; 32 gets none.
    void align4() {
        while (b.size() % 4) {
            u8(0);
        }
    }
    std::vector<uint8_t> b;
};

// One control in dialog units. The same record feeds extendedTemplate and gives the values
// expected back from the parser.
struct Item {
    uint32_t style;
    int16_t x, y, cx, cy;
    uint32_t id;
    uint16_t ordinal; // 0: named
    std::u16string cls, text;
};

// Lays out a DLGTEMPLATEEX: header, title, font, then the items. The font fields are written
// whatever style says, so a style passed in needs DS_SETFONT (0x40), as the default and the child
// style 0x40000048 have; without it a reader would take the font bytes for the first item.
std::vector<uint8_t> extendedTemplate(const std::u16string& title, const std::vector<Item>& items,
                                      uint32_t style = 0x80C00048) {
    Bytes t;
    // The version 1 and the signature 0xFFFF tell this layout from the classic one, which begins
    // with its style.
    t.u16(1);
    t.u16(0xFFFF);
    t.u32(0);     // help id
    t.u32(0);     // extended style
    t.u32(style); // by default WS_POPUP | WS_CAPTION | DS_SETFONT | DS_FIXEDSYS
    // This count sits at byte 16, after two words and three double words;
    // TruncatedTemplatesAreRefused overwrites it there.
    t.u16(uint16_t(items.size()));
    for (int16_t v : {0, 0, 200, 80}) {
        t.u16(uint16_t(v));
    }
    t.u16(0); // menu
    t.u16(0); // class
    t.text(title);
    t.u16(8);
    t.u16(400);
    t.u8(0);
    t.u8(1);
    t.text(u"MS Shell Dlg");
    for (const Item& i : items) {
        // Items start on a four-byte boundary. The padding goes before an item and not after it,
        // so the template ends with the last creation-data word.
        t.align4();
        t.u32(0);
        t.u32(0);
        t.u32(i.style);
        for (int16_t v : {i.x, i.y, i.cx, i.cy}) {
            t.u16(uint16_t(v));
        }
        t.u32(i.id);
        // 0xFFFF tells the reader that a class ordinal follows; otherwise the word is the first
        // unit of a class name.
        if (i.ordinal) {
            t.u16(0xFFFF);
            t.u16(i.ordinal);
        } else {
            t.text(i.cls);
        }
        t.text(i.text);
        t.u16(0);
    }
    return t.b;
}

// OK has id 1 and the default button style, on which the Enter case relies; 4284 is the check box
// whose state proc asks for. The last item has ordinal 0, so a class written by name is covered
// beside the ordinals.
const std::vector<Item> kItems = {
    {0x10010001, 150, 60, 40, 14, 1, 0x80, u"", u"OK"},
    {0x10010003, 5, 60, 90, 10, 4284, 0x80, u"", u"Remember"},
    {0x10000000, 5, 5, 190, 40, 4282, 0x82, u"", u"The message"},
    {0x10000080, 5, 45, 100, 12, 30, 0, u"Edit", u"typed"},
};

// Ends on OK and any other command but the check box; counts what it saw.
struct Seen {
    int init = 0, font = 0;
    LPARAM param = 0;
    // Makes proc swallow IDCANCEL, so that Escape cannot end the dialog.
    bool ignoreCancel = false;
} seen;

// OK ends the dialog with 100 plus the state of the check box, so 100 or 101. Another command ends
// it with its own id, which is how Escape comes out as IDCANCEL.
INT_PTR proc(HWND d, UINT msg, WPARAM w, LPARAM l) {
    switch (msg) {
    case WM_SETFONT:
        ++seen.font;
        return 0;
    case WM_INITDIALOG:
        ++seen.init;
        seen.param = l;
        return 1;
    case WM_COMMAND:
        if (loWord(w) == 4284 || (seen.ignoreCancel && loWord(w) == IDCANCEL)) {
            return 1;
        }
        endDialog(d, loWord(w) == 1 ? 100 + getCheck(getDlgItem(d, 4284)) : loWord(w));
        return 1;
    default:
        return 0;
    }
}

class Dialogs : public ::testing::Test {
protected:
    void SetUp() override {
        // seen is a global, so counts or an ignoreCancel left by the test before would carry over.
        seen = {};
        setDiagnosticSink([](const std::string& m) { diagnostics().push_back(m); });
        diagnostics().clear();
        owner = createMainWindow(u"host");
        bytes = extendedTemplate(u"Kova Warning", kItems);
    }
    void TearDown() override {
        resetWindows();
        setDiagnosticSink(nullptr);
    }
    // Static, because the sink set in SetUp is a lambda without captures and cannot reach a member
    // of the fixture.
    static std::vector<std::string>& diagnostics() {
        static std::vector<std::string> d;
        return d;
    }
    // Blocks until the dialog ends. The 77 should come back in seen.param, from the lParam of
    // WM_INITDIALOG.
    INT_PTR run() {
        return dialogBoxIndirectParam(nullptr, bytes.data(), bytes.size(), owner, proc, 77);
    }
    HWND owner = nullptr;
    std::vector<uint8_t> bytes;
};

TEST_F(Dialogs, ParsesTheExtendedLayout) {
    ParsedDialog d;
    ASSERT_TRUE(parseDialogTemplate(bytes.data(), bytes.size(), &d));
    EXPECT_TRUE(d.extended);
    EXPECT_EQ(d.title, u"Kova Warning");
    EXPECT_EQ(d.font, u"MS Shell Dlg");
    EXPECT_EQ(d.cx, 200);
    // ASSERT and not EXPECT: with fewer controls the loop below would index past the end.
    ASSERT_EQ(d.controls.size(), kItems.size());
    for (size_t i = 0; i < kItems.size(); ++i) {
        EXPECT_EQ(d.controls[i].id, kItems[i].id) << i;
        EXPECT_EQ(d.controls[i].text, kItems[i].text) << i;
        EXPECT_EQ(d.controls[i].x, kItems[i].x) << i;
        EXPECT_EQ(d.controls[i].y, kItems[i].y) << i;
        EXPECT_EQ(d.controls[i].style, kItems[i].style) << i;
        EXPECT_EQ(d.controls[i].classOrdinal, kItems[i].ordinal) << i;
        EXPECT_EQ(d.controls[i].className, kItems[i].cls) << i;
    }
}

// The classic layout starts with the style, has no help ids and gives an item a 16-bit id. This
// style lacks DS_SETFONT, so no font fields follow the title.
TEST_F(Dialogs, ParsesTheClassicLayout) {
    Bytes t;
    t.u32(0x80C00000);
    t.u32(0);
    t.u16(1);
    for (int16_t v : {1, 2, 30, 40}) {
        t.u16(uint16_t(v));
    }
    t.u16(0);
    t.u16(0);
    t.text(u"Old");
    t.align4();
    t.u32(0x50000000);
    t.u32(0);
    for (int16_t v : {3, 4, 20, 8}) {
        t.u16(uint16_t(v));
    }
    t.u16(9);
    t.u16(0xFFFF);
    t.u16(0x82);
    t.text(u"label");
    t.u16(0);
    ParsedDialog d;
    ASSERT_TRUE(parseDialogTemplate(t.b.data(), t.b.size(), &d));
    EXPECT_FALSE(d.extended);
    EXPECT_EQ(d.title, u"Old");
    ASSERT_EQ(d.controls.size(), 1u);
    EXPECT_EQ(d.controls[0].id, 9u);
    EXPECT_EQ(d.controls[0].text, u"label");
}

TEST_F(Dialogs, TruncatedTemplatesAreRefused) {
    // The longest cut is two bytes short, which drops just the last creation-data word.
    for (size_t n = 0; n < bytes.size() - 1; ++n) {
        ParsedDialog d;
        // Cut anywhere before the last item's creation-data word: refused, never read past n.
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
        EXPECT_FALSE(parseDialogTemplate(cut.data(), cut.size(), &d)) << n;
    }
    // A count that claims more items than follow.
    std::vector<uint8_t> lying = bytes;
    // The low byte of the count: 200 items claimed where 4 follow.
    lying[16] = 200;
    setLastError(0);
    EXPECT_EQ(dialogBoxIndirectParam(nullptr, lying.data(), lying.size(), owner, proc, 0), -1);
    EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER);
    // The template was refused before proc saw WM_INITDIALOG.
    EXPECT_EQ(seen.init, 0);
}

// The modeless form: made at once, controls where the template puts them, the same refusals.
TEST_F(Dialogs, ModelessDialogsFromTemplatesInMemory) {
    const std::vector<Item> items = {
        {0x50010000, 4, 6, 60, 12, 1001, 0, u"CustEdit", u""},
        {0x50000003, 4, 22, 80, 10, 1002, 0x80, u"", u"Check"},
        {0x50000000, 70, 6, 30, 12, 1003, 0, u"ColorSwatch", u""},
    };
    const std::vector<uint8_t> child = extendedTemplate(u"", items, 0x40000048); // WS_CHILD
    const HWND d = createDialogIndirectParam(nullptr, child.data(), child.size(), owner, proc, 55);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(seen.init, 1);
    EXPECT_EQ(seen.param, 55);
    EXPECT_EQ(getParent(d), owner);
    const struct {
        int id;
        int x, y, w, h;
        ControlKind kind;
    } placed[] = {{1001, 4, 6, 60, 12, ControlKind::CustomEdit},
                  {1002, 4, 22, 80, 10, ControlKind::CheckBox},
                  {1003, 70, 6, 30, 12, ControlKind::ColorSwatch}};
    for (const auto& p : placed) {
        const HWND c = getDlgItem(d, p.id);
        ASSERT_NE(c, nullptr) << p.id;
        // No expected rectangle contains -1, so a value that the call leaves unset shows up.
        int x = -1, y = -1, w = -1, h = -1;
        EXPECT_TRUE(dialogUnitRect(c, x, y, w, h));
        EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({p.x, p.y, p.w, p.h})) << p.id;
        EXPECT_STREQ(controlKindName(controlKind(c)), controlKindName(p.kind)) << p.id;
    }
    int x, y, w, h;
    // The owner is a main window and not a control from a template, so it has no rectangle in
    // dialog units.
    EXPECT_FALSE(dialogUnitRect(owner, x, y, w, h));
    destroyWindow(d);

    // An empty template, one that ends inside the header before the style at byte 12, and one that
    // ends halfway through the terminator of the last item's empty text.
    for (size_t cut : {size_t(0), size_t(10), child.size() - 3}) {
        setLastError(0);
        EXPECT_EQ(createDialogIndirectParam(nullptr, child.data(), cut, owner, proc, 0), nullptr);
        EXPECT_EQ(getLastError(), ERROR_INVALID_PARAMETER) << cut;
    }
    EXPECT_EQ(createDialogIndirectParam(nullptr, nullptr, 100, owner, proc, 0), nullptr);
}

TEST_F(Dialogs, ModalLoopTakesTheScript) {
    const struct {
        const char* name;
        std::vector<std::function<void()>> script;
        INT_PTR result;
    } cases[] = {
        {"OK", {[] { user::press(1); }}, 100},
        {"check then OK", {[] { user::press(4284); }, [] { user::press(1); }}, 101},
        {"Escape", {[] { user::pressEscape(); }}, IDCANCEL},
        {"Enter is the default", {[] { user::pressEnter(); }}, 100},
        {"nobody: as Escape", {}, IDCANCEL},
    };
    for (const auto& c : cases) {
        seen = {};
        bool ownerDisabled = false;
        // Queued ahead of the case's own actions, so it looks at the owner while the dialog is
        // still open. After run the owner must be enabled again.
        user::script([&] { ownerDisabled = !isWindowEnabled(owner); });
        for (const auto& a : c.script) {
            user::script(a);
        }
        EXPECT_EQ(run(), c.result) << c.name;
        EXPECT_TRUE(ownerDisabled) << c.name;
        EXPECT_EQ(seen.init, 1) << c.name;
        EXPECT_EQ(seen.font, 1) << c.name;
        EXPECT_EQ(seen.param, 77) << c.name;
        EXPECT_TRUE(isWindowEnabled(owner)) << c.name;
        EXPECT_EQ(user::modalDialog(), nullptr) << c.name;
        // The next case starts without windows, so it needs a new owner as well.
        resetWindows();
        owner = createMainWindow(u"host");
    }
}

// proc refuses to end on IDCANCEL and no script presses OK. The modal call must then give up with
// -1 and one diagnostic instead of hanging.
TEST_F(Dialogs, ADialogThatNeverEndsAnswersMinusOne) {
    seen.ignoreCancel = true;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(diagnostics().size(), 1u);
    EXPECT_EQ(user::dialogCalls().back().result, -1);
    EXPECT_TRUE(topLevelWindows().empty());
}

TEST_F(Dialogs, ControlsAnswerTheLayersCalls) {
    HWND dialog = nullptr;
    user::script([&] {
        dialog = user::modalDialog();
        // Room for three units and the terminator, so the text of 4282 is cut to its first word.
        char16_t buf[4];
        EXPECT_EQ(getDlgItemText(dialog, 4282, buf, 4), 3);
        EXPECT_EQ(std::u16string(buf), u"The");
        EXPECT_EQ(controlKind(getDlgItem(dialog, 4284)), ControlKind::CheckBox);
        EXPECT_EQ(controlKind(getDlgItem(dialog, 30)), ControlKind::Edit);
        EXPECT_EQ(getWindowText(dialog), u"Kova Warning");
        sendDlgItemMessage(dialog, 4282, STM_SETICON, WPARAM(loadIcon(nullptr, IDI_EXCLAMATION)),
                           0);
        EXPECT_EQ(iconName(getDlgItem(dialog, 4282)), "IDI_EXCLAMATION");
        // Moves Enter from OK to the check box. proc handles 4284 without ending, so a second
        // script has to press OK; the result of 100 shows that the box was still unchecked then.
        sendMessage(dialog, DM_SETDEFID, 4284, 0);
        user::pressEnter(); // now the check box's command: nothing ends
    });
    user::script([] { user::press(1); });
    EXPECT_EQ(run(), 100);
    EXPECT_FALSE(isWindow(dialog));
    const auto& call = user::dialogCalls().back();
    EXPECT_EQ(call.title, u"Kova Warning");
    EXPECT_EQ(call.controls.size(), kItems.size());
    EXPECT_EQ(call.result, 100);
    EXPECT_EQ(loadIcon(nullptr, 1), nullptr);
}

TEST_F(Dialogs, TimersReachAModalDialog) {
    // Static, because a lambda has to be without captures to convert to a DLGPROC. It is set to 0
    // separately so that a repeated run starts afresh.
    static int ticks;
    ticks = 0;
    DLGPROC timed = [](HWND d, UINT msg, WPARAM w, LPARAM) -> INT_PTR {
        if (msg == WM_INITDIALOG) {
            setTimer(d, 5, 1000);
        } else if (msg == WM_TIMER && ++ticks == 3) {
            endDialog(d, 9);
        }
        return msg == WM_INITDIALOG;
    };
    FakeClock clock;
    ClockScope scope(clock);
    // Room for five ticks at an interval of 1000. The count must stop at 3, where the procedure
    // ends the dialog.
    user::script([] { user::advance(5000); });
    EXPECT_EQ(dialogBoxIndirectParam(nullptr, bytes.data(), bytes.size(), owner, timed, 0), 9);
    EXPECT_EQ(ticks, 3);
}

TEST_F(Dialogs, CommonDialogsFromTheirQueues) {
    char16_t file[16] = u"start";
    OpenFileName ofn;
    ofn.file = file;
    ofn.maxFile = 16;
    ofn.defExt = u"grd";
    queueSaveFileAnswer(u"/tmp/a.grd");
    EXPECT_TRUE(getSaveFileName(&ofn));
    EXPECT_EQ(std::u16string(file), u"/tmp/a.grd");
    EXPECT_FALSE(getSaveFileName(&ofn)); // empty queue: cancelled
    // The cancelled call is recorded as well. The first record still has the text that the buffer
    // held before the answer overwrote it.
    ASSERT_EQ(saveFileCalls().size(), 2u);
    EXPECT_EQ(saveFileCalls()[0].initial, u"start");
    EXPECT_EQ(saveFileCalls()[0].defExt, u"grd");
    EXPECT_TRUE(openFileCalls().empty());

    ChooseColorRecord cc;
    cc.owner = owner;
    cc.rgbResult = 0x112233;
    queueColourAnswer(rgb(1, 2, 3));
    // An empty optional stands for Cancel: chooseColor answers false and rgbResult keeps the
    // colour from the call before.
    queueColourAnswer(std::nullopt);
    EXPECT_TRUE(chooseColor(&cc));
    EXPECT_EQ(cc.rgbResult, rgb(1, 2, 3));
    EXPECT_FALSE(chooseColor(&cc));
    EXPECT_EQ(cc.rgbResult, rgb(1, 2, 3));
    ASSERT_EQ(colourCalls().size(), 2u);
    EXPECT_EQ(colourCalls()[0].initial, 0x112233u);
    EXPECT_EQ(colourCalls()[0].owner, owner);
    EXPECT_FALSE(colourCalls()[1].answer);
}

} // namespace
