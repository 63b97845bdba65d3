/*
 * Handles the messages of a text control that keeps its text as UTF-16 with CR as line end,
 * together with a selection, a length limit, undo and redo lists, clipboard and stream transfer.
 * richEditMessage dispatches; edits end in change, many by way of replaceSelection, which cuts to
 * the limit. change records the undo step, stores the text, and then select and notifyChange tell
 * the owner. The state sits in the Window record that find returns for a handle. Notices and
 * stream callbacks run code outside the control that may destroy it, so the record is looked up
 * again before it is used after them.
 */
#include "platform/os/win32/rich_edit.h"

#include "platform/os/clipboard.h"
#include "platform/os/file.h"
#include "platform/os/win32/drop.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <cstring>

namespace KovaOS {

namespace {

using detail::find;
using detail::Window;

constexpr int kDefaultExLimit = 65536; // EM_EXLIMITTEXT 0

// CR LF and lone LF become CR.
std::u16string crLines(const std::u16string& in) {
    std::u16string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == u'\r' && i + 1 < in.size() && in[i + 1] == u'\n') {
            continue; // the LF that follows stands for both
        }
        // A lone CR passes as it is, so converting a text twice gives the same as once; streamed
        // text goes through here again in replaceSelection.
        out += in[i] == u'\n' ? u'\r' : in[i];
    }
    return out;
}

// Does not fail: a byte that starts no valid sequence becomes U+FFFD and decoding goes on with the
// next byte. C3 A9 gives n = 2 and cp = 3 << 6 | 0x29 = 0xE9.
std::u16string decodeUtf8(const std::vector<uint8_t>& b) {
    std::u16string out;
    // Enough for the worst case: a sequence of 1 to 3 bytes gives one unit and one of 4 bytes
    // gives two.
    out.reserve(b.size());
    size_t i = 0;
    while (i < b.size()) {
        const uint8_t c = b[i];
        uint32_t cp = 0xFFFD;
        size_t n = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07;
        } else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // Tested ahead of the loop, so a sequence cut off by the end of the data is refused
        // without reading past it.
        bool ok = i + n <= b.size();
        for (size_t k = 1; ok && k < n; ++k) {
            ok = (b[i + k] & 0xC0) == 0x80;
            cp = cp << 6 | (b[i + k] & 0x3F);
        }
        // Surrogate values are no characters in UTF-8, and nothing lies above 0x10FFFF. Skipping
        // one byte rather than n keeps a good character after a broken lead: C3 41 gives U+FFFD
        // and then 'A'.
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // Above 0xFFFF a character takes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper bits 0x3D give 0xD83D and whose lower ten, 0x200, give 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        i += n;
    }
    return out;
}

// The reverse of decodeUtf8. A surrogate pair is joined into one character of 4 bytes; a surrogate
// without its partner has no UTF-8 form and is written as U+FFFD.
std::string encodeUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // The low half has been used with the high one.
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

void notifyChange(HWND h) {
    // Looked up by handle, since change calls this after select, whose notice may have ended the
    // window.
    Window* w = find(h);
    if (w && (w->eventMask & ENM_CHANGE)) {
        detail::notifyOwner(h, EN_CHANGE);
    }
}

void sendNotify(HWND h, const Window& w, NMHDR* hdr) {
    if (const HWND owner = detail::notifiedOwner(w.parent)) {
        // hdr is the first member of a larger record, so the owner gets the address of the whole.
        // That record is on the caller's stack and is gone once the call returns.
        detail::callWindow(owner, WM_NOTIFY, WPARAM(w.id), LPARAM(hdr));
    }
}

