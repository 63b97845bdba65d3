// The rich edit control "RichEdit20W" (ControlKind::RichEdit): plain multi-line text whose line
// ends are CR, as the control reports them (a CR LF or a lone LF given to it becomes one CR),
// with a selection, a text limit (32,767 characters until EM_EXLIMITTEXT), undo and redo (one
// step a replace, a paste, a cut, a clear or a typed run), the clipboard (CF_UNICODETEXT), text
// streams and an event mask. Character formats and the background colour are recorded.
#pragma once

#include "platform/os/win32/gdi.h"

#include <cstdint>
#include <vector>

namespace KovaOS {

struct CHARRANGE {
    int32_t cpMin, cpMax;
};

constexpr UINT EM_GETLINECOUNT = 0x00BA;
constexpr UINT EM_LINEINDEX = 0x00BB;
constexpr UINT EM_LINELENGTH = 0x00C1;
constexpr UINT EM_REPLACESEL = 0x00C2;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT EM_CANUNDO = 0x00C6;
constexpr UINT EM_UNDO = 0x00C7;
constexpr UINT EM_LINEFROMCHAR = 0x00C9;
constexpr UINT EM_EMPTYUNDOBUFFER = 0x00CD;
constexpr UINT EM_GETLIMITTEXT = 0x00D5;
constexpr UINT EM_EXGETSEL = WM_USER + 52;
constexpr UINT EM_EXLIMITTEXT = WM_USER + 53;
constexpr UINT EM_EXLINEFROMCHAR = WM_USER + 54;
constexpr UINT EM_EXSETSEL = WM_USER + 55;
constexpr UINT EM_GETEVENTMASK = WM_USER + 59;
constexpr UINT EM_SETBKGNDCOLOR = WM_USER + 67;
constexpr UINT EM_SETCHARFORMAT = WM_USER + 68;
constexpr UINT EM_SETEVENTMASK = WM_USER + 69;
constexpr UINT EM_STREAMIN = WM_USER + 73;
constexpr UINT EM_STREAMOUT = WM_USER + 74;
constexpr UINT EM_REDO = WM_USER + 84;
constexpr UINT EM_CANREDO = WM_USER + 85;
constexpr UINT EM_SETTEXTMODE = WM_USER + 89;
constexpr UINT EM_GETTEXTMODE = WM_USER + 90;
constexpr UINT EM_GETTEXTLENGTHEX = WM_USER + 95;

constexpr uint32_t ENM_CHANGE = 0x00000001;
constexpr uint32_t ENM_SELCHANGE = 0x00080000;
constexpr uint32_t ENM_DROPFILES = 0x00100000;
constexpr int EN_MAXTEXT = 0x0501;
constexpr int EN_SELCHANGE = 0x0702;
constexpr int EN_DROPFILES = 0x0703;
constexpr uint32_t SF_TEXT = 0x0001;
constexpr uint32_t SF_UNICODE = 0x0010;
constexpr uint32_t SFF_SELECTION = 0x8000;
constexpr uint32_t TM_PLAINTEXT = 1;
constexpr uint32_t TM_MULTILEVELUNDO = 8;
constexpr uint32_t GTL_DEFAULT = 0;
constexpr uint32_t GTL_USECRLF = 1;
constexpr uint32_t GTL_NUMCHARS = 8;
constexpr uint32_t SCF_SELECTION = 0x0001;
// dwError of a stream the layer refuses: the text would pass the limit (the text stays as it
// was), or the callback claimed more bytes than it was asked for (the text read before stays).
constexpr uint32_t kStreamTooLong = 0x80070057u;
constexpr uint32_t kStreamBadCount = 0x8007000Du;
// EM_EXLIMITTEXT raises the limit up to this many characters.
constexpr int kMaxRichEditLimit = 1 << 24;

struct SELCHANGE {
    NMHDR nmhdr;
    CHARRANGE chrg;
    uint16_t seltyp;
};

// Answers 0 to go on, anything else to end the stream with that as dwError.
using EDITSTREAMCALLBACK = uint32_t (*)(uintptr_t cookie, uint8_t* buffer, int32_t bytes,
                                        int32_t* done);
struct EDITSTREAM {
    uintptr_t dwCookie = 0;
    uint32_t dwError = 0;
    EDITSTREAMCALLBACK pfnCallback = nullptr;
};

struct GETTEXTLENGTHEX {
    uint32_t flags = GTL_DEFAULT;
    UINT codepage = 1200;
};

struct ENDROPFILES {
    NMHDR nmhdr;
    void* hDrop;
    int32_t cp;
    int32_t fProtected;
};

// Stream-in reads SF_TEXT as UTF-8 (SF_UNICODE: UTF-16) in chunks of this many bytes; stream-out
// writes UTF-8 with CR LF line ends.
constexpr int32_t kStreamChunk = 4096;

// What the rich edit keeps besides its text (tests and the host's listing).
struct RichEditState {
    int selStart = 0, selEnd = 0;
    uint32_t eventMask = 0;
    int limit = 0;
    size_t undoSteps = 0, redoSteps = 0;
    COLORREF background = 0;
    size_t charFormatBytes = 0;
    uint32_t textMode = 0;
};
bool richEditState(HWND richEdit, RichEditState* out);

} // namespace KovaOS
