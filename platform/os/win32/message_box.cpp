/*
 * Builds a dialog template in memory and runs it as a modal dialog to show a message box.
 * messageBoxW turns the type bits into a list of controls and an answer for Escape, boxTemplate
 * writes the list as bytes, and boxProc sets the icon and ends the dialog with the id of the
 * clicked button. What boxProc needs travels as a pointer to a BoxState on the caller's stack,
 * handed over through the dialog's init parameter and then kept in its user data.
 */
#include "platform/os/win32/message_box.h"

#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/window.h"

#include <string>
#include <vector>

namespace KovaOS {

namespace {

// A DLGTEMPLATEEX, written as the published layout gives it.
class TemplateBytes {
public:
    // Low byte first, as the template format wants its words: 0x1234 goes in as 34 12. u32 sends
    // its low word first for the same reason.
    void u16(uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void text(const std::u16string& s) {
        for (char16_t c : s) {
            u16(c);
        }
        u16(0);
    }
    // Item records start on a 4-byte boundary counted from the start of the template, so this runs
    // before each item; at 58 bytes it adds two zeros.
    void align4() {
        while (b.size() % 4) {
            b.push_back(0);
        }
    }
    std::vector<uint8_t> b;
};

struct Item {
    uint32_t style;
    int16_t x, y, cx, cy;
    uint32_t id;
    uint16_t ordinal; // 0x80 button, 0x82 static
    std::u16string text;
};

std::vector<uint8_t> boxTemplate(const std::u16string& caption, const std::vector<Item>& items) {
    TemplateBytes t;
    t.u16(1);
    t.u16(0xFFFF);
    t.u32(0);
    t.u32(0);
    t.u32(0x80C00048); // WS_POPUP | WS_CAPTION | DS_SETFONT | DS_FIXEDSYS
    t.u16(uint16_t(items.size()));
    for (int16_t v : {0, 0, 220, 70}) {
        t.u16(uint16_t(v));
    }
    t.u16(0);
    t.u16(0);
    t.text(caption);
    t.u16(8);
    t.u16(400);
    t.u16(0x0100); // italic 0, charset 1
    t.text(u"MS Shell Dlg");
    for (const Item& i : items) {
        t.align4();
        t.u32(0);
        t.u32(0);
        t.u32(i.style);
        for (int16_t v : {i.x, i.y, i.cx, i.cy}) {
            t.u16(uint16_t(v));
        }
        t.u32(i.id);
        // 0xFFFF says that a predefined class ordinal follows in place of a class name.
        t.u16(0xFFFF);
        t.u16(i.ordinal);
        t.text(i.text);
        t.u16(0);
    }
    return t.b;
}

struct BoxState {
    uintptr_t icon;
    int escapeAnswer;
};

INT_PTR boxProc(KovaOS::HWND h, KovaOS::UINT msg, KovaOS::WPARAM wParam, KovaOS::LPARAM lParam) {
    using namespace KovaOS;
    if (msg == WM_INITDIALOG) {
        const auto* state = reinterpret_cast<const BoxState*>(lParam);
        setWindowLongPtr(h, GWLP_USERDATA, lParam);
        if (state->icon) {
            sendDlgItemMessage(h, MESSAGE_BOX_ICON_ID, STM_SETICON,
                               WPARAM(loadIcon(nullptr, state->icon)), 0);
        }
        return 1;
    }
    if (msg == WM_COMMAND && hiWord(wParam) == BN_CLICKED) {
        const auto* state = reinterpret_cast<const BoxState*>(getWindowLongPtr(h, GWLP_USERDATA));
        int id = loWord(wParam);
        // Escape arrives as a click on IDCANCEL, for which a Yes/No box has no button; the swap
        // makes it answer IDNO (7) there.
        if (id == IDCANCEL && state) {
            id = state->escapeAnswer;
        }
        endDialog(h, id);
        return 1;
    }
    return 0;
}

} // namespace

int messageBoxW(HWND owner, const char16_t* text, const char16_t* caption, UINT type) {
    std::vector<Item> items{{WS_VISIBLE | WS_CHILD | 0x3u /* SS_ICON */, 8, 8, 20, 20,
                             uint32_t(MESSAGE_BOX_ICON_ID), 0x82, u""},
                            {WS_VISIBLE | WS_CHILD, 36, 8, 176, 30, uint32_t(MESSAGE_BOX_TEXT_ID),
                             0x82, text ? text : u""}};
    std::vector<std::pair<int, std::u16string>> buttons;
    int escape = IDCANCEL;
    // The low four bits choose the buttons and the next four the icon: 0x24 gives Yes and No with
    // the question mark. A button value without a case gets OK alone.
    switch (type & 0xF) {
    case MB_OKCANCEL:
        buttons = {{IDOK, u"OK"}, {IDCANCEL, u"Cancel"}};
        break;
    case MB_YESNOCANCEL:
        buttons = {{IDYES, u"&Yes"}, {IDNO, u"&No"}, {IDCANCEL, u"Cancel"}};
        break;
    case MB_YESNO:
        buttons = {{IDYES, u"&Yes"}, {IDNO, u"&No"}};
        escape = IDNO;
        break;
    default:
        buttons = {{IDOK, u"OK"}};
        escape = IDOK;
        break;
    }
    int16_t x = 8;
    for (const auto& [id, label] : buttons) {
        items.push_back(
            {WS_VISIBLE | WS_CHILD | WS_TABSTOP, x, 48, 50, 14, uint32_t(id), 0x80, label});
        // 50 units of button and a gap of 6: the buttons start at 8, 64 and 120, and the third
        // ends at 170 in a box 220 wide.
        x = int16_t(x + 56);
    }
    uintptr_t icon = 0;
    switch (type & 0xF0) {
    case MB_ICONERROR:
        icon = IDI_HAND;
        break;
    case MB_ICONQUESTION:
        icon = IDI_QUESTION;
        break;
    case MB_ICONWARNING:
        icon = IDI_EXCLAMATION;
        break;
    case MB_ICONINFORMATION:
        icon = IDI_ASTERISK;
        break;
    default:
        break;
    }
    BoxState state{icon, escape};
    const std::vector<uint8_t> bytes = boxTemplate(caption ? caption : u"", items);
    return int(dialogBoxIndirectParam(nullptr, bytes.data(), bytes.size(), owner, &boxProc,
                                      reinterpret_cast<LPARAM>(&state)));
}

} // namespace KovaOS