// Moves the selection; EN_SELCHANGE with ENM_SELCHANGE when it changed.
void select(HWND h, int a, int b) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    const int n = int(w->text.size());
    // Positions out of range are trimmed and a reversed pair is swapped below, which keeps 0 <=
    // selStart <= selEnd <= text size. The substr and replace calls on the selection rely on it.
    a = std::clamp(a, 0, n);
    b = std::clamp(b, 0, n);
    if (a > b) {
        std::swap(a, b);
    }
    if (a == w->selStart && b == w->selEnd) {
        return;
    }
    w->selStart = a;
    w->selEnd = b;
    // Sent after the fields are set, so an owner that asks for the selection in its handler gets
    // the new one.
    if (w->eventMask & ENM_SELCHANGE) {
        SELCHANGE sc{{h, uintptr_t(w->id), UINT(EN_SELCHANGE)}, {a, b}, uint16_t(a == b ? 0 : 1)};
        sendNotify(h, *w, &sc.nmhdr);
    }
}

// None leaves the undo list alone, Undoable adds a step of its own, and Typing may extend the last
// step.
enum class Step { None, Undoable, Typing };

// Puts text and the selection in place of the control's, as one undo step (a typed run joins
// the run before it); then EN_CHANGE.
void change(HWND h, std::u16string text, int start, int end, Step step) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    if (step != Step::None) {
        Window::EditStep* last = w->undo.empty() ? nullptr : &w->undo.back();
        // A typed character joins the last step only if that was typing too and text and selection
        // are still just as it left them. Typing "a" and "b" makes one step that undoes both; a
        // caret move in between makes two.
        if (step == Step::Typing && last && last->typing && last->after == w->text &&
            last->afterStart == w->selStart && last->afterEnd == w->selEnd) {
            last->after = text;
            last->afterStart = start;
            last->afterEnd = end;
        } else {
            // A step holds the whole text before and after, so undo and redo put a text back
            // instead of computing it.
            w->undo.push_back(
                {w->text, text, w->selStart, w->selEnd, start, end, step == Step::Typing});
        }
        // The texts waiting for redo were built on a state that this edit leaves behind.
        w->redo.clear();
    }
    // Stored before select runs, as select clamps to the length of the text in the window. The
    // owner hears of the selection first and of the change second.
    w->text = std::move(text);
    w->selStart = w->selEnd = -1; // so that select reports the new one
    select(h, start, end);
    notifyChange(h);
}

// The selection replaced by insert, cut to what the limit leaves room for.
void replaceSelection(HWND h, const std::u16string& insert, Step step) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    // With a limit of 10, 8 units of text and 3 of them selected, 5 are kept and 5 may come in.
    const size_t kept = w->text.size() - size_t(w->selEnd - w->selStart);
    // Lowering the limit does not shorten the text, so kept may exceed it; the comparison keeps
    // the unsigned difference from wrapping.
    const size_t room = size_t(w->textLimit) > kept ? size_t(w->textLimit) - kept : 0;
    const std::u16string piece = crLines(insert).substr(0, room);
    std::u16string text = w->text;
    text.replace(size_t(w->selStart), size_t(w->selEnd - w->selStart), piece);
    // Worked out before change, whose notices may end the window and with it w.
    const int caret = w->selStart + int(piece.size());
    change(h, std::move(text), caret, caret, step);
    // Compared after the line ends are converted, so an LF dropped from a CR LF does not count as
    // text cut off.
    if (piece.size() < crLines(insert).size() && find(h)) {
        detail::notifyOwner(h, EN_MAXTEXT);
    }
}

int lineOf(const Window& w, int index) {
    index = std::clamp(index, 0, int(w.text.size()));
    return int(std::count(w.text.begin(), w.text.begin() + index, u'\r'));
}

int lineStart(const Window& w, int line) {
    if (line == 0) {
        return 0;
    }
    int seen = 0;
    for (size_t i = 0; i < w.text.size(); ++i) {
        if (w.text[i] == u'\r' && ++seen == line) {
            return int(i) + 1;
        }
    }
    return -1;
}

int lineLength(const Window& w, int line) {
    const int start = lineStart(w, line);
    if (start < 0) {
        return 0;
    }
    // The CR is not part of the length. After a final CR the start equals the text size; find then
    // gives npos and the length is 0.
    const size_t end = w.text.find(u'\r', size_t(start));
    return int((end == std::u16string::npos ? w.text.size() : end) - size_t(start));
}

