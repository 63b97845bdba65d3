#include "platform/os/win32/window.h"

#include "platform/os/file.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>

namespace KovaOS {

namespace detail {

State& state() {
    static State s;
    return s;
}

void stderrSink(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
}
DiagnosticSink diagnostics = stderrSink;
std::atomic<std::thread::id> uiThread{};

void diagnose(const std::string& message) {
    diagnostics(message);
}

bool onUiThread(const char* call) {
    const std::thread::id me = std::this_thread::get_id();
    std::thread::id none{};
    if (uiThread.compare_exchange_strong(none, me) || none == me) {
        return true;
    }
    setLastError(ERROR_ACCESS_DENIED);
    diagnose(std::string(call) + ": called off the user-interface thread; refused");
    return false;
}

Window* find(HWND h) {
    auto& w = state().windows;
    auto it = w.find(h);
    return it == w.end() ? nullptr : &it->second;
}

Window* findValid(HWND h) {
    Window* w = find(h);
    if (!w) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return w;
}

HWND newHandle() {
    return reinterpret_cast<HWND>(state().next += 0x10);
}

} // namespace detail

namespace {

using detail::find;
using detail::newHandle;
using detail::State;
using detail::state;
using detail::Window;

// The window that hears of a control's notifications: the nearest ancestor with a class
// procedure or a dialog procedure (or a dialog without one).
HWND notifiedOwner(HWND h) {
    Window* w = find(h);
    while (w && !w->dialog && !w->wndProc && w->parent) {
        h = w->parent;
        w = find(h);
    }
    return w && (w->dialog || w->wndProc) ? h : nullptr;
}

bool isInside(HWND h, HWND ancestor) {
    for (Window* w = find(h); w; w = find(w->parent)) {
        if (h == ancestor) {
            return true;
        }
        h = w->parent;
    }
    return false;
}

void destroyNow(HWND h);

// Calls the dialog's procedure; a dialog ended inside is destroyed once the outermost call
// returns.
INT_PTR callProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = find(dialog);
    if (!w || !w->proc) {
        return 0;
    }
    DLGPROC proc = w->proc;
    ++w->inProc;
    const INT_PTR r = proc(dialog, msg, wParam, lParam);
    w = find(dialog); // the table may have changed
    if (w && --w->inProc == 0 && w->ending) {
        destroyNow(dialog);
    }
    return r;
}

void notifyOwner(HWND control, int code) {
    Window* c = find(control);
    if (!c) {
        return;
    }
    const HWND owner = notifiedOwner(c->parent);
    if (owner) {
        detail::callWindow(owner, WM_COMMAND, makeWParam(c->id, code), LPARAM(control));
    }
}

// The focus leaves the window that had it: WM_KILLFOCUS to a class window, EN_KILLFOCUS to the
// owner of an edit.
void leaveFocus(HWND had, HWND next) {
    Window* w = find(had);
    if (!w) {
        return;
    }
    if (w->wndProc) {
        detail::callWindow(had, WM_KILLFOCUS, WPARAM(next), 0);
    } else {
        notifyOwner(had, EN_KILLFOCUS);
    }
}

// The focus leaves a window about to be hidden or destroyed.
void loseFocusInside(HWND h) {
    State& s = state();
    if (s.focus && isInside(s.focus, h)) {
        const HWND had = s.focus;
        s.focus = nullptr;
        leaveFocus(had, nullptr);
    }
}

void destroyNow(HWND h) {
    Window* w = find(h);
    if (!w || w->destroying) {
        return;
    }
    loseFocusInside(h);
    w = find(h);
    if (!w) {
        return;
    }
    w->destroying = true;
    const std::vector<HWND> kids = w->children;
    for (HWND c : kids) {
        destroyNow(c);
    }
    detail::forgetWindowInput(h);
    w = find(h);
    if (!w) {
        return;
    }
    if (w->dialog && w->proc) {
        DLGPROC proc = w->proc;
        w->proc = nullptr; // nothing reaches the procedure after WM_DESTROY
        proc(h, WM_DESTROY, 0, 0);
    } else if (w->wndProc) {
        detail::callWindow(h, WM_DESTROY, 0, 0);
        detail::callWindow(h, WM_NCDESTROY, 0, 0);
    }
    State& s = state();
    if (Window* p = find(find(h) ? find(h)->parent : nullptr)) {
        p->children.erase(std::remove(p->children.begin(), p->children.end(), h),
                          p->children.end());
    }
    s.order.erase(std::remove(s.order.begin(), s.order.end(), h), s.order.end());
    s.windows.erase(h);
}

// Dialog units in pixels, with the base units of the layer's face (6 x 11).
int dialogX(int units) {
    return units * 6 / 4;
}
int dialogY(int units) {
    return units * 11 / 8;
}

} // namespace

