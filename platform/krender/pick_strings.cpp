/*
 * Builds a dialog template in memory, runs it modally and copies the picked row numbers into the
 * caller's Tab. A PickState on the stack of the opening call goes in as the dialog's creation
 * parameter. The dialog procedure keeps its address in the window's user data, fills the list from
 * it and writes the selection back on OK. The opening call reads it after the modal call has
 * returned.
 */
#include "platform/krender/pick_strings.h"

#include "platform/os/win32/dialog_box.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/window.h"

#include <string>
#include <vector>

namespace KUtils {

namespace {

// Borrows the caller's items, which must stay alive until the dialog has closed.
struct PickState {
    const Tab<const MCHAR*>* items;
    std::vector<int> chosen;
};

// The picker's template: the list, OK and Cancel (extended layout, dialog units).
std::vector<uint8_t> pickTemplate(const std::u16string& title) {
    std::vector<uint8_t> b;
    // Low byte first, as the template format wants: 0x1234 is stored as 34 12.
    auto u16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    };
    auto text = [&](const std::u16string& s) {
        for (char16_t c : s) {
            u16(uint16_t(c));
        }
        u16(0);
    };
    // Version 1 followed by 0xFFFF marks the extended layout; help id and extended style come
    // next, both zero.
    u16(1);
    u16(0xFFFF);
    u32(0);
    u32(0);
    u32(0x80C80048); // WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | DS_FIXEDSYS
    // The control count must equal the number of entries in controls below.
    u16(3);
    for (int v : {0, 0, 180, 160}) {
        u16(uint16_t(v));
    }
    u16(0);
    u16(0);
    text(title);
    // DS_SETFONT makes these font fields mandatory: size, weight, italic, character set, face
    // name.
    u16(8);
    u16(400);
    b.push_back(0);
    b.push_back(1);
    text(u"MS Shell Dlg");
    const struct {
        uint32_t style;
        int x, y, w, h, id;
        uint16_t ordinal;
        const char16_t* caption;
    } controls[] = {
        // WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | LBS_EXTENDEDSEL | LBS_NOTIFY
        {0x50A10801, 6, 6, 168, 126, kPickStringsList, 0x83, u""},
        {0x50010001, 66, 138, 50, 14, 1, 0x80, u"OK"},
        {0x50010000, 124, 138, 50, 14, 2, 0x80, u"Cancel"},
    };
    for (const auto& c : controls) {
        // Each control must start on a four-byte boundary. With a one-letter title the header is
        // 66 bytes long, so two zeros move the first control to 68.
        while (b.size() % 4) {
            b.push_back(0);
        }
        u32(0);
        u32(0);
        u32(c.style);
        for (int v : {c.x, c.y, c.w, c.h}) {
            u16(uint16_t(v));
        }
        u32(uint32_t(c.id));
        // 0xFFFF says that a predefined class number follows instead of a class name.
        u16(0xFFFF);
        u16(c.ordinal);
        text(c.caption);
        u16(0);
    }
    return b;
}

INT_PTR pickProc(KovaOS::HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* state =
        reinterpret_cast<PickState*>(KovaOS::getWindowLongPtr(dialog, KovaOS::GWLP_USERDATA));
    switch (msg) {
    case KovaOS::WM_INITDIALOG: {
        KovaOS::setWindowLongPtr(dialog, KovaOS::GWLP_USERDATA, lParam);
        state = reinterpret_cast<PickState*>(lParam);
        const KovaOS::HWND list = KovaOS::getDlgItem(dialog, kPickStringsList);
        // A null entry still adds a row, and the list style does not sort, so row i stays item i.
        for (int i = 0; i < state->items->Count(); ++i) {
            const MCHAR* item = (*state->items)[i];
            KovaOS::sendMessage(list, KovaOS::LB_ADDSTRING, 0,
                                reinterpret_cast<LPARAM>(item ? item : u""));
        }
        return TRUE;
    }
    case KovaOS::WM_COMMAND:
        // The selection is read while the list still exists, before endDialog.
        if (KovaOS::loWord(wParam) == 1 && state) {
            state->chosen = KovaOS::selectedItems(KovaOS::getDlgItem(dialog, kPickStringsList));
            KovaOS::endDialog(dialog, 1);
            return TRUE;
        }
        // Escape arrives here as well, and chosen stays empty.
        if (KovaOS::loWord(wParam) == 2) {
            KovaOS::endDialog(dialog, 2);
            return TRUE;
        }
        return FALSE;
    default:
        return FALSE;
    }
}

} // namespace

BOOL showPickStringsDlg(HWND parent, const MCHAR* title, const Tab<const MCHAR*>& items,
                        Tab<int>& selected) {
    // Emptied before the first return, so each FALSE answer leaves no old indices behind.
    selected.ZeroCount();
    if (items.Count() <= 0) {
        return FALSE;
    }
    PickState state{&items, {}};
    const std::vector<uint8_t> bytes = pickTemplate(title ? title : u"");
    const INT_PTR result = KovaOS::dialogBoxIndirectParam(
        nullptr, bytes.data(), bytes.size(), reinterpret_cast<KovaOS::HWND>(parent), &pickProc,
        reinterpret_cast<LPARAM>(&state));
    if (result != 1) {
        return FALSE;
    }
    for (int i : state.chosen) {
        selected.Append(1, &i);
    }
    return TRUE;
}

} // namespace KUtils