// True only if the clipboard took the text, which WM_CUT needs to know before it deletes. An empty
// selection leaves the clipboard as it was.
bool copySelection(const Window& w) {
    if (w.selStart == w.selEnd) {
        return false;
    }
    const std::u16string piece = w.text.substr(size_t(w.selStart), size_t(w.selEnd - w.selStart));
    if (!openClipboard(nullptr)) {
        return false;
    }
    emptyClipboard();
    bool ok = false;
    if (GlobalHandle block = globalAlloc(GMEM_MOVEABLE, (piece.size() + 1) * sizeof(char16_t))) {
        auto* units = static_cast<char16_t*>(globalLock(block));
        std::copy(piece.begin(), piece.end(), units);
        units[piece.size()] = 0;
        globalUnlock(block);
        ok = setClipboardData(CF_UNICODETEXT, block) != nullptr;
        // A block that the clipboard accepted belongs to it from then on; one it refused is still
        // ours to free.
        if (!ok) {
            globalFree(block);
        }
    }
    closeClipboard();
    return ok;
}

// The clipboard's text (Unicode first, else CF_TEXT bytes as UTF-8), bounded by its block.
bool clipboardText(std::u16string* out) {
    if (!openClipboard(nullptr)) {
        return false;
    }
    // From here both outcomes run to closeClipboard; returning early would leave the clipboard
    // open.
    bool ok = false;
    if (GlobalHandle u = getClipboardData(CF_UNICODETEXT)) {
        const auto* units = static_cast<const char16_t*>(globalLock(u));
        const size_t n = globalSize(u) / sizeof(char16_t);
        size_t len = 0;
        while (len < n && units[len]) {
            ++len;
        }
        *out = std::u16string(units, len);
        globalUnlock(u);
        ok = true;
    } else if (GlobalHandle t = getClipboardData(CF_TEXT)) {
        const auto* bytes = static_cast<const uint8_t*>(globalLock(t));
        const size_t n = globalSize(t);
        const size_t len = size_t(std::find(bytes, bytes + n, 0) - bytes);
        *out = decodeUtf8(std::vector<uint8_t>(bytes, bytes + len));
        globalUnlock(t);
        ok = true;
    }
    closeClipboard();
    return ok;
}

// Collects the whole stream before it touches the control and answers the number of UTF-16 units
// read, with CR line ends. If the callback reports an error or a bad count, reading stops with
// dwError set, and what arrived before is still put in.
LRESULT streamIn(HWND h, WPARAM format, EDITSTREAM* es) {
    Window* w = find(h);
    if (!w || !es || !es->pfnCallback || !(format & (SF_TEXT | SF_UNICODE))) {
        return 0;
    }
    es->dwError = 0;
    // With both format flags set, Unicode wins.
    const bool unicode = format & SF_UNICODE;
    // Bytes beyond this cannot fit the limit whatever their line ends.
    const size_t maxBytes = size_t(w->textLimit) * 4 + 4;
    std::vector<uint8_t> bytes;
    bool tooLong = false;
    uint8_t chunk[kStreamChunk];
    for (;;) {
        int32_t done = 0;
        const uint32_t error = es->pfnCallback(es->dwCookie, chunk, kStreamChunk, &done);
        if (error) {
            es->dwError = error;
            break;
        }
        // Checked before done serves as a length; a count outside 0 to kStreamChunk would reach
        // beyond chunk.
        if (done < 0 || done > kStreamChunk) {
            es->dwError = kStreamBadCount;
            break;
        }
        if (done == 0) {
            break;
        }
        // The factor of 4 in maxBytes covers CR LF in UTF-16, which takes 4 bytes and leaves one
        // unit. A limit of 10 lets 44 bytes through.
        if (bytes.size() + size_t(done) > maxBytes) {
            tooLong = true;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + done);
    }
    std::u16string text;
    if (unicode) {
        // An odd last byte is dropped: 5 bytes make 2 units.
        text.resize(bytes.size() / 2);
        std::memcpy(text.data(), bytes.data(), text.size() * 2);
    } else {
        text = decodeUtf8(bytes);
    }
    text = crLines(text);
    // The callback may have destroyed the control, which would leave the earlier pointer dangling.
    if (!(w = find(h))) {
        return 0;
    }
    const size_t room =
        (format & SFF_SELECTION)
            ? size_t(w->textLimit) - (w->text.size() - size_t(w->selEnd - w->selStart))
            : size_t(w->textLimit);
    // A stream found too long is refused as a whole, before anything in the control changes.
    if (tooLong || text.size() > room) {
        es->dwError = kStreamTooLong;
        detail::notifyOwner(h, EN_MAXTEXT);
        return 0;
    }
    // Taken now, because text is moved away below.
    const LRESULT read = LRESULT(text.size());
    if (format & SFF_SELECTION) {
        replaceSelection(h, text, Step::Undoable);
    } else {
        // A text loaded in place of everything starts a new history; the older steps would bring
        // back what was there before the load.
        w->undo.clear();
        w->redo.clear();
        change(h, std::move(text), 0, 0, Step::None);
    }
    return read;
}

