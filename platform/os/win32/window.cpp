#include "platform/os/win32/window.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

namespace KovaOS {

namespace {

struct Window {
    bool dialog = false;
    bool child = false;
    ControlKind kind = ControlKind::Static;
    int id = 0;
    int templateId = 0;
    HWND parent = nullptr;
    std::vector<HWND> children;
    bool enabled = true;
    bool visible = false;
    bool multiline = false;
    std::u16string text;
    LPARAM userData = 0;
    bool checked = false;
    std::vector<std::u16string> items;
    int selection = -1;
    DLGPROC proc = nullptr;
    int inProc = 0;      // depth of calls into proc
    bool ending = false; // endDialog called: destroy when proc returns
};

struct Resources {
    std::map<int, std::u16string> strings;
    std::map<int, DialogTemplate> dialogs;
};

struct State {
    std::map<HWND, Window> windows;
    std::vector<HWND> order; // top-level windows in creation order
    uintptr_t next = 0x1000;
    std::map<HINSTANCE, Resources> resources;
    HWND focus = nullptr;
    std::deque<std::optional<std::u16string>> answers;
    std::vector<OpenFileCall> calls;
    uint32_t dialogError = 0;
};

State& state() {
    static State s;
    return s;
}

void stderrSink(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
}
DiagnosticSink diagnostics = stderrSink;

Window* find(HWND h) {
    auto& w = state().windows;
    auto it = w.find(h);
    return it == w.end() ? nullptr : &it->second;
}

HWND newHandle() {
    return reinterpret_cast<HWND>(state().next += 0x10);
}

// The dialog that owns a control (or the dialog itself).
HWND owningDialog(HWND h) {
    Window* w = find(h);
    while (w && !w->dialog && w->parent) {
        h = w->parent;
        w = find(h);
    }
    return w && w->dialog ? h : nullptr;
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
    const HWND owner = owningDialog(c->parent);
    if (owner) {
        callProc(owner, WM_COMMAND, makeWParam(c->id, code), LPARAM(control));
    }
}

// The focus leaves a window about to be hidden or destroyed.
void loseFocusInside(HWND h) {
    State& s = state();
    if (s.focus && isInside(s.focus, h)) {
        const HWND had = s.focus;
        s.focus = nullptr;
        notifyOwner(had, EN_KILLFOCUS);
    }
}

void destroyNow(HWND h) {
    Window* w = find(h);
    if (!w) {
        return;
    }
    loseFocusInside(h);
    w = find(h);
    if (!w) {
        return;
    }
    const std::vector<HWND> kids = w->children;
    for (HWND c : kids) {
        destroyNow(c);
    }
    w = find(h);
    if (!w) {
        return;
    }
    if (w->dialog && w->proc) {
        DLGPROC proc = w->proc;
        w->proc = nullptr; // nothing reaches the procedure after WM_DESTROY
        proc(h, WM_DESTROY, 0, 0);
    }
    State& s = state();
    if (Window* p = find(find(h) ? find(h)->parent : nullptr)) {
        p->children.erase(std::remove(p->children.begin(), p->children.end(), h),
                          p->children.end());
    }
    s.order.erase(std::remove(s.order.begin(), s.order.end(), h), s.order.end());
    s.windows.erase(h);
}

} // namespace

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
    diagnostics = sink ? sink : stderrSink;
}

HWND createDialogParam(HINSTANCE module, int templateId, HWND parent, DLGPROC proc, LPARAM param) {
    const DialogTemplate* t = findDialog(module, templateId);
    char where[96];
    std::snprintf(where, sizeof where, "module %p: dialog %d", static_cast<void*>(module),
                  templateId);
    if (!t) {
        diagnostics(std::string(where) + ": no such dialog resource");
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
    if (Window* p = find(parent); p && t->child) {
        p->children.push_back(h);
    } else {
        s.order.push_back(h);
    }
    std::vector<int> seen;
    for (const ControlTemplate& c : t->controls) {
        if (std::find(seen.begin(), seen.end(), c.id) != seen.end()) {
            diagnostics(std::string(where) + ": control id " + std::to_string(c.id) +
                        " repeats; left out");
            continue;
        }
        seen.push_back(c.id);
        const HWND ch = newHandle();
        Window& cw = s.windows[ch];
        cw.kind = c.kind;
        cw.id = c.id;
        cw.parent = h;
        cw.text = c.text;
        cw.multiline = c.multiline;
        cw.visible = true;
        s.windows[h].children.push_back(ch);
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
    Window* w = find(hwnd);
    if (!w || index != GWLP_USERDATA) {
        return 0;
    }
    const LPARAM old = w->userData;
    w->userData = value;
    return old;
}

LPARAM getWindowLongPtr(HWND hwnd, int index) {
    Window* w = find(hwnd);
    return w && index == GWLP_USERDATA ? w->userData : 0;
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
    Window* w = find(hwnd);
    if (!w) {
        return 0;
    }
    if (!w->dialog) {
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
        default:
            return 0;
        }
    }
    return callProc(hwnd, msg, wParam, lParam);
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
        w->visible = show;
        callProc(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
    }
}

void destroyWindow(HWND hwnd) {
    Window* w = find(hwnd);
    if (!w) {
        return;
    }
    if (w->inProc > 0) {
        w->ending = true; // destroyed when its procedure returns
        return;
    }
    destroyNow(hwnd);
}

void endDialog(HWND dialog, INT_PTR result) {
    Window* w = find(dialog);
    if (!w || !w->dialog) {
        return;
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
    State& s = state();
    if (s.focus == control) {
        return;
    }
    if (HWND had = s.focus) {
        s.focus = nullptr;
        notifyOwner(had, EN_KILLFOCUS);
    }
    if (find(control)) {
        s.focus = control;
        notifyOwner(control, EN_SETFOCUS);
    }
}

std::vector<HWND> topLevelWindows() {
    return state().order;
}

bool getOpenFileName(OpenFileName* ofn) {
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
    if (!s.answers.empty()) {
        answer = s.answers.front();
        s.answers.pop_front();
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
    s.calls.push_back(call);
    return ok;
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
    callProc(dialog, WM_CLOSE, 0, 0);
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
}

} // namespace KovaOS
