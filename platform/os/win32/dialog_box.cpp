/*
 * Turns dialog templates in memory into windows, and answers common dialogs from scripted queues.
 * Both entry points first parse the bytes into a ParsedDialog; the modal one then builds the
 * windows itself and runs a message loop until the dialog ends, while the modeless one converts
 * the result to a DialogTemplate and hands it to the shared creation code. Windows, the stack of
 * modal frames, the message queue, the user's script and the recorded calls all live in the one
 * object that state() returns. Scripted actions and answers must be queued before the call that
 * uses them, because nothing here waits for input.
 */
#include "platform/os/win32/dialog_box.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <cstdio>

namespace KovaOS {

namespace {

using detail::find;
using detail::state;
using detail::Window;

// Upper bound for one text in a template: 65535 units still pass, and one more fails the parse.
constexpr size_t kMaxTemplateText = 65535;

// A little-endian cursor over bytes it does not own. Failure is sticky: after a read beyond the
// end, every further read yields 0 and ok() stays false, so the parser can read a whole record and
// check once.
class Reader {
public:
    Reader(const void* data, size_t n) : m_p(static_cast<const uint8_t*>(data)), m_n(n) {}
    bool ok() const { return m_ok; }
    size_t position() const { return m_pos; }
    uint8_t u8() {
        if (!m_ok || m_pos + 1 > m_n) {
            m_ok = false;
            return 0;
        }
        return m_p[m_pos++];
    }
    uint16_t u16() {
        // The low half is read in a statement of its own because C++ does not fix the order in
        // which the operands of | are evaluated. Bytes 34 12 give 0x1234.
        const uint16_t lo = u8();
        return uint16_t(lo | uint16_t(u8()) << 8);
    }
    uint32_t u32() {
        const uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    int16_t i16() { return int16_t(u16()); }
    void align(size_t a) {
        // Rounds up to a multiple of a, counted from the start of the template and not from the
        // memory address: 18 becomes 20 for a = 4, and 20 stays.
        m_pos = (m_pos + a - 1) / a * a;
        if (m_pos > m_n) {
            m_ok = false;
        }
    }
    void skip(size_t n) {
        // Compares with the bytes that remain instead of adding first, so a large n cannot
        // overflow. The min keeps the subtraction from wrapping when align has already moved the
        // position past the end.
        if (n > m_n - std::min(m_pos, m_n)) {
            m_ok = false;
        } else {
            m_pos += n;
        }
    }
    // A terminated UTF-16 text; first is its first unit when already read.
    std::u16string text(std::optional<char16_t> first = std::nullopt) {
        std::u16string s;
        char16_t c = first ? *first : char16_t(u16());
        // Running out of data also yields 0 and ends the loop, so a text cut short looks like a
        // finished one here; only ok() tells them apart.
        while (m_ok && c != 0) {
            if (s.size() >= kMaxTemplateText) {
                m_ok = false;
                break;
            }
            s += c;
            c = char16_t(u16());
        }
        return s;
    }
    // Nothing (0), an ordinal (0xFFFF then the number) or a text.
    void textOrOrdinal(uint16_t* ordinal, std::u16string* s) {
        // For 0 neither output is touched, so the caller's defaults stand. Null outputs still
        // consume the field, which keeps the cursor in step for what follows.
        const uint16_t first = u16();
        if (first == 0) {
            return;
        }
        if (first == 0xFFFF) {
            const uint16_t o = u16();
            if (ordinal) {
                *ordinal = o;
            }
            return;
        }
        // The first unit has been consumed by the test above, so it is handed on; otherwise the
        // text would lose its first character.
        const std::u16string t = text(char16_t(first));
        if (s) {
            *s = t;
        }
    }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
    bool m_ok = true;
};

// For buttons the low four style bits select the type, so flags such as WS_GROUP do not disturb
// the choice. Ordinals not listed, including 0 for a named class, come out as Static.
ControlKind kindOf(const ParsedControl& c) {
    switch (c.classOrdinal) {
    case 0x80:
        switch (c.style & 0xF) {
        case BS_CHECKBOX:
        case BS_AUTOCHECKBOX:
            return ControlKind::CheckBox;
        case BS_GROUPBOX:
            return ControlKind::GroupBox;
        case BS_RADIOBUTTON:
        case BS_AUTORADIOBUTTON:
            return ControlKind::Radio;
        default:
            return ControlKind::Button;
        }
    case 0x81:
        return ControlKind::Edit;
    case 0x83:
        return ControlKind::ListBox;
    case 0x85:
        return ControlKind::DropDown;
    default:
        return ControlKind::Static;
    }
}

// A control named by class in a template: the layer's kind, or a registered class (false).
bool kindOfClassName(const std::u16string& name, uint32_t style, ControlKind& kind) {
    std::u16string lower;
    for (char16_t c : name) {
        // Folds only A to Z, so the names in both tables must be written in lower case to match.
        lower.push_back(c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c);
    }
    ParsedControl ordinal;
    ordinal.style = style;
    static const struct {
        const char16_t* name;
        uint16_t ordinal;
    } kSystem[] = {{u"button", 0x80},
                   {u"edit", 0x81},
                   {u"static", 0x82},
                   {u"listbox", 0x83},
                   {u"combobox", 0x85}};
    for (const auto& k : kSystem) {
        if (lower == k.name) {
            ordinal.classOrdinal = k.ordinal;
            kind = kindOf(ordinal);
            return true;
        }
    }
    static const struct {
        const char16_t* name;
        ControlKind kind;
    } kOwn[] = {
        {u"custedit", ControlKind::CustomEdit},     {u"spinnercontrol", ControlKind::Spinner},
        {u"colorswatch", ControlKind::ColorSwatch}, {u"custbutton", ControlKind::Button},
        {u"custstatus", ControlKind::Static},       {u"richedit20w", ControlKind::RichEdit},
        {u"tooltips_class32", ControlKind::Tooltip}};
    for (const auto& k : kOwn) {
        if (lower == k.name) {
            kind = k.kind;
            return true;
        }
    }
    // kind is left as it was; the caller then treats the name as a registered window class.
    return false;
}

// Horizontal units are quarters of a 6-pixel character and vertical ones eighths of an 11-pixel
// line. Division truncates: 40 units across are 60 pixels, and 10 units down are 110 / 8 = 13.
int dialogX(int units) {
    return units * 6 / 4;
}
int dialogY(int units) {
    return units * 11 / 8;
}

// A system icon's handle is this base plus its id, so IDI_HAND (0x7F01) becomes 0x7B7F01. iconName
// finds the name by the same sum, so both must change together.
constexpr uintptr_t kIconBase = 0x7B0000;
constexpr struct {
    uintptr_t id;
    const char* name;
} kIcons[] = {{IDI_HAND, "IDI_HAND"},
              {IDI_QUESTION, "IDI_QUESTION"},
              {IDI_EXCLAMATION, "IDI_EXCLAMATION"},
              {IDI_ASTERISK, "IDI_ASTERISK"}};

} // namespace

bool parseDialogTemplate(const void* data, size_t bytes, ParsedDialog* out) {
    if (!data || !out) {
        return false;
    }
    Reader r(data, bytes);
    ParsedDialog d;
    // These four bytes are version and signature in the extended form but the style in the classic
    // one, so they can be judged only after both words are read.
    const uint16_t version = r.u16();
    const uint16_t signature = r.u16();
    d.extended = version == 1 && signature == 0xFFFF;
    int count = 0;
    if (d.extended) {
        r.u32(); // help id
        d.exStyle = r.u32();
        d.style = r.u32();
    } else {
        // Starts again at byte 0, since the probe consumed the style, then replaces the main
        // cursor. The classic form also has style before extended style, the reverse of the other.
        Reader head(data, bytes);
        d.style = head.u32();
        d.exStyle = head.u32();
        r = head;
    }
    count = r.u16();
    d.x = r.i16();
    d.y = r.i16();
    d.cx = r.i16();
    d.cy = r.i16();
    r.textOrOrdinal(nullptr, nullptr); // menu
    r.textOrOrdinal(nullptr, nullptr); // window class
    d.title = r.text();
    // The font fields exist only with this bit. Reading them without it would take the first
    // control's bytes for a font and shift everything after.
    if (d.style & DS_SETFONT) {
        d.pointSize = r.u16();
        if (d.extended) {
            r.u16(); // weight
            r.u8();  // italic
            r.u8();  // character set
        }
        d.font = r.text();
    }
    // The count comes from the data and may claim up to 65535 controls, so the loop also stops at
    // the first failed read.
    for (int i = 0; i < count && r.ok(); ++i) {
        // Each control starts on a 4-byte boundary, while the texts before it can end on any even
        // offset.
        r.align(4);
        ParsedControl c;
        if (d.extended) {
            c.helpId = r.u32();
            c.exStyle = r.u32();
            c.style = r.u32();
        } else {
            c.style = r.u32();
            c.exStyle = r.u32();
        }
        c.x = r.i16();
        c.y = r.i16();
        c.cx = r.i16();
        c.cy = r.i16();
        // The id is 32 bits wide in the extended form and 16 in the classic one; the wrong width
        // would misplace the class field behind it.
        c.id = d.extended ? r.u32() : r.u16();
        r.textOrOrdinal(&c.classOrdinal, &c.className);
        r.textOrOrdinal(nullptr, &c.text);
        const uint16_t extra = r.u16();
        // Creation data is stepped over, not kept; a length that runs past the end fails the
        // parse.
        r.skip(extra);
        d.controls.push_back(std::move(c));
    }
    // One check covers all the reads above. The result was built in a local, so *out is unchanged
    // on failure.
    if (!r.ok()) {
        return false;
    }
    *out = std::move(d);
    return true;
}

INT_PTR dialogBoxIndirectParam(HINSTANCE instance, const void* data, size_t bytes, HWND parent,
                               DLGPROC proc, LPARAM param) {
    if (!detail::onUiThread("dialogBoxIndirectParam")) {
        return -1;
    }
    ParsedDialog pd;
    if (!parseDialogTemplate(data, bytes, &pd)) {
        setLastError(ERROR_INVALID_PARAMETER);
        detail::diagnose("dialogBoxIndirectParam: the template is truncated or malformed");
        return -1;
    }
    auto& s = state();
    const HWND h = detail::newHandle();
    {
        Window& w = s.windows[h];
        w.dialog = true;
        w.proc = proc;
        w.parent = parent;
        w.text = pd.title;
        w.style = pd.style | WS_POPUP;
        w.exStyle = pd.exStyle;
        w.visible = true;
        w.instance = instance;
    }
    s.order.push_back(h);
    // The template gives the size of the client area, so the borders are added to get the outer
    // size of the window.
    const RECT f = detail::frameOf(pd.style, pd.exStyle);
    detail::placeWindow(h, dialogX(pd.x), dialogY(pd.y), dialogX(pd.cx) + f.left + f.right,
                        dialogY(pd.cy) + f.top + f.bottom, false);
    for (const ParsedControl& c : pd.controls) {
        // Controls with a class name go through createWindowEx, which takes a child's id in the
        // menu argument. Those with an ordinal are built directly below and have to be linked to
        // the dialog by hand.
        if (!c.className.empty()) {
            createWindowEx(c.exStyle, c.className.c_str(), c.text.c_str(), c.style | WS_CHILD,
                           dialogX(c.x), dialogY(c.y), dialogX(c.cx), dialogY(c.cy), h,
                           reinterpret_cast<HMENU>(intptr_t(c.id & 0xFFFF)), instance, nullptr);
            continue;
        }
        const HWND ch = detail::newHandle();
        Window& cw = s.windows[ch];
        cw.kind = kindOf(c);
        cw.id = int(c.id & 0xFFFF);
        cw.parent = h;
        cw.text = c.text;
        cw.style = c.style | WS_CHILD;
        cw.exStyle = c.exStyle;
        cw.visible = (c.style & WS_VISIBLE) != 0;
        cw.enabled = (c.style & WS_DISABLED) == 0;
        cw.multiline = false;
        s.windows[h].children.push_back(ch);
        detail::placeWindow(ch, dialogX(c.x), dialogY(c.y), dialogX(c.cx), dialogY(c.cy), false);
    }
    // The frame lives on this stack and the shared list holds its address, so it must be removed
    // before the function returns.
    detail::ModalFrame frame{h};
    s.modal.push_back(&frame);
    // An index, not a reference: a nested dialog adds its own entry while this one runs, which can
    // move the vector's elements. The entry is made up front, so an outer dialog precedes the ones
    // it opens.
    const size_t callIndex = s.dialogCalls.size();
    s.dialogCalls.push_back({pd.title, pd.controls, 0});
    // Remembered so that a parent that was already disabled stays disabled afterwards.
    const bool parentWasEnabled = parent && isWindowEnabled(parent);
    if (parent) {
        enableWindow(parent, false);
    }
    const std::vector<HWND> kids = children(h);
    detail::callWindow(h, WM_SETFONT, 0, 0);
    detail::callWindow(h, WM_INITDIALOG, WPARAM(kids.empty() ? nullptr : kids.front()), param);
    bool escaped = false;
    // Each round does one thing, in this order: a waiting message, else one scripted action, else
    // a single cancel, else giving up. An action therefore sees the effects of all messages before
    // it. If WM_INITDIALOG already ended the dialog, the body never runs.
    while (!frame.ended && find(h)) {
        MSG m;
        if (peekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                s.queue.push_back(m); // for the loop that asked for it
                break;
            }
            if (!isDialogMessage(h, &m)) {
                translateMessage(&m);
                dispatchMessage(&m);
            }
            continue;
        }
        if (!s.script.empty()) {
            // Taken off the script before it runs, because the action may open another modal
            // dialog whose loop draws from the same script; left in front, it would be run again
            // there.
            std::function<void()> action = std::move(s.script.front());
            s.script.pop_front();
            // A counter, not a flag, since such nested actions overlap and the inner one must not
            // clear the outer one's mark.
            ++s.userActing;
            action();
            --s.userActing;
            continue;
        }
        // Tried once only. The continue lets the loop notice the end or handle messages the
        // command produced; when nothing is left after that, the loop stops.
        if (!escaped) {
            escaped = true; // nobody left to answer: as if Escape was pressed
            detail::callWindow(h, WM_COMMAND, makeWParam(IDCANCEL, 0),
                               LPARAM(getDlgItem(h, IDCANCEL)));
            continue;
        }
        break;
    }
    INT_PTR result = frame.result;
    // Reached after a WM_QUIT, when the window was destroyed without an ended frame, or when the
    // cancel was ignored. All three answer -1.
    if (!frame.ended) {
        detail::diagnose("modal dialog \"" + std::string(pd.title.begin(), pd.title.end()) +
                         "\": nothing ended it; it answers -1");
        result = -1;
    }
    s.modal.erase(std::remove(s.modal.begin(), s.modal.end(), &frame), s.modal.end());
    // A handler may have destroyed the dialog, or its parent, during the loop, so both are looked
    // up again before use.
    if (find(h)) {
        detail::destroyWindowNow(h);
    }
    if (parent && find(parent)) {
        enableWindow(parent, parentWasEnabled);
    }
    // The bound is checked again because the list of calls may have been emptied while the dialog
    // ran.
    if (callIndex < s.dialogCalls.size()) {
        s.dialogCalls[callIndex].result = result;
    }
    return result;
}

HWND createDialogIndirectParam(HINSTANCE instance, const void* data, size_t bytes, HWND parent,
                               DLGPROC proc, LPARAM param) {
    if (!detail::onUiThread("createDialogIndirectParam")) {
        return nullptr;
    }
    ParsedDialog pd;
    if (!parseDialogTemplate(data, bytes, &pd)) {
        setLastError(ERROR_INVALID_PARAMETER);
        detail::diagnose("createDialogIndirectParam: the template is truncated or malformed");
        return nullptr;
    }
    // Positions and sizes stay in dialog units here, unlike in the modal path, which converts them
    // itself.
    DialogTemplate t;
    t.id = 0;
    t.width = pd.cx;
    t.height = pd.cy;
    t.child = (pd.style & WS_CHILD) != 0;
    t.caption = pd.title;
    for (const ParsedControl& c : pd.controls) {
        // Static is only a starting value: an ordinal or a known name replaces it, and an unknown
        // name is kept in className instead.
        ControlTemplate ct{int(c.id & 0xFFFF), ControlKind::Static, c.x, c.y, c.cx, c.cy, c.text};
        if (c.className.empty()) {
            ct.kind = kindOf(c);
        } else if (!kindOfClassName(c.className, c.style, ct.kind)) {
            ct.className = c.className;
        }
        // The kind has to be tested first, because ES_MULTILINE shares its value 4 with
        // BS_RADIOBUTTON; a plain radio button would otherwise count as multi-line.
        ct.multiline = (ct.kind == ControlKind::Edit || ct.kind == ControlKind::CustomEdit) &&
                       (c.style & ES_MULTILINE) != 0;
        ct.style = c.style & ~(WS_CHILD | WS_VISIBLE);
        t.controls.push_back(std::move(ct));
    }
    char where[96];
    std::snprintf(where, sizeof where, "module %p: dialog template", static_cast<void*>(instance));
    return detail::createDialogFrom(t, 0, instance, parent, proc, param, where);
}

int getDlgItemText(HWND dialog, int id, char16_t* buffer, int capacity) {
    // With no room for even the terminator nothing is written. Otherwise the text is cut to fit:
    // "fixed" with a capacity of 4 gives "fix" and answers 3. A missing control gives an empty
    // text and 0.
    if (!buffer || capacity <= 0) {
        return 0;
    }
    const HWND c = getDlgItem(dialog, id);
    const std::u16string t = c ? getWindowText(c) : std::u16string();
    const int n = std::min(int(t.size()), capacity - 1);
    std::copy(t.begin(), t.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

LRESULT sendDlgItemMessage(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
    const HWND c = getDlgItem(dialog, id);
    // A missing control answers 0, which a caller cannot tell from a message whose result is 0.
    return c ? sendMessage(c, msg, wParam, lParam) : 0;
}

HICON loadIcon(HINSTANCE instance, uintptr_t id) {
    if (instance) {
        // Resource ids fit in 16 bits; in Win32 larger values are pointers to names, and those are
        // not looked up here.
        return id < 0x10000 ? detail::loadModuleIcon(instance, int(id)) : nullptr;
    }
    for (const auto& i : kIcons) {
        if (i.id == id) {
            return reinterpret_cast<HICON>(kIconBase + id);
        }
    }
    return nullptr;
}

std::string iconName(HWND control) {
    Window* w = find(control);
    if (!w) {
        return "";
    }
    for (const auto& i : kIcons) {
        if (w->icon == kIconBase + i.id) {
            return i.name;
        }
    }
    return "";
}

bool getSaveFileName(OpenFileName* ofn) {
    auto& s = state();
    return detail::fileDialog(ofn, s.saveAnswers, s.saveCalls);
}

void queueSaveFileAnswer(std::optional<std::u16string> answer) {
    // The queue's entries have a second member, left empty here.
    state().saveAnswers.push_back({std::move(answer), {}});
}

const std::vector<OpenFileCall>& saveFileCalls() {
    return state().saveCalls;
}

bool chooseColor(ChooseColorRecord* record) {
    if (!record) {
        return false;
    }
    auto& s = state();
    ColourCall call;
    call.owner = record->owner;
    call.initial = record->rgbResult;
    call.flags = record->flags;
    std::optional<COLORREF> answer;
    // An empty queue and a queued nullopt both cancel, but the latter is used up. The call is
    // recorded in either case, before the result is decided.
    if (!s.colourAnswers.empty()) {
        answer = s.colourAnswers.front();
        s.colourAnswers.pop_front();
    }
    call.answer = answer;
    s.colourCalls.push_back(call);
    if (!answer) {
        return false;
    }
    // Only the low 24 bits hold the colour, so 0x12345678 is stored as 0x345678. After a cancel
    // the record keeps its initial colour.
    record->rgbResult = *answer & 0xFFFFFF;
    return true;
}

void queueColourAnswer(std::optional<COLORREF> answer) {
    state().colourAnswers.push_back(answer);
}

const std::vector<ColourCall>& colourCalls() {
    return state().colourCalls;
}

namespace user {

HWND modalDialog() {
    // Frames are pushed as dialogs open, so the last one is the innermost.
    auto& m = state().modal;
    return m.empty() ? nullptr : m.back()->dialog;
}

void press(int id) {
    if (const HWND d = modalDialog()) {
        if (const HWND c = getDlgItem(d, id)) {
            click(c);
        }
    }
}

namespace {
void pressKey(int vk) {
    const HWND d = modalDialog();
    if (!d) {
        return;
    }
    HWND target = getFocus();
    // The focus counts only if it is the dialog or one of its direct children; otherwise the key
    // goes to the dialog itself and not to some window behind it.
    if (!target || (target != d && getParent(target) != d)) {
        target = d;
    }
    // Posted, not sent, so the key is handled when the modal loop next reads its queue, after the
    // current action has returned. The 1 in lParam is the repeat count.
    detail::postFromUser(target, WM_KEYDOWN, WPARAM(vk), 1);
}
} // namespace

void pressEscape() {
    pressKey(VK_ESCAPE);
}

void pressEnter() {
    pressKey(VK_RETURN);
}

// An entry exists from the moment its dialog starts, with result 0 until it finishes, so a
// scripted action reading this list sees running dialogs too.
const std::vector<DialogCall>& dialogCalls() {
    return state().dialogCalls;
}

} // namespace user

} // namespace KovaOS