// Writes the text with CR LF line ends but answers the units of the control's own text, even if
// the callback stops early. "ab\rc" as UTF-8 is 5 bytes, and the answer is 4.
LRESULT streamOut(HWND h, WPARAM format, EDITSTREAM* es) {
    Window* w = find(h);
    if (!w || !es || !es->pfnCallback || !(format & (SF_TEXT | SF_UNICODE))) {
        return 0;
    }
    es->dwError = 0;
    // A copy, so the output stays the same whatever the callback does to the control.
    std::u16string text = (format & SFF_SELECTION)
                              ? w->text.substr(size_t(w->selStart), size_t(w->selEnd - w->selStart))
                              : w->text;
    std::u16string crlf;
    for (char16_t c : text) {
        crlf += c;
        if (c == u'\r') {
            crlf += u'\n';
        }
    }
    std::vector<uint8_t> bytes;
    if (format & SF_UNICODE) {
        bytes.resize(crlf.size() * 2);
        std::memcpy(bytes.data(), crlf.data(), bytes.size());
    } else {
        const std::string u8 = encodeUtf8(crlf);
        bytes.assign(u8.begin(), u8.end());
    }
    size_t at = 0;
    while (at < bytes.size()) {
        // The callback may take less than it is offered; the rest is offered again from the new
        // position.
        const auto ask = int32_t(std::min(bytes.size() - at, size_t(kStreamChunk)));
        int32_t done = 0;
        const uint32_t error = es->pfnCallback(es->dwCookie, bytes.data() + at, ask, &done);
        if (error) {
            es->dwError = error;
            break;
        }
        // A count above ask would move the position past the end of bytes.
        if (done < 0 || done > ask) {
            es->dwError = kStreamBadCount;
            break;
        }
        // Without this a callback that takes nothing would be asked for ever.
        if (done == 0) {
            break;
        }
        at += size_t(done);
    }
    return LRESULT(text.size());
}

// Moves the last step from one list to the other and puts back its text and selection: before for
// an undo, after for a redo.
bool undoStep(HWND h, bool redo) {
    Window* w = find(h);
    if (!w) {
        return false;
    }
    auto& from = redo ? w->redo : w->undo;
    auto& to = redo ? w->undo : w->redo;
    if (from.empty()) {
        return false;
    }
    Window::EditStep step = from.back();
    from.pop_back();
    step.typing = false; // an undone run is closed
    // On the other list before change runs, so an owner that asks EM_CANUNDO or EM_CANREDO from
    // its notice gets the new state.
    to.push_back(step);
    if (redo) {
        // Step::None, since a recorded step would add to the undo list and clear the redo list.
        change(h, step.after, step.afterStart, step.afterEnd, Step::None);
    } else {
        change(h, step.before, step.beforeStart, step.beforeEnd, Step::None);
    }
    return true;
}

// Asked by typing, WM_CUT, WM_CLEAR and WM_PASTE. WM_SETTEXT and EM_REPLACESEL do not ask, so a
// program can still fill a read-only control.
bool readOnly(const Window& w) {
    return (w.style & ES_READONLY) != 0;
}