namespace detail {

LRESULT callWindow(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = find(h);
    if (!w) {
        return 0;
    }
    if (WNDPROC proc = w->wndProc) {
        ++w->inProc;
        const LRESULT r = proc(h, msg, wParam, lParam);
        if ((w = find(h))) {
            --w->inProc;
        }
        return r;
    }
    return w->dialog ? callProc(h, msg, wParam, lParam) : 0;
}

void moveFocus(HWND control) {
    State& s = state();
    if (s.focus == control) {
        return;
    }
    const HWND had = s.focus;
    s.focus = nullptr;
    if (had) {
        leaveFocus(had, control);
    }
    if (Window* w = find(control)) {
        s.focus = control;
        if (w->wndProc) {
            callWindow(control, WM_SETFOCUS, WPARAM(had), 0);
        } else {
            notifyOwner(control, EN_SETFOCUS);
        }
    }
}

void destroyWindowNow(HWND h) {
    destroyNow(h);
}

} // namespace detail

const char* controlKindName(ControlKind kind) {
    switch (kind) {
    case ControlKind::Static:
        return "static";
    case ControlKind::Button:
        return "button";
    case ControlKind::CheckBox:
        return "checkbox";
    case ControlKind::GroupBox:
        return "groupbox";
    case ControlKind::DropDown:
        return "dropdown";
    case ControlKind::Edit:
        return "edit";
    case ControlKind::CustomEdit:
        return "customedit";
    case ControlKind::Spinner:
        return "spinner";
    case ControlKind::ProgressBar:
        return "progressbar";
    case ControlKind::Window:
        return "window";
    }
    return "?";
}

void registerStrings(HINSTANCE module, const std::vector<std::pair<int, std::u16string>>& table) {
    for (const auto& [id, text] : table) {
        state().resources[module].strings[id] = text;
    }
}

void registerDialog(HINSTANCE module, const DialogTemplate& dialog) {
    state().resources[module].dialogs[dialog.id] = dialog;
}

void unregisterResources(HINSTANCE module) {
    state().resources.erase(module);
}

const DialogTemplate* findDialog(HINSTANCE module, int id) {
    auto r = state().resources.find(module);
    if (r == state().resources.end()) {
        return nullptr;
    }
    auto d = r->second.dialogs.find(id);
    return d == r->second.dialogs.end() ? nullptr : &d->second;
}

