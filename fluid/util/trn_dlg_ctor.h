// TrnDlgCtor: an extended dialog template (the published DLGTEMPLATEEX / DLGITEMTEMPLATEEX
// layout) assembled in memory, and the layout of the module's message box as such a template.
// Texts are UTF-8 in and UTF-16 in the template, cut to 511 code units without splitting a
// surrogate pair.
#pragma once

#include "fluid/util/trn_array.h"

#include <cstdint>

namespace TRNUtils {

// Windows style flags the templates use.
constexpr uint32_t kWsPopup = 0x80000000u;
constexpr uint32_t kWsCaption = 0x00C00000u;
constexpr uint32_t kWsVisible = 0x10000000u;
constexpr uint32_t kWsTabStop = 0x00010000u;
constexpr uint32_t kDsSetFont = 0x40u;
constexpr uint32_t kDsFixedSys = 0x0008u;
constexpr uint32_t kDsCenter = 0x0800u;
constexpr uint32_t kBsDefPushButton = 0x1u;
constexpr uint32_t kBsAutoCheckBox = 0x3u;
constexpr uint32_t kSsIcon = 0x3u;

class TrnDlgCtor {
public:
    static constexpr int kTextUnits = 512;
    enum Kind { kStatic = 0, kButton = 1, kEdit = 2, kListBox = 3, kComboBox = 4 };

    struct CtrlDesc {
        uint32_t style = 0;
        uint32_t exStyle = 0;
        int16_t x = 0, y = 0, cx = 0, cy = 0;
        uint32_t classAtom = 0; // 0 for an unknown kind
        char16_t text[kTextUnits] = {};
        uint16_t id = 0;
    };

    // Empties the control list and stores the dialog's fields and title.
    void setDialog(const char* title, int x, int y, int cx, int cy, uint32_t style,
                   uint32_t exStyle, uint16_t word);
    // Appends a control (extended style 0, the kind's class atom); answers its index, -1 when
    // the list cannot grow.
    int addControl(int kind, int id, const char* text, uint32_t style, int x, int y, int cx,
                   int cy);
    // The template in a new block of whole 32-bit words (the padding zero), from allocByteArray
    // (free it with freeByteArray); *bytes gets its size. Sets DS_SETFONT in the style. Null
    // when the stream or the block could not be had.
    unsigned char* build(int* bytes);

    uint32_t style = 0;
    uint32_t exStyle = 0;
    int16_t x = 0, y = 0, cx = 0, cy = 0;
    uint16_t word = 0; // not written to the template
    char16_t title[kTextUnits] = {};
    TrnArray<CtrlDesc> controls;
};

// Copies UTF-8 text into dest as UTF-16, at most units - 1 code units and never half a
// surrogate pair; always terminated.
void copyWideText(char16_t* dest, int units, const char* text);

// The message box of type `type` (button set in bits 0-2: 0 OK, 2 Abort/Retry/Ignore, 4
// Yes/No, 7 the custom labels; icon in bits 4-6) laid out in d: the title, the 391 x 102 dialog
// and its controls (buttons, link, check box, icon, message). labels: five UTF-8 texts or null
// (ids 63..67); the link only with a text and a non-empty target.
void buildMessageBoxDialog(TrnDlgCtor& d, uint32_t type, const char* message, const char* linkText,
                           const char* linkTarget, bool checkBox, const char* const labels[5]);

// Ids of the message box's controls.
constexpr int kMessageBoxLinkId = 4285;
constexpr int kMessageBoxCheckId = 4284;
constexpr int kMessageBoxIconId = 4283;
constexpr int kMessageBoxTextId = 4282;

} // namespace TRNUtils