void deleteSelection(HWND h, Step step) {
    Window* w = find(h);
    // With nothing selected there is no change, and so no undo step and no EN_CHANGE.
    if (w && w->selStart != w->selEnd) {
        replaceSelection(h, u"", step);
    }
}

bool controlDown() {
    // The high bit of the state, which makes it negative, means the key is down.
    return getKeyState(VK_CONTROL) < 0;
}

} // namespace

// Replaces the whole text instead of inserting at the caret, as one undo step, and leaves the
// caret at the end. What exceeds the limit is cut without EN_MAXTEXT.
void detail::richEditType(HWND h, const std::u16string& text) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    std::u16string t = crLines(text).substr(0, size_t(w->textLimit));
    const int end = int(t.size());
    change(h, std::move(t), end, end, Step::Undoable);
}

// True means the message was handled and *out holds its answer. That starts as 0, so a case sets
// it just where the answer differs; for an unknown window it is not written.
bool detail::richEditMessage(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    Window* w = find(h);
    if (!w) {
        return false;
    }
    *out = 0;
    switch (msg) {
    case WM_SETTEXT: {
        std::u16string t = crLines(detail::boundedText(reinterpret_cast<const char16_t*>(lParam),
                                                       size_t(kMaxRichEditLimit)))
                               .substr(0, size_t(w->textLimit));
        w->undo.clear();
        w->redo.clear();
        change(h, std::move(t), 0, 0, Step::None);
        *out = 1;
        return true;
    }
    case EM_GETSEL:
        // Either pointer may be null. The positions are exact through the pointers, while the
        // answer packs them into 16 bits each, capped at 0xFFFF: 3 and 5 give 0x50003.
        if (auto* p = reinterpret_cast<uint32_t*>(wParam)) {
            *p = uint32_t(w->selStart);
        }
        if (auto* p = reinterpret_cast<uint32_t*>(lParam)) {
            *p = uint32_t(w->selEnd);
        }
        *out = LRESULT(uint32_t(std::min(w->selStart, 0xFFFF)) |
                       uint32_t(std::min(w->selEnd, 0xFFFF)) << 16);
        return true;
    case EM_SETSEL:
    case EM_EXSETSEL: {
        int a = 0, b = 0;
        if (msg == EM_SETSEL) {
            a = int(intptr_t(wParam));
            b = int(lParam);
        } else {
            const auto* r = reinterpret_cast<const CHARRANGE*>(lParam);
            if (!r) {
                *out = w->selEnd;
                return true;
            }
            a = r->cpMin;
            b = r->cpMax;
        }
        const int n = int(w->text.size());
        // The order of the tests matters: -1 as start is seen before -1 as end, so (-1, -1) drops
        // the selection. On a text of 5 units (2, -1) selects from 2 to 5.
        if (a == 0 && b == -1) {
            b = n; // everything
        } else if (a == -1) {
            a = b = w->selEnd; // nothing selected: the caret stays at the end
        } else if (b == -1) {
            b = n;
        }
        select(h, a, b);
        *out = find(h) ? find(h)->selEnd : 0;
        return true;
    }
    case EM_EXGETSEL:
        if (auto* r = reinterpret_cast<CHARRANGE*>(lParam)) {
            r->cpMin = w->selStart;
            r->cpMax = w->selEnd;
        }
        return true;
    case EM_GETTEXTLENGTHEX: {
        const auto* g = reinterpret_cast<const GETTEXTLENGTHEX*>(wParam);
        if (!g) {
            *out = LRESULT(int32_t(0x80070057u)); // E_INVALIDARG
            return true;
        }
        LRESULT n = LRESULT(w->text.size());
        // Counts an LF for every CR, as the text would have with CR LF ends: "a\rb" is 3 units, or
        // 4 with the flag.
        if (g->flags & GTL_USECRLF) {
            n += LRESULT(std::count(w->text.begin(), w->text.end(), u'\r'));
        }
        *out = n;
        return true;
    }
    // One more than the CRs, so an empty text has one line.
    case EM_GETLINECOUNT:
        *out = LRESULT(std::count(w->text.begin(), w->text.end(), u'\r')) + 1;
        return true;
    case EM_LINEFROMCHAR:
    case EM_EXLINEFROMCHAR: {
        // The two messages carry the index in different parameters. A negative one asks for the
        // line where the selection starts; a large one is capped before the cast to int, which
        // could otherwise turn it negative.
        const auto index = intptr_t(msg == EM_LINEFROMCHAR ? intptr_t(wParam) : lParam);
        *out = lineOf(*w, index < 0 ? w->selStart : int(std::min<intptr_t>(index, INT32_MAX)));
        return true;
    }
    case EM_LINEINDEX: {
        // A negative number stands for the line where the selection starts.
        const auto line = intptr_t(wParam);
        *out = lineStart(*w, line < 0 ? lineOf(*w, w->selStart)
                                      : int(std::min<intptr_t>(line, INT32_MAX)));
        return true;
    }
    case EM_LINELENGTH: {
        // This is a character index, not a line number; the answer is the length of the line that
        // holds it.
        const auto index = intptr_t(wParam);
        const int line =
            lineOf(*w, index < 0 ? w->selStart : int(std::min<intptr_t>(index, INT32_MAX)));
        *out = lineLength(*w, line);
        return true;
    }
    case EM_REPLACESEL:
        if (!lParam) {
            return true;
        }
        replaceSelection(h,
                         detail::boundedText(reinterpret_cast<const char16_t*>(lParam),
                                             size_t(kMaxRichEditLimit)),
                         wParam ? Step::Undoable : Step::None);
        return true;
    case EM_UNDO:
    case WM_UNDO:
        *out = undoStep(h, false) ? 1 : 0;
        return true;
    case EM_REDO:
        *out = undoStep(h, true) ? 1 : 0;
        return true;
    case EM_CANUNDO:
        *out = w->undo.empty() ? 0 : 1;
        return true;
    case EM_CANREDO:
        *out = w->redo.empty() ? 0 : 1;
        return true;
    case EM_EMPTYUNDOBUFFER:
        w->undo.clear();
        w->redo.clear();
        return true;
    case WM_COPY:
        copySelection(*w);
        return true;
    case WM_CUT:
        // Deletes only after the copy succeeded, so a clipboard that cannot be opened costs no
        // text.
        if (!readOnly(*w) && copySelection(*w)) {
            deleteSelection(h, Step::Undoable);
        }
        return true;
    case WM_CLEAR:
        if (!readOnly(*w)) {
            deleteSelection(h, Step::Undoable);
        }
        return true;
    case WM_PASTE: {
        std::u16string t;
        if (!readOnly(*w) && clipboardText(&t)) {
            replaceSelection(h, t, Step::Undoable);
        }
        return true;
    }
    case EM_STREAMIN:
        *out = streamIn(h, wParam, reinterpret_cast<EDITSTREAM*>(lParam));
        return true;
    case EM_STREAMOUT:
        *out = streamOut(h, wParam, reinterpret_cast<EDITSTREAM*>(lParam));
        return true;
    case EM_SETEVENTMASK:
        *out = LRESULT(w->eventMask);
        w->eventMask = uint32_t(lParam);
        return true;
    case EM_GETEVENTMASK:
        *out = LRESULT(w->eventMask);
        return true;
    case EM_SETCHARFORMAT: {
        // The record's own size leads it; kept as bytes, at most 512.
        const auto* p = reinterpret_cast<const uint8_t*>(lParam);
        if (!p) {
            return true;
        }
        uint32_t size = 0;
        std::memcpy(&size, p, sizeof size);
        // The size must at least cover its own 4 bytes. Outside 4 to 512 the answer stays 0 and
        // the earlier format is kept.
        if (size < sizeof size || size > 512) {
            return true;
        }
        w->charFormat.assign(p, p + size);
        *out = 1;
        return true;
    }
    case EM_SETBKGNDCOLOR:
        *out = LRESULT(w->background);
        // A nonzero wParam chooses the system's window colour and ignores lParam. The answer,
        // taken just before, is the earlier colour.
        w->background = wParam ? getSysColor(COLOR_WINDOW) : COLORREF(lParam);
        return true;
    case EM_SETTEXTMODE:
        w->textMode = uint32_t(wParam);
        return true;
    case EM_GETTEXTMODE:
        *out = LRESULT(w->textMode ? w->textMode : TM_PLAINTEXT);
        return true;
    case EM_EXLIMITTEXT:
    case EM_LIMITTEXT: {
        const auto v = intptr_t(msg == EM_EXLIMITTEXT ? lParam : intptr_t(wParam));
        // Text already longer than the new limit is not cut; the limit applies to what is put in
        // later.
        w->textLimit = v <= 0 ? kDefaultExLimit : int(std::min<intptr_t>(v, kMaxRichEditLimit));
        return true;
    }
    case EM_GETLIMITTEXT:
        *out = w->textLimit;
        return true;
    case EM_SETREADONLY:
        w->style = wParam ? (w->style | ES_READONLY) : (w->style & ~ES_READONLY);
        *out = 1;
        return true;
    case WM_KEYDOWN:
        // With Control down the message counts as handled for any key, also for those without a
        // meaning here.
        if (controlDown()) {
            switch (int(wParam)) {
            case 'Z':
                undoStep(h, false);
                return true;
            case 'Y':
                undoStep(h, true);
                return true;
            case 'X':
                // Sent through the message so that the read-only test and the copy-before-delete
                // order hold for the keys as well.
                return richEditMessage(h, WM_CUT, 0, 0, out);
            case 'C':
                return richEditMessage(h, WM_COPY, 0, 0, out);
            case 'V':
                return richEditMessage(h, WM_PASTE, 0, 0, out);
            case 'A':
                select(h, 0, int(w->text.size()));
                return true;
            default:
                return true;
            }
        }
        if (wParam == 0x2E && !readOnly(*w)) { // Delete
            // Without a selection the next unit is selected first and then deleted like one. An
            // undo therefore brings it back selected.
            if (w->selStart == w->selEnd && w->selEnd < int(w->text.size())) {
                select(h, w->selStart, w->selStart + 1);
            }
            deleteSelection(h, Step::Undoable);
        }
        return true;
    case WM_CHAR: {
        if (readOnly(*w)) {
            return true;
        }
        const auto c = char16_t(wParam);
        if (c == u'\b') {
            // Backspace takes the unit before the caret in the same way. The selection then no
            // longer matches the caret the last typed step ended with, so a deletion opens a new
            // undo step, which later typing can join.
            if (w->selStart == w->selEnd && w->selStart > 0) {
                select(h, w->selStart - 1, w->selStart);
            }
            deleteSelection(h, Step::Typing);
        } else if (c == u'\r' || c == u'\t' || c >= 0x20) {
            // Control characters other than CR, tab and backspace are dropped.
            replaceSelection(h, std::u16string(1, c), Step::Typing);
        }
        return true;
    }
    case WM_DROPFILES: {
        // The owner hears of dropped files only if it asked for them in the event mask; the text
        // itself does not change.
        if (!(w->eventMask & ENM_DROPFILES)) {
            return true;
        }
        ENDROPFILES n{{h, uintptr_t(w->id), UINT(EN_DROPFILES)},
                      reinterpret_cast<void*>(wParam),
                      w->selEnd,
                      0};
        sendNotify(h, *w, &n.nmhdr);
        return true;
    }
    default:
        return false;
    }
}

bool richEditState(HWND richEdit, RichEditState* out) {
    Window* w = find(richEdit);
    // Other kinds of control share the Window record, so the kind is checked; on false, out is
    // left as it was.
    if (!w || w->kind != ControlKind::RichEdit || !out) {
        return false;
    }
    out->selStart = w->selStart;
    out->selEnd = w->selEnd;
    out->eventMask = w->eventMask;
    out->limit = w->textLimit;
    out->undoSteps = w->undo.size();
    out->redoSteps = w->redo.size();
    out->background = w->background;
    out->charFormatBytes = w->charFormat.size();
    out->textMode = w->textMode;
    return true;
}

} // namespace KovaOS