int loadString(HINSTANCE module, UINT id, char16_t* buffer, int capacity) {
    if (!buffer || capacity <= 0) {
        return 0;
    }
    buffer[0] = 0;
    auto r = state().resources.find(module);
    if (r == state().resources.end()) {
        return 0;
    }
    auto s = r->second.strings.find(int(id));
    if (s == r->second.strings.end()) {
        return 0;
    }
    const int n = std::min(int(s->second.size()), capacity - 1);
    std::copy(s->second.begin(), s->second.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

void setDiagnosticSink(DiagnosticSink sink) {
    detail::diagnostics = sink ? sink : detail::stderrSink;
}

HWND createDialogParam(HINSTANCE module, int templateId, HWND parent, DLGPROC proc, LPARAM param) {
    const DialogTemplate* t = findDialog(module, templateId);
    char where[96];
    std::snprintf(where, sizeof where, "module %p: dialog %d", static_cast<void*>(module),
                  templateId);
    if (!t) {
        detail::diagnose(std::string(where) + ": no such dialog resource");
        return nullptr;
    }
    State& s = state();
    const HWND h = newHandle();
    Window& w = s.windows[h];
    w.dialog = true;
    w.child = t->child;
    w.templateId = templateId;
    w.parent = parent;
    w.text = t->caption;
    w.proc = proc;
    w.style = t->child ? WS_CHILD : WS_POPUP | WS_CAPTION;
    if (Window* p = find(parent); p && t->child) {
        p->children.push_back(h);
    } else {
        s.order.push_back(h);
    }
    {
        const RECT f = detail::frameOf(w.style, 0);
        detail::placeWindow(h, 0, 0, dialogX(t->width) + f.left + f.right,
                            dialogY(t->height) + f.top + f.bottom, false);
    }
    std::vector<int> seen;
    for (const ControlTemplate& c : t->controls) {
        if (std::find(seen.begin(), seen.end(), c.id) != seen.end()) {
            detail::diagnose(std::string(where) + ": control id " + std::to_string(c.id) +
                             " repeats; left out");
            continue;
        }
        seen.push_back(c.id);
        if (!c.className.empty()) {
            if (!createWindowEx(0, c.className.c_str(), c.text.c_str(), WS_CHILD | WS_VISIBLE,
                                dialogX(c.x), dialogY(c.y), dialogX(c.width), dialogY(c.height), h,
                                reinterpret_cast<HMENU>(intptr_t(c.id)), module, nullptr)) {
                detail::diagnose(std::string(where) + ": control id " + std::to_string(c.id) +
                                 ": no window of its class; left out");
            }
            if (!find(h)) {
                return nullptr;
            }
            continue;
        }
        const HWND ch = newHandle();
        Window& cw = s.windows[ch];
        cw.kind = c.kind;
        cw.id = c.id;
        cw.parent = h;
        cw.text = c.text;
        cw.multiline = c.multiline;
        cw.visible = true;
        cw.style = WS_CHILD | WS_VISIBLE;
        s.windows[h].children.push_back(ch);
        detail::placeWindow(ch, dialogX(c.x), dialogY(c.y), dialogX(c.width), dialogY(c.height),
                            false);
    }
    callProc(h, WM_INITDIALOG, 0, param);
    return isWindow(h) ? h : nullptr;
}

HWND createMainWindow(const std::u16string& caption) {
    State& s = state();
    const HWND h = newHandle();
    Window& w = s.windows[h];
    w.dialog = true;
    w.text = caption;
    w.visible = true;
    w.style = WS_POPUP | WS_VISIBLE;
    detail::placeWindow(h, 0, 0, 1280, 720, false);
    return h;
}

bool isWindow(HWND hwnd) {
    return find(hwnd) != nullptr;
}

HWND getParent(HWND hwnd) {
    Window* w = find(hwnd);
    return w ? w->parent : nullptr;
}

HWND getDlgItem(HWND dialog, int id) {
    Window* d = find(dialog);
    if (!d) {
        return nullptr;
    }
    for (HWND c : d->children) {
        Window* w = find(c);
        if (w && !w->dialog && w->id == id) {
            return c;
        }
    }
    return nullptr;
}

int getDlgCtrlID(HWND control) {
    Window* w = find(control);
    return w ? w->id : 0;
}

ControlKind controlKind(HWND control) {
    Window* w = find(control);
    return w ? w->kind : ControlKind::Static;
}

int dialogTemplateId(HWND dialog) {
    Window* w = find(dialog);
    return w ? w->templateId : 0;
}

std::vector<HWND> children(HWND dialog) {
    Window* w = find(dialog);
    std::vector<HWND> out;
    if (w) {
        for (HWND c : w->children) {
            if (Window* cw = find(c); cw && !cw->dialog) {
                out.push_back(c);
            }
        }
    }
    return out;
}

bool enableWindow(HWND hwnd, bool enable) {
    Window* w = find(hwnd);
    if (!w) {
        return false;
    }
    const bool wasDisabled = !w->enabled;
    w->enabled = enable;
    return wasDisabled;
}

bool isWindowEnabled(HWND hwnd) {
    Window* w = find(hwnd);
    return w && w->enabled;
}

bool isWindowVisible(HWND hwnd) {
    Window* w = find(hwnd);
    return w && w->visible;
}

void setWindowText(HWND hwnd, const std::u16string& text) {
    if (Window* w = find(hwnd)) {
        w->text = text;
    }
}

std::u16string getWindowText(HWND hwnd) {
    Window* w = find(hwnd);
    return w ? w->text : std::u16string();
}

int getWindowTextLength(HWND hwnd) {
    return int(getWindowText(hwnd).size());
}

void setDlgItemText(HWND dialog, int id, const std::u16string& text) {
    setWindowText(getDlgItem(dialog, id), text);
}

LPARAM setWindowLongPtr(HWND hwnd, int index, LPARAM value) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return 0;
    }
    LPARAM old = 0;
    switch (index) {
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        break;
    case GWL_STYLE:
        old = LPARAM(w->style);
        w->style = uint32_t(value);
        break;
    case GWL_EXSTYLE:
        old = LPARAM(w->exStyle);
        w->exStyle = uint32_t(value);
        break;
    case GWLP_ID:
        old = w->id;
        w->id = int(value);
        break;
    default:
        setLastError(ERROR_INVALID_PARAMETER);
    }
    return old;
}

LPARAM getWindowLongPtr(HWND hwnd, int index) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return 0;
    }
    switch (index) {
    case GWLP_USERDATA:
        return w->userData;
    case GWL_STYLE:
        return LPARAM(w->style);
    case GWL_EXSTYLE:
        return LPARAM(w->exStyle);
    case GWLP_ID:
        return w->id;
    default:
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

void setCheck(HWND control, bool checked) {
    if (Window* w = find(control)) {
        w->checked = checked;
    }
}

bool getCheck(HWND control) {
    Window* w = find(control);
    return w && w->checked;
}

void setItems(HWND dropDown, const std::vector<std::u16string>& items) {
    if (Window* w = find(dropDown)) {
        w->items = items;
        w->selection = -1;
    }
}

const std::vector<std::u16string>& getItems(HWND dropDown) {
    static const std::vector<std::u16string> none;
    Window* w = find(dropDown);
    return w ? w->items : none;
}

void setSelection(HWND dropDown, int index) {
    if (Window* w = find(dropDown)) {
        w->selection = index >= 0 && size_t(index) < w->items.size() ? index : -1;
    }
}

int getSelection(HWND dropDown) {
    Window* w = find(dropDown);
    return w ? w->selection : -1;
}

INT_PTR sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = detail::findValid(hwnd);
    if (!w || !detail::onUiThread("sendMessage")) {
        return 0;
    }
    if (w->dialog && msg == DM_SETDEFID) {
        w->defaultId = int(wParam);
    }
    if (w->wndProc || w->dialog) {
        return detail::callWindow(hwnd, msg, wParam, lParam);
    }
    switch (msg) {
    case BM_SETCHECK:
        w->checked = wParam != 0;
        return 0;
    case BM_GETCHECK:
        return w->checked ? 1 : 0;
    case CB_GETCURSEL:
        return w->selection;
    case CB_SETCURSEL:
        setSelection(hwnd, int(wParam));
        return w->selection;
    case PBM_SETRANGE32:
        w->rangeMin = int(wParam);
        w->rangeMax = int(lParam);
        return 0;
    case PBM_SETPOS: {
        const int old = w->position;
        w->position = std::clamp(int(wParam), std::min(w->rangeMin, w->rangeMax),
                                 std::max(w->rangeMin, w->rangeMax));
        return old;
    }
    case PBM_GETPOS:
        return w->position;
    case STM_SETICON: {
        const uintptr_t old = w->icon;
        w->icon = uintptr_t(wParam);
        return LRESULT(old);
    }
    case STM_GETICON:
        return LRESULT(w->icon);
    default:
        // WM_GETTEXT, WM_SETTEXT, WM_GETTEXTLENGTH and the rest as any window does.
        return defWindowProc(hwnd, msg, wParam, lParam);
    }
}

void showWindow(HWND hwnd, int command) {
    Window* w = find(hwnd);
    if (!w) {
        return;
    }
    const bool show = command != SW_HIDE;
    if (!show) {
        loseFocusInside(hwnd);
    }
    if ((w = find(hwnd))) {
        const bool was = w->visible;
        w->visible = show;
        detail::callWindow(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
        if (show && !was && find(hwnd) && find(hwnd)->wndProc) {
            invalidateRect(hwnd, nullptr, true);
        }
    }
}

void destroyWindow(HWND hwnd) {
    Window* w = find(hwnd);
    if (!w) {
        return;
    }
    if (w->inProc > 0 && !w->wndProc) {
        w->ending = true; // a dialog: destroyed when its procedure returns
        return;
    }
    destroyNow(hwnd);
}

void endDialog(HWND dialog, INT_PTR result) {
    Window* w = find(dialog);
    if (!w || !w->dialog) {
        return;
    }
    for (detail::ModalFrame* f : state().modal) {
        if (f->dialog == dialog && !f->ended) {
            f->ended = true;
            f->result = result;
        }
    }
    w->visible = false;
    loseFocusInside(dialog);
    w = find(dialog);
    if (!w) {
        return;
    }
    w->ending = true;
    if (w->inProc == 0) {
        destroyNow(dialog);
    }
}

HWND getFocus() {
    return state().focus;
}

void setFocus(HWND control) {
    detail::moveFocus(control);
}

std::vector<HWND> topLevelWindows() {
    return state().order;
}

bool detail::fileDialog(OpenFileName* ofn, std::deque<std::optional<std::u16string>>& answers,
                        std::vector<OpenFileCall>& calls) {
    State& s = state();
    s.dialogError = 0;
    if (!ofn || !ofn->file || ofn->maxFile == 0) {
        return false;
    }
    OpenFileCall call;
    call.title = ofn->title ? ofn->title : u"";
    call.defExt = ofn->defExt ? ofn->defExt : u"";
    call.filterIndex = ofn->filterIndex;
    call.flags = ofn->flags;
    // The initial name: the buffer up to its terminator, never past maxFile.
    for (uint32_t i = 0; i < ofn->maxFile && ofn->file[i]; ++i) {
        call.initial += ofn->file[i];
    }
    // Filter pairs, joined as NAME|PATTERN|...; bounded so a filter without its final pair of
    // terminators cannot run away.
    if (const char16_t* f = ofn->filter) {
        for (int part = 0; part < 64 && *f; ++part) {
            std::u16string piece;
            for (size_t n = 0; *f && n < 4096; ++n) {
                piece += *f++;
            }
            ++f;
            call.filter += (part ? u"|" : u"") + piece;
        }
    }
    std::optional<std::u16string> answer;
    if (!answers.empty()) {
        answer = answers.front();
        answers.pop_front();
    }
    bool ok = false;
    if (answer) {
        if (answer->size() + 1 > ofn->maxFile) {
            s.dialogError = FNERR_BUFFERTOOSMALL;
        } else {
            std::copy(answer->begin(), answer->end(), ofn->file);
            ofn->file[answer->size()] = 0;
            ok = true;
        }
    }
    call.answer = ok ? answer : std::nullopt;
    calls.push_back(call);
    return ok;
}

bool getOpenFileName(OpenFileName* ofn) {
    State& s = state();
    return detail::fileDialog(ofn, s.answers, s.calls);
}

uint32_t commDlgExtendedError() {
    return state().dialogError;
}

void queueOpenFileAnswer(std::optional<std::u16string> answer) {
    state().answers.push_back(std::move(answer));
}

const std::vector<OpenFileCall>& openFileCalls() {
    return state().calls;
}

namespace user {

void click(HWND control) {
    Window* w = find(control);
    if (!w || !w->enabled) {
        return;
    }
    if (w->kind == ControlKind::CheckBox) {
        w->checked = !w->checked;
    }
    notifyOwner(control, BN_CLICKED);
}

void select(HWND dropDown, int index) {
    Window* w = find(dropDown);
    if (!w || !w->enabled) {
        return;
    }
    setSelection(dropDown, index);
    notifyOwner(dropDown, CBN_SELCHANGE);
}

void type(HWND edit, const std::u16string& text) {
    Window* w = find(edit);
    if (!w || !w->enabled) {
        return;
    }
    w->text = text;
    notifyOwner(edit, EN_CHANGE);
}

void focus(HWND edit) {
    setFocus(edit);
}

void blur(HWND edit) {
    if (getFocus() == edit) {
        setFocus(nullptr);
    }
}

void close(HWND dialog) {
    detail::callWindow(dialog, WM_CLOSE, 0, 0);
}

} // namespace user

void resetWindows() {
    State& s = state();
    s.focus = nullptr;
    while (!s.windows.empty()) {
        HWND top = s.windows.begin()->first;
        while (Window* w = find(top)) {
            if (!w->parent || !find(w->parent)) {
                break;
            }
            top = w->parent;
        }
        destroyNow(top);
    }
    s.order.clear();
    s.answers.clear();
    s.calls.clear();
    s.dialogError = 0;
    s.queue.clear();
    s.timers.clear();
    s.script.clear();
    s.userActing = 0;
    s.menus.clear();
    s.menuAnswers.clear();
    s.menuCalls.clear();
    s.shellCalls.clear();
    s.modal.clear();
    s.dialogCalls.clear();
    s.saveAnswers.clear();
    s.saveCalls.clear();
    s.colourAnswers.clear();
    s.colourCalls.clear();
    detail::resetInput();
    detail::uiThread.store(std::thread::id{});
}

} // namespace KovaOS
