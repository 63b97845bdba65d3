/*
 * Simulates a Win32-style window system in memory: windows are entries of one table in a shared
 * State, keyed by handles that a counter makes up. Dialogs are built from templates registered per
 * module, and messages go through callWindow, which picks the class procedure, the dialog
 * procedure, a subclass or the built-in controlProc. Controls report back with WM_COMMAND to the
 * nearest ancestor that can hear it. A procedure may destroy windows, so code that has called one
 * looks its handle up again before using the Window. The functions in namespace user play the
 * person at the mouse and keyboard, file dialogs are answered from a queue, and resetWindows takes
 * the windows and the queues down.
 */
#include "platform/os/win32/window.h"

#include "platform/os/file.h"
#include "platform/os/win32/list_box.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <thread>

namespace KovaOS {

namespace detail {

// Built on first use, so code that registers resources during static initialization in another
// source file finds it ready.
State& state() {
    static State s;
    return s;
}

void stderrSink(const std::string& m) {
    std::fprintf(stderr, "%s\n", m.c_str());
}
// Never null: setDiagnosticSink puts stderrSink in place of a null sink, which lets diagnose call
// it unchecked.
DiagnosticSink diagnostics = stderrSink;
// A default id means that no thread has claimed the windows yet; resetWindows puts it back to
// that.
std::atomic<std::thread::id> uiThread{};

void diagnose(const std::string& message) {
    diagnostics(message);
}

// The first thread to ask becomes the user-interface thread. When the exchange fails, it loads the
// claiming thread's id into none, so the second comparison lets that same thread through on later
// calls.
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

// The pointer leads into the table and dies when destroyNow erases the entry. After a call that
// can run a procedure, look the handle up again.
Window* find(HWND h) {
    auto& w = state().windows;
    auto it = w.find(h);
    return it == w.end() ? nullptr : &it->second;
}

// For calls whose failure is reported through the last error; find leaves the error alone.
Window* findValid(HWND h) {
    Window* w = find(h);
    if (!w) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
    }
    return w;
}

// Handles are counter values 16 apart, not addresses, so they must not be dereferenced. The
// counter is not wound back on destruction, which keeps a stale handle from naming a newer window.
HWND newHandle() {
    return reinterpret_cast<HWND>(state().next += 0x10);
}

// Null gives an empty string, and a longer text is cut: "abcde" with a limit of 3 gives "abc".
std::u16string boundedText(const char16_t* text, size_t limit) {
    std::u16string out;
    for (size_t i = 0; text && text[i] && i < limit; ++i) {
        out += text[i];
    }
    return out;
}

// The window that hears of a control's notifications: the nearest ancestor with a class
// procedure or a dialog procedure (or a dialog without one).
HWND notifiedOwner(HWND h) {
    // The search starts at h itself, so a caller that wants a control's owner passes the control's
    // parent.
    Window* w = find(h);
    while (w && !w->dialog && !w->wndProc && w->parent) {
        h = w->parent;
        w = find(h);
    }
    // The loop also ends at a plain window without a parent or at a handle missing from the table;
    // both give null here.
    return w && (w->dialog || w->wndProc) ? h : nullptr;
}

} // namespace detail

namespace {

using detail::find;
using detail::newHandle;
using detail::State;
using detail::state;
using detail::Window;

using detail::notifiedOwner;
using detail::notifyOwner;

// A window counts as inside itself. The parent field also holds the owner of a popup, so an owned
// popup is inside its owner too.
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
    // Copied out first, since w may be gone by the time the procedure returns.
    DLGPROC proc = w->proc;
    // Counts nested calls. If a dialog ends itself in a message sent from within another, the
    // count falls from 2 to 1 on the inner return and the dialog stays; the outer return brings it
    // to 0 and destroys it.
    ++w->inProc;
    const INT_PTR r = proc(dialog, msg, wParam, lParam);
    w = find(dialog); // the table may have changed
    if (w && --w->inProc == 0 && w->ending) {
        destroyNow(dialog);
    }
    // The procedure's answer is still returned when the dialog has just been destroyed.
    return r;
}

} // namespace

void detail::notifyOwner(HWND control, int code) {
    Window* c = find(control);
    if (!c) {
        return;
    }
    // Starting at the parent keeps a control that has its own procedure from being told about
    // itself. Without a listener the notification is dropped.
    const HWND owner = notifiedOwner(c->parent);
    if (owner) {
        detail::callWindow(owner, WM_COMMAND, makeWParam(c->id, code), LPARAM(control));
    }
}

namespace {

// The focus leaves the window that had it: WM_KILLFOCUS to a class window, EN_KILLFOCUS to the
// owner of an edit.
void leaveFocus(HWND had, HWND next) {
    // Callers change State::focus before this, so a handler that asks for the focus no longer sees
    // the window that lost it.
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
        // Cleared before the notification: a handler that hides or destroys the same window then
        // finds no focus inside it and does not send the notice twice.
        s.focus = nullptr;
        leaveFocus(had, nullptr);
    }
}

void destroyNow(HWND h) {
    Window* w = find(h);
    // A WM_DESTROY handler may call destroyWindow on its own window; the destroying flag makes
    // that inner call do nothing.
    if (!w || w->destroying) {
        return;
    }
    // Done while the window is still whole, because the notification can run procedures. One of
    // them may destroy h completely, hence the new lookup and the quiet return.
    loseFocusInside(h);
    w = find(h);
    if (!w) {
        return;
    }
    w->destroying = true;
    // A copy, because each child removes itself from the parent's list as it goes. Children are
    // destroyed before their parent hears WM_DESTROY.
    const std::vector<HWND> kids = w->children;
    for (HWND c : kids) {
        destroyNow(c);
    }
    detail::forgetWindowInput(h);
    w = find(h);
    if (!w) {
        return;
    }
    // Dialogs get WM_DESTROY alone; class windows and subclassed controls also get WM_NCDESTROY,
    // as the last message where a subclass can release its data. A plain control hears neither.
    if (w->dialog && w->proc) {
        DLGPROC proc = w->proc;
        w->proc = nullptr; // nothing reaches the procedure after WM_DESTROY
        proc(h, WM_DESTROY, 0, 0);
    } else if (w->wndProc || (!w->dialog && w->subclass)) {
        detail::callWindow(h, WM_DESTROY, 0, 0);
        detail::callWindow(h, WM_NCDESTROY, 0, 0);
    }
    State& s = state();
    // Tooltips go with the window that owns them.
    std::vector<HWND> owned;
    // Collected first and destroyed afterwards, since destroyNow erases from s.order and would
    // upset this loop.
    for (HWND o : s.order) {
        if (Window* ow = find(o); ow && ow->parent == h && ow->kind == ControlKind::Tooltip) {
            owned.push_back(o);
        }
    }
    for (HWND o : owned) {
        destroyNow(o);
    }
    // Procedures have run since the last lookup, so both h and its parent are looked up afresh.
    if (Window* p = find(find(h) ? find(h)->parent : nullptr)) {
        p->children.erase(std::remove(p->children.begin(), p->children.end(), h),
                          p->children.end());
    }
    s.order.erase(std::remove(s.order.begin(), s.order.end(), h), s.order.end());
    // The entry goes last, after its handle has left the parent's list and the top-level order;
    // from here find answers null for it.
    s.windows.erase(h);
}

// Dialog units in pixels, with the base units of the layer's face (6 x 11).
int dialogX(int units) {
    // Integer division drops the fraction: 50 units give 300 / 4 = 75 pixels, 7 units give 42 / 4
    // = 10.
    return units * 6 / 4;
}
int dialogY(int units) {
    // Rounds down as well: 14 units give 154 / 8 = 19 pixels.
    return units * 11 / 8;
}

} // namespace

namespace detail {

// A missing handle answers 0, so callers may send several messages in a row without checking
// between them. The class procedure comes first, then the dialog procedure, and for controls the
// subclass before controlProc.
LRESULT callWindow(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = find(h);
    if (!w) {
        return 0;
    }
    if (WNDPROC proc = w->wndProc) {
        ++w->inProc;
        const LRESULT r = proc(h, msg, wParam, lParam);
        // The window may have destroyed itself in the call, and then there is no count left to
        // lower.
        if ((w = find(h))) {
            --w->inProc;
        }
        return r;
    }
    if (w->dialog) {
        return callProc(h, msg, wParam, lParam);
    }
    // A subclass replaces controlProc altogether; the built-in behaviour stays only if the
    // subclass passes messages on through callWindowProc.
    return w->subclass ? w->subclass(h, msg, wParam, lParam) : controlProc(h, msg, wParam, lParam);
}

// The old window is told first, with the focus already null, and then the new one. Null or an
// unknown handle takes the focus away and gives it to no window.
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
    // Looked up after the old window's handler has run, because that handler may have destroyed
    // the control; the focus then stays null.
    if (Window* w = find(control)) {
        // Set before the notice, so that getFocus inside the handler already answers the new
        // window.
        s.focus = control;
        if (w->wndProc) {
            callWindow(control, WM_SETFOCUS, WPARAM(had), 0);
        } else {
            notifyOwner(control, EN_SETFOCUS);
        }
    }
}

// Destroys at once, without the delay that destroyWindow grants a dialog whose procedure is
// running.
void destroyWindowNow(HWND h) {
    destroyNow(h);
}

} // namespace detail

// The switch has no default, so a compiler that checks enum switches can report a kind added
// without a name. A value outside the enum ends at "?".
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
    case ControlKind::ListBox:
        return "listbox";
    case ControlKind::Radio:
        return "radio";
    case ControlKind::ColorSwatch:
        return "colorswatch";
    case ControlKind::RichEdit:
        return "richedit";
    case ControlKind::Tooltip:
        return "tooltip";
    case ControlKind::Image:
        return "image";
    }
    return "?";
}

// Adds to the strings the module already has; an id registered again takes the new text.
void registerStrings(HINSTANCE module, const std::vector<std::pair<int, std::u16string>>& table) {
    for (const auto& [id, text] : table) {
        state().resources[module].strings[id] = text;
    }
}

// A dialog registered again under its id is overwritten in place, so a pointer that findDialog
// gave out earlier then shows the new template.
void registerDialog(HINSTANCE module, const DialogTemplate& dialog) {
    state().resources[module].dialogs[dialog.id] = dialog;
}

// Ends pointers obtained from findDialog for this module. The list of reported misses goes too, so
// a missing resource is reported once more.
void unregisterResources(HINSTANCE module) {
    state().resources.erase(module);
}

void registerMenu(HINSTANCE module, int id, const std::vector<MenuItemTemplate>& items) {
    state().resources[module].menus[id] = items;
}

void registerBitmap(HINSTANCE module, int id, int width, int height,
                    const std::vector<uint32_t>& pixels) {
    // The sizes are checked for being positive first and then widened to size_t, so the product is
    // not computed in int. A 16 x 16 bitmap must bring exactly 256 pixels.
    if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) {
        detail::diagnose("registerBitmap: bitmap " + std::to_string(id) +
                         ": the pixels do not match its size; left out");
        return;
    }
    state().resources[module].bitmaps[id] = {width, height, pixels};
}

// Takes the same size check as registerBitmap, but icons have their own table, so an icon and a
// bitmap may share an id.
void registerIcon(HINSTANCE module, int id, int width, int height,
                  const std::vector<uint32_t>& pixels) {
    if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) {
        detail::diagnose("registerIcon: icon " + std::to_string(id) +
                         ": the pixels do not match its size; left out");
        return;
    }
    state().resources[module].icons[id] = {width, height, pixels};
}

namespace {

// The module's resources, or null with one diagnostic per kind and id.
detail::Resources* resourcesFor(HINSTANCE module, int kind, int id, bool found) {
    // The caller has already looked the id up in the right table and passes the outcome as found;
    // this turns a miss into a diagnostic.
    auto r = state().resources.find(module);
    if (r != state().resources.end() && found) {
        return &r->second;
    }
    // Indexed by kind: the loaders pass 0 for a menu, 1 for a bitmap and 2 for an icon. A new kind
    // needs its name added here.
    static const char* const kinds[] = {"menu", "bitmap", "icon"};
    // Creates an entry for a module that never registered anything, so that its misses can be
    // remembered as well.
    auto& missed = state().resources[module].missed;
    if (std::find(missed.begin(), missed.end(), std::make_pair(kind, id)) == missed.end()) {
        missed.push_back({kind, id});
        char where[96];
        std::snprintf(where, sizeof where, "module %p: %s %d", static_cast<void*>(module),
                      kinds[kind], id);
        detail::diagnose(std::string(where) + ": no such resource");
    }
    return nullptr;
}

// The member pointer chooses the table, which lets one test serve menus, bitmaps and icons. It
// looks up without inserting; the loaders index with [] only after it has said yes.
template <class Map>
bool hasResource(HINSTANCE module, Map detail::Resources::*map, int id) {
    auto r = state().resources.find(module);
    return r != state().resources.end() && (r->second.*map).count(id) != 0;
}

// Builds a submenu completely before hanging it on its parent. The depth limit bounds the
// recursion: at depth 16 an item with a popup is added as a plain item with its id instead.
void appendItems(HMENU menu, const std::vector<MenuItemTemplate>& items, int depth) {
    for (const MenuItemTemplate& item : items) {
        if (item.separator) {
            appendMenu(menu, MF_SEPARATOR, 0, nullptr);
        } else if (!item.popup.empty() && depth < 16) {
            const HMENU sub = createPopupMenu();
            appendItems(sub, item.popup, depth + 1);
            appendMenu(menu, MF_POPUP | item.flags, reinterpret_cast<uintptr_t>(sub),
                       item.text.c_str());
        } else {
            appendMenu(menu, MF_STRING | item.flags, uintptr_t(item.id), item.text.c_str());
        }
    }
}

} // namespace

// Builds a new menu on each call, so changes to one loaded menu do not reach the registered
// template.
HMENU loadMenu(HINSTANCE module, int id) {
    detail::Resources* r =
        resourcesFor(module, 0, id, hasResource(module, &detail::Resources::menus, id));
    if (!r) {
        return nullptr;
    }
    const std::vector<MenuItemTemplate> items = r->menus[id];
    const HMENU menu = createMenu();
    if (menu) {
        appendItems(menu, items, 0);
    }
    return menu;
}

HBITMAP loadBitmap(HINSTANCE module, int id) {
    detail::Resources* r =
        resourcesFor(module, 1, id, hasResource(module, &detail::Resources::bitmaps, id));
    if (!r) {
        return nullptr;
    }
    const detail::PixelResource& b = r->bitmaps[id];
    return detail::bitmapFromPixels(b.width, b.height, b.pixels);
}

// The requested size and the flags are ignored: the image comes in the size it was registered
// with. The result is an HBITMAP or an HICON according to type, and other types fail with an
// error.
void* loadImage(HINSTANCE module, int id, UINT type, int, int, UINT) {
    if (type == IMAGE_BITMAP) {
        return loadBitmap(module, id);
    }
    if (type == IMAGE_ICON) {
        return loadIcon(module, uintptr_t(id));
    }
    setLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

HICON detail::loadModuleIcon(HINSTANCE module, int id) {
    detail::Resources* r =
        resourcesFor(module, 2, id, hasResource(module, &detail::Resources::icons, id));
    if (!r) {
        return nullptr;
    }
    const detail::PixelResource& b = r->icons[id];
    // Icons are made by the same function as bitmaps, from width, height and pixels alone.
    return detail::bitmapFromPixels(b.width, b.height, b.pixels);
}

// Points into the module's table, so it lasts until the module's resources are unregistered. An
// unknown module and an unknown id both give null without a diagnostic; createDialogParam reports
// the miss.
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
    // Emptied before the lookups, so a missing string leaves a valid empty text behind.
    buffer[0] = 0;
    auto r = state().resources.find(module);
    if (r == state().resources.end()) {
        return 0;
    }
    auto s = r->second.strings.find(int(id));
    if (s == r->second.strings.end()) {
        return 0;
    }
    // Leaves room for the terminator: a string of 20 units in a buffer of 8 is cut to 7 units,
    // with the zero at index 7, and the call answers 7.
    const int n = std::min(int(s->second.size()), capacity - 1);
    std::copy(s->second.begin(), s->second.begin() + n, buffer);
    buffer[n] = 0;
    return n;
}

// Null brings back the output to stderr.
void setDiagnosticSink(DiagnosticSink sink) {
    detail::diagnostics = sink ? sink : detail::stderrSink;
}

HWND createDialogParam(HINSTANCE module, int templateId, HWND parent, DLGPROC proc, LPARAM param) {
    const DialogTemplate* t = findDialog(module, templateId);
    // Names the dialog in diagnostics, both for a missing template here and for bad controls later
    // in createDialogFrom.
    char where[96];
    std::snprintf(where, sizeof where, "module %p: dialog %d", static_cast<void*>(module),
                  templateId);
    if (!t) {
        detail::diagnose(std::string(where) + ": no such dialog resource");
        return nullptr;
    }
    return detail::createDialogFrom(*t, templateId, module, parent, proc, param, where);
}

namespace detail {

HWND createDialogFrom(const DialogTemplate& tmpl, int templateId, HINSTANCE module, HWND parent,
                      DLGPROC proc, LPARAM param, const std::string& where) {
    const DialogTemplate* t = &tmpl;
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
    // A child dialog hangs in its parent's list and is destroyed with it. Popups, and child
    // dialogs whose parent is unknown, go into the top-level order instead.
    if (Window* p = find(parent); p && t->child) {
        p->children.push_back(h);
    } else {
        s.order.push_back(h);
    }
    {
        // The template gives the client area, so the frame is added around it. A template of 200 x
        // 100 units has a client area of 300 x 137 pixels.
        const RECT f = detail::frameOf(w.style, 0);
        detail::placeWindow(h, 0, 0, dialogX(t->width) + f.left + f.right,
                            dialogY(t->height) + f.top + f.bottom, false);
    }
    std::vector<int> seen;
    for (const ControlTemplate& c : t->controls) {
        // IDC_STATIC (-1, or 0xFFFF from a template in memory) names no control: it may repeat.
        const bool noId = c.id == -1 || c.id == 0xFFFF;
        if (!noId && std::find(seen.begin(), seen.end(), c.id) != seen.end()) {
            // getDlgItem finds the first control with an id, so a second one could not be reached
            // by it; the control is skipped and the rest of the dialog is still built.
            detail::diagnose(std::string(where) + ": control id " + std::to_string(c.id) +
                             " repeats; left out");
            continue;
        }
        seen.push_back(c.id);
        // The host's image control is a built-in kind of the layer, not a registered class.
        const bool image = c.kind == ControlKind::Image || c.className == u"CustImage";
        if (!c.className.empty() && !image) {
            // The control id travels in the menu parameter, as Win32 does for child windows. A
            // failed creation costs this one control, not the dialog.
            if (!createWindowEx(0, c.className.c_str(), c.text.c_str(), WS_CHILD | WS_VISIBLE,
                                dialogX(c.x), dialogY(c.y), dialogX(c.width), dialogY(c.height), h,
                                reinterpret_cast<HMENU>(intptr_t(c.id)), module, nullptr)) {
                detail::diagnose(std::string(where) + ": control id " + std::to_string(c.id) +
                                 ": no window of its class; left out");
            }
            // Creating a class window can run its procedure, which may destroy the dialog; the
            // remaining controls then have no parent to go to.
            if (!find(h)) {
                return nullptr;
            }
            continue;
        }
        const HWND ch = newHandle();
        Window& cw = s.windows[ch];
        cw.kind = image ? ControlKind::Image : c.kind;
        cw.id = c.id;
        cw.parent = h;
        cw.text = c.text;
        cw.multiline = c.multiline || c.kind == ControlKind::RichEdit;
        cw.visible = true;
        cw.style = WS_CHILD | WS_VISIBLE | c.style;
        // The enabled flag is kept apart from the style and takes its first value from WS_DISABLED
        // here; enableWindow later changes the flag alone.
        cw.enabled = (c.style & WS_DISABLED) == 0;
        cw.instance = module;
        // Kept in dialog units, before conversion to pixels, for dialogUnitRect. A control at x 10
        // with width 50 has left 10 and right 60.
        cw.templateRect = RECT{c.x, c.y, c.x + c.width, c.y + c.height};
        cw.fromTemplate = true;
        // The list follows the template's order, on which getDlgItem's first match and the bounds
        // of a radio group depend.
        s.windows[h].children.push_back(ch);
        detail::placeWindow(ch, dialogX(c.x), dialogY(c.y), dialogX(c.width), dialogY(c.height),
                            false);
    }
    // Sent once the controls exist, so the procedure can fill them in. It may also end the dialog
    // here; callProc then destroys it before returning, and the caller gets null.
    callProc(h, WM_INITDIALOG, 0, param);
    return isWindow(h) ? h : nullptr;
}

} // namespace detail

// The four outputs are written in either case, as zeros when the answer is false.
bool dialogUnitRect(HWND control, int& x, int& y, int& width, int& height) {
    Window* w = find(control);
    const RECT r = w && w->fromTemplate ? w->templateRect : RECT{0, 0, 0, 0};
    x = r.left;
    y = r.top;
    width = r.right - r.left;
    height = r.bottom - r.top;
    return w && w->fromTemplate;
}

HWND createMainWindow(const std::u16string& caption) {
    State& s = state();
    const HWND h = newHandle();
    Window& w = s.windows[h];
    // Marked as a dialog but given no procedure: notifications from its controls stop here and are
    // answered 0. It is not entered in s.order, so topLevelWindows does not list it from here.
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

// For a popup or a tooltip this is the owner, since one field serves both relations.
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
        // Searches direct children and passes over child dialogs. Where an id such as -1 repeats,
        // the first control in order is returned.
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

// An unknown handle answers Static, the same as a real static control; isWindow tells the two
// apart.
ControlKind controlKind(HWND control) {
    Window* w = find(control);
    return w ? w->kind : ControlKind::Static;
}

int dialogTemplateId(HWND dialog) {
    Window* w = find(dialog);
    return w ? w->templateId : 0;
}

// A copy without the child dialogs, so the caller can destroy controls while walking it.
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

// Answers whether the window was disabled before, not whether the call worked: enabling a disabled
// window gives true, while an enabled window and an unknown handle both give false.
bool enableWindow(HWND hwnd, bool enable) {
    Window* w = find(hwnd);
    if (!w) {
        return false;
    }
    const bool wasDisabled = !w->enabled;
    w->enabled = enable;
    return wasDisabled;
}

// Reads the window's own flag; a disabled parent does not show here.
bool isWindowEnabled(HWND hwnd) {
    Window* w = find(hwnd);
    return w && w->enabled;
}

bool isWindowVisible(HWND hwnd) {
    Window* w = find(hwnd);
    return w && w->visible;
}

// Sends no EN_CHANGE for a plain edit, so a handler may set text without calling itself;
// user::type is what imitates an edit by hand.
void setWindowText(HWND hwnd, const std::u16string& text) {
    if (Window* w = find(hwnd)) {
        if (w->kind == ControlKind::RichEdit && !w->dialog && !w->wndProc) {
            sendMessage(hwnd, WM_SETTEXT, 0, LPARAM(text.c_str())); // its line ends and undo
        } else {
            w->text = text;
        }
    }
}

std::u16string getWindowText(HWND hwnd) {
    Window* w = find(hwnd);
    return w ? w->text : std::u16string();
}

int getWindowTextLength(HWND hwnd) {
    return int(getWindowText(hwnd).size());
}

// With an unknown id getDlgItem gives null, and setWindowText then does nothing.
void setDlgItemText(HWND dialog, int id, const std::u16string& text) {
    setWindowText(getDlgItem(dialog, id), text);
}

LPARAM setWindowLongPtr(HWND hwnd, int index, LPARAM value) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return 0;
    }
    // Stays 0 for an unknown index, so 0 can be an old value or a failure; the last error tells
    // which failure it was.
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
    case GWLP_WNDPROC: {
        auto proc = reinterpret_cast<WNDPROC>(value);
        if (!proc || w->dialog) {
            // A dialog's procedure is not a window procedure here.
            setLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        // Read before the change, so the caller gets the procedure to chain to through
        // callWindowProc.
        old = getWindowLongPtr(hwnd, GWLP_WNDPROC);
        if (w->wndProc) {
            w->wndProc = proc;
        } else {
            // Installing controlProc again is how a subclass takes itself off; it is stored as
            // null, and callWindow goes to controlProc directly.
            w->subclass = proc == detail::controlProc ? nullptr : proc;
        }
        break;
    }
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
    case GWLP_WNDPROC:
        if (w->wndProc) {
            return reinterpret_cast<LPARAM>(w->wndProc);
        }
        if (w->dialog) {
            return 0;
        }
        // A control without a subclass reports controlProc, so code that installs one receives a
        // real procedure to pass messages on to.
        return reinterpret_cast<LPARAM>(w->subclass ? w->subclass : detail::controlProc);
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
        detail::clearItems(*w);
        for (const std::u16string& item : items) {
            // The size is read anew for each item, which puts every one at the current end.
            detail::insertItem(*w, int(w->items.size()), item);
        }
    }
}

// Refers to the live list, so it ends with the window; an unknown handle gets a shared empty list.
const std::vector<std::u16string>& getItems(HWND dropDown) {
    static const std::vector<std::u16string> none;
    Window* w = find(dropDown);
    return w ? w->items : none;
}

void setSelection(HWND dropDown, int index) {
    if (Window* w = find(dropDown)) {
        // An index outside the list clears the selection: with 3 items, 2 is kept while 3 and -5
        // both give -1. The owner is not notified.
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
    // Recorded here and still passed on, so the dialog's procedure sees the message too.
    if (w->dialog && msg == DM_SETDEFID) {
        w->defaultId = int(wParam);
    }
    if (w->dialog && w->fileDialog && msg == CDM_GETFILEPATH) {
        // The explorer dialog's current selection: the size with its terminator; the path only
        // into a buffer that holds it whole.
        const LRESULT size = LRESULT(w->fileDialogPath.size() + 1);
        auto* buffer = reinterpret_cast<char16_t*>(lParam);
        // A path of 12 units answers 13. With wParam 12 the buffer is left untouched, with 13 it
        // is filled; the answer is the same, so a caller can ask for the size first.
        if (buffer && wParam >= size_t(size)) {
            std::copy(w->fileDialogPath.begin(), w->fileDialogPath.end(), buffer);
            buffer[w->fileDialogPath.size()] = 0;
        }
        return size;
    }
    return detail::callWindow(hwnd, msg, wParam, lParam);
}

// Calls proc directly and does not go back through callWindow, so a subclass passing a message on
// does not reach itself again. A null proc means the built-in behaviour.
LRESULT callWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!detail::findValid(hwnd)) {
        return 0;
    }
    return proc ? proc(hwnd, msg, wParam, lParam) : detail::controlProc(hwnd, msg, wParam, lParam);
}

namespace {

// The radio buttons of radio's group: from the nearest control at or before it with WS_GROUP
// to the next one with WS_GROUP, in the parent's order.
std::vector<HWND> radioGroup(HWND radio) {
    Window* r = find(radio);
    Window* p = r ? find(r->parent) : nullptr;
    std::vector<HWND> group;
    if (!p) {
        return group;
    }
    const auto& kids = p->children;
    const auto at = std::find(kids.begin(), kids.end(), radio);
    if (at == kids.end()) {
        return group;
    }
    auto first = at;
    // With A (WS_GROUP), B, C and D (WS_GROUP) in the parent, a start at B walks back to A.
    // Without such a mark the group begins at the first child.
    while (first != kids.begin()) {
        Window* k = find(*first);
        if (k && (k->style & WS_GROUP)) {
            break;
        }
        --first;
    }
    for (auto it = first; it != kids.end(); ++it) {
        Window* k = find(*it);
        // The first control may carry WS_GROUP itself, so the mark ends the group only from the
        // second one on. Other kinds of control in between are skipped without ending it.
        if (it != first && k && (k->style & WS_GROUP)) {
            break;
        }
        if (k && k->kind == ControlKind::Radio) {
            group.push_back(*it);
        }
    }
    return group;
}

// The low four bits of the style hold the button type. BS_RADIOBUTTON leaves the check to the
// owner; other types change it on a click.
bool autoRadio(const Window& w) {
    return (w.style & 0xF) != BS_RADIOBUTTON;
}

// Packs x into the low word and y into the high word, as mouse messages carry them: a client area
// of 80 x 20 gives 40 and 10, or 0x000A0028.
LPARAM centreOf(const Window& w) {
    return LPARAM(uint32_t(uint16_t(w.clientWidth / 2)) | uint32_t(uint16_t(w.clientHeight / 2))
                                                              << 16);
}

// True means handled, with the answer in out; false lets controlProc go on to the messages shared
// by the controls.
bool editMessage(HWND h, Window& w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* out) {
    const int length = int(w.text.size());
    switch (msg) {
    case EM_GETSEL:
        // Either pointer may be null. They receive the full offsets, while the packed answer caps
        // each half at 0xFFFF, so a selection at 70,000 can be read through the pointers alone.
        if (auto* p = reinterpret_cast<uint32_t*>(wParam)) {
            *p = uint32_t(w.selStart);
        }
        if (auto* p = reinterpret_cast<uint32_t*>(lParam)) {
            *p = uint32_t(w.selEnd);
        }
        *out = LRESULT(uint32_t(std::min(w.selStart, 0xFFFF)) | uint32_t(std::min(w.selEnd, 0xFFFF))
                                                                    << 16);
        return true;
    case EM_SETSEL: {
        int a = int(intptr_t(wParam)), b = int(lParam);
        if (a == -1) { // no selection: the caret stays at the selection's end
            a = b = w.selEnd;
        }
        // A negative end means the end of the text. With 10 units, 0 and -1 select everything, and
        // 7 and 3 become 3 to 7. A caret left beyond a shortened text is also brought back to its
        // length.
        if (b < 0 || b > length) {
            b = length;
        }
        a = std::clamp(a, 0, length);
        w.selStart = std::min(a, b);
        w.selEnd = std::max(a, b);
        *out = 0;
        return true;
    }
    case EM_SETREADONLY:
        // Held as a style bit, which user::type checks before it changes the text.
        w.style = wParam ? (w.style | ES_READONLY) : (w.style & ~ES_READONLY);
        *out = 1;
        return true;
    case WM_SETTEXT:
        w.text = detail::boundedText(reinterpret_cast<const char16_t*>(lParam));
        // The old offsets belong to the old text, so the caret returns to the start. No EN_CHANGE
        // is sent.
        w.selStart = w.selEnd = 0;
        *out = 1;
        return true;
    default:
        (void)h;
        return false;
    }
}

} // namespace

LRESULT detail::controlProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    Window* w = detail::findValid(hwnd);
    if (!w) {
        return 0;
    }
    LRESULT answer = 0;
    // The kind's own handler sees the message before the shared cases below. A handler that
    // answers false must leave the window in the table, because w is used again after it.
    switch (w->kind) {
    case ControlKind::ListBox:
        if (detail::listBoxMessage(hwnd, *w, msg, wParam, lParam, &answer)) {
            return answer;
        }
        break;
    case ControlKind::DropDown:
        if (detail::comboMessage(hwnd, *w, msg, wParam, lParam, &answer)) {
            return answer;
        }
        break;
    case ControlKind::RichEdit:
        if (detail::richEditMessage(hwnd, msg, wParam, lParam, &answer)) {
            return answer;
        }
        break;
    case ControlKind::Tooltip:
        if (detail::tooltipMessage(hwnd, *w, msg, wParam, lParam, &answer)) {
            return answer;
        }
        break;
    case ControlKind::Edit:
    case ControlKind::CustomEdit:
        if (editMessage(hwnd, *w, msg, wParam, lParam, &answer)) {
            return answer;
        }
        break;
    default:
        break;
    }
    switch (msg) {
    case WM_SETFONT:
        w->font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(w->font);
    case BM_SETCHECK:
        // Any nonzero value counts as checked, so a check of 2 reads back as 1.
        w->checked = wParam != 0;
        return 0;
    case BM_GETCHECK:
        return w->checked ? 1 : 0;
    case WM_LBUTTONDOWN:
        if (w->kind == ControlKind::Button || w->kind == ControlKind::CheckBox ||
            w->kind == ControlKind::Radio) {
            // Remembered for the three kinds that can be clicked; a release without this mark, as
            // on a static control, does nothing.
            w->pressed = true;
        }
        return 0;
    case WM_LBUTTONUP: {
        // A press and release on a button clicks it: the check changes, then BN_CLICKED.
        if (!w->pressed) {
            return 0;
        }
        w->pressed = false;
        if (w->kind == ControlKind::CheckBox) {
            w->checked = !w->checked;
        } else if (w->kind == ControlKind::Radio && autoRadio(*w)) {
            // The group contains hwnd itself, so one pass sets it and clears the others.
            for (HWND r : radioGroup(hwnd)) {
                if (Window* rw = find(r)) {
                    rw->checked = r == hwnd;
                }
            }
        }
        // Comes after the state has changed, so the owner's handler reads the new check. The
        // handler may destroy the control, and w must not be used afterwards.
        notifyOwner(hwnd, BN_CLICKED);
        return 0;
    }
    case PBM_SETRANGE32:
        w->rangeMin = int(wParam);
        w->rangeMax = int(lParam);
        return 0;
    case PBM_SETPOS: {
        const int old = w->position;
        // The bounds are put in order because std::clamp needs the lower one first. In a range of
        // 0 to 100, position 150 becomes 100, and the answer is the position before the call.
        w->position = std::clamp(int(wParam), std::min(w->rangeMin, w->rangeMax),
                                 std::max(w->rangeMin, w->rangeMax));
        return old;
    }
    case PBM_GETPOS:
        return w->position;
    case STM_SETICON: {
        const uintptr_t old = w->icon;
        w->icon = uintptr_t(wParam);
        // The previous icon goes back to the caller, which can then release it.
        return LRESULT(old);
    }
    case STM_GETICON:
        return LRESULT(w->icon);
    default:
        // WM_GETTEXT, WM_SETTEXT, WM_GETTEXTLENGTH and the rest as any window does.
        return defWindowProc(hwnd, msg, wParam, lParam);
    }
}

namespace {
// The key of a property name: the text, or "#N" for an atom.
bool propKey(const char16_t* name, std::u16string* key) {
    // As in Win32, a pointer value below 0x10000 is an atom, not an address, and must not be read
    // as text. Atom 5 gets the key "#5", the same as the text "#5".
    const auto v = reinterpret_cast<uintptr_t>(name);
    if (v == 0) {
        return false;
    }
    if (v < 0x10000) {
        // Appended, not "#" + text: GCC 12 at -O3 warns falsely on that insert.
        key->assign(1, u'#');
        for (char c : std::to_string(v)) {
            key->push_back(char16_t(c));
        }
    } else {
        *key = detail::boundedText(name, 256);
    }
    return true;
}
} // namespace

// A second call with the same name replaces the value. Just the pointer is stored; what it points
// to remains the caller's to release.
bool setProp(HWND hwnd, const char16_t* name, void* data) {
    Window* w = detail::findValid(hwnd);
    std::u16string key;
    if (!w || !propKey(name, &key)) {
        return false;
    }
    w->props[key] = data;
    return true;
}

void* getProp(HWND hwnd, const char16_t* name) {
    Window* w = find(hwnd);
    std::u16string key;
    if (!w || !propKey(name, &key)) {
        return nullptr;
    }
    auto it = w->props.find(key);
    return it == w->props.end() ? nullptr : it->second;
}

// Hands the stored pointer back so the caller can free its data. Null means either no such
// property or one that was stored as null.
void* removeProp(HWND hwnd, const char16_t* name) {
    Window* w = find(hwnd);
    std::u16string key;
    if (!w || !propKey(name, &key)) {
        return nullptr;
    }
    auto it = w->props.find(key);
    if (it == w->props.end()) {
        return nullptr;
    }
    void* data = it->second;
    w->props.erase(it);
    return data;
}

bool checkRadioButton(HWND dialog, int first, int last, int id) {
    Window* d = detail::findValid(dialog);
    if (!d) {
        return false;
    }
    // A copy, since BM_SETCHECK may reach a subclass procedure that changes the dialog's children.
    const std::vector<HWND> kids = d->children;
    for (HWND c : kids) {
        Window* cw = find(c);
        // The range includes both ends. With 10 to 12 and id 11, control 11 is checked and 10 and
        // 12 are cleared; an id outside the range clears them all.
        if (cw && !cw->dialog && cw->id >= first && cw->id <= last) {
            sendMessage(c, BM_SETCHECK, cw->id == id ? BST_CHECKED : BST_UNCHECKED, 0);
        }
    }
    return true;
}

// A missing control answers 0, the same as an unchecked one.
UINT isDlgButtonChecked(HWND dialog, int id) {
    const HWND c = getDlgItem(dialog, id);
    return c ? UINT(sendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}

bool checkDlgButton(HWND dialog, int id, UINT check) {
    const HWND c = getDlgItem(dialog, id);
    if (!c) {
        // Set here because getDlgItem does not touch the last error.
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    sendMessage(c, BM_SETCHECK, check, 0);
    return true;
}

// Changes the colour without telling the owner; user::pickColor adds the notification.
void setSwatchColor(HWND swatch, float r, float g, float b) {
    if (Window* w = find(swatch); w && w->kind == ControlKind::ColorSwatch) {
        w->colour[0] = r;
        w->colour[1] = g;
        w->colour[2] = b;
    }
}

bool getSwatchColor(HWND swatch, float rgb[3]) {
    Window* w = find(swatch);
    if (!w || w->kind != ControlKind::ColorSwatch || !rgb) {
        return false;
    }
    std::copy(w->colour, w->colour + 3, rgb);
    return true;
}

void showWindow(HWND hwnd, int command) {
    Window* w = find(hwnd);
    if (!w) {
        return;
    }
    const bool show = command != SW_HIDE;
    if (!show) {
        // The focus leaves while the window is still visible. Its notification can run procedures,
        // so the window is looked up again below.
        loseFocusInside(hwnd);
    }
    if ((w = find(hwnd))) {
        const bool was = w->visible;
        // Changed before WM_SHOWWINDOW, so a handler that asks already sees the new state.
        w->visible = show;
        detail::callWindow(hwnd, WM_SHOWWINDOW, show ? 1 : 0, 0);
        // The handler may have destroyed the window. A repaint is asked for when a class window
        // goes from hidden to shown, not when it was visible already.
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
    // A class window is destroyed even while its procedure runs, since callWindow looks the handle
    // up again afterwards. A dialog waits for callProc to see the ending flag.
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
        // The first result counts: a second endDialog on the same dialog does not replace it.
        if (f->dialog == dialog && !f->ended) {
            f->ended = true;
            f->result = result;
        }
    }
    w->visible = false;
    // Can run a handler that destroys the dialog, hence the lookup that follows. The ending flag
    // is set after it, so a notice to the dialog's own procedure does not destroy it on return.
    loseFocusInside(dialog);
    w = find(dialog);
    if (!w) {
        return;
    }
    w->ending = true;
    // When the procedure is running, callProc destroys the dialog once the outermost call is back.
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

// A copy, so the caller may create or destroy windows while walking it.
std::vector<HWND> topLevelWindows() {
    return state().order;
}

namespace {

// The hook of the open dialog running now (one at a time: the dialog is modal).
LPOFNHOOKPROC gHook = nullptr;
// Optional: while it is null, runHookedDialog records no template controls.
FileDialogTemplateSnapshot gTemplateSnapshot = nullptr;
// Gives the caller's hook the shape of a dialog procedure, so the template can be created like an
// ordinary dialog.
INT_PTR hookTrampoline(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
    return gHook ? INT_PTR(gHook(h, msg, wParam, lParam)) : 0;
}

// The header comes first, so a hook can read the WM_NOTIFY lParam as an NMHDR, check the code and
// then use the rest.
struct OfNotify {
    NMHDR hdr;
    OpenFileName* lpOFN;
    char16_t* pszFile;
};

// The explorer dialog with the caller's template and hook: WM_INITDIALOG with the record, then
// CDN_SELCHANGE per selection; both windows go before the dialog answers.
void runHookedDialog(OpenFileName* ofn, const detail::FileAnswer& answer, OpenFileCall& call) {
    State& s = state();
    const HWND explorer = newHandle();
    {
        Window& w = s.windows[explorer];
        w.dialog = true;
        // Makes sendMessage answer CDM_GETFILEPATH for this window from fileDialogPath.
        w.fileDialog = true;
        w.parent = ofn->owner;
        w.text = ofn->title ? detail::boundedText(ofn->title, 4096) : u"Open";
        w.style = WS_POPUP | WS_CAPTION;
        w.visible = true;
    }
    s.order.push_back(explorer);
    HWND child = nullptr;
    // A hook may open another file dialog while this one runs; the saved hook is put back when the
    // inner one ends.
    const LPOFNHOOKPROC savedHook = gHook;
    if (ofn->flags & OFN_ENABLEHOOK) {
        gHook = ofn->hook;
        if ((ofn->flags & OFN_ENABLETEMPLATE) && ofn->hook) {
            // The hook hears WM_INITDIALOG during this call, with the caller's record as lParam.
            child = createDialogParam(ofn->instance, ofn->templateId, explorer, hookTrampoline,
                                      LPARAM(ofn));
        }
        for (const std::u16string& path : answer.selections) {
            // Each notification may destroy either window, so both are checked before the next
            // one.
            if (!child || !find(child) || !find(explorer)) {
                break;
            }
            // Set before the notification, so a hook that asks for the path on CDN_SELCHANGE gets
            // the new selection.
            find(explorer)->fileDialogPath = path;
            // A writable copy that lives for this one notification; a hook that wants to keep the
            // name must copy it.
            std::u16string file = path;
            OfNotify n{{explorer, 0, UINT(CDN_SELCHANGE)}, ofn, file.data()};
            detail::callWindow(child, WM_NOTIFY, 0, LPARAM(&n));
        }
    }
    // Taken before the windows are destroyed, while the controls still hold what the hook put in
    // them.
    if (child && find(child) && gTemplateSnapshot) {
        call.templateControls = gTemplateSnapshot(child);
    }
    if (find(explorer)) {
        destroyNow(explorer);
    }
    // Restored after the destruction, so that a WM_DESTROY sent to the template still reaches this
    // caller's hook.
    gHook = savedHook;
}

} // namespace

bool detail::fileDialog(OpenFileName* ofn, std::deque<FileAnswer>& answers,
                        std::vector<OpenFileCall>& calls) {
    State& s = state();
    // Cleared first, so an error from an earlier dialog is not reported for this one. A record
    // without a usable buffer then fails without using up a queued answer.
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
        // The filter is a row of terminated strings closed by an empty one: "Text", "*.txt" and
        // the empty string become "Text|*.txt".
        for (int part = 0; part < 64 && *f; ++part) {
            std::u16string piece;
            for (size_t n = 0; *f && n < 4096; ++n) {
                piece += *f++;
            }
            ++f;
            call.filter += (part ? u"|" : u"") + piece;
        }
    }
    // With nothing queued this has no path, which counts as the user cancelling.
    FileAnswer scripted;
    if (!answers.empty()) {
        scripted = answers.front();
        answers.pop_front();
    }
    if (ofn->flags & OFN_ENABLEHOOK) {
        // Runs whatever the answer is, so the hook sees its messages for a cancelled dialog too.
        runHookedDialog(ofn, scripted, call);
    }
    const std::optional<std::u16string>& answer = scripted.path;
    bool ok = false;
    if (answer) {
        // The terminator needs a place: a buffer of 260 units takes a path of 259. A longer one
        // leaves the buffer as it was and sets the error.
        if (answer->size() + 1 > ofn->maxFile) {
            s.dialogError = FNERR_BUFFERTOOSMALL;
        } else {
            std::copy(answer->begin(), answer->end(), ofn->file);
            ofn->file[answer->size()] = 0;
            ok = true;
        }
    }
    // Records what the caller received, so a path that did not fit is listed as no answer.
    call.answer = ok ? answer : std::nullopt;
    calls.push_back(call);
    return ok;
}

bool getOpenFileName(OpenFileName* ofn) {
    State& s = state();
    return detail::fileDialog(ofn, s.answers, s.calls);
}

void setFileDialogTemplateSnapshot(FileDialogTemplateSnapshot snapshot) {
    gTemplateSnapshot = snapshot;
}

// Tells a cancelled file dialog, which leaves 0, from one whose path did not fit the buffer.
uint32_t commDlgExtendedError() {
    return state().dialogError;
}

// Answers are used in the order they were queued, one for each dialog; an empty optional cancels.
void queueOpenFileAnswer(std::optional<std::u16string> answer) {
    state().answers.push_back({std::move(answer), {}});
}

// The selections are played to the hook one after another before the answer is given, so they have
// an effect only in a dialog with a hook and a template.
void queueOpenFileAnswer(std::optional<std::u16string> answer,
                         std::vector<std::u16string> selections) {
    state().answers.push_back({std::move(answer), std::move(selections)});
}

// Refers to the live list, which grows with further dialogs and is emptied by resetWindows.
const std::vector<OpenFileCall>& openFileCalls() {
    return state().calls;
}

namespace user {

void click(HWND control) {
    Window* w = find(control);
    if (!w || !w->enabled) {
        return;
    }
    if (w->dialog || w->wndProc) {
        // Dialogs and class windows have no built-in press handling, so the owner is told
        // directly.
        notifyOwner(control, BN_CLICKED);
        return;
    }
    // Through the control's procedure, so that one put in front sees the press.
    const LPARAM at = centreOf(*w);
    detail::callWindow(control, WM_LBUTTONDOWN, MK_LBUTTON, at);
    // The press may have destroyed the control, and then no release follows.
    if (find(control)) {
        detail::callWindow(control, WM_LBUTTONUP, 0, at);
    }
}

void clickRadio(HWND radio) {
    click(radio);
}

// Sends the two mouse messages to the control and notifies no owner itself.
void rightClick(HWND control) {
    Window* w = find(control);
    if (!w || !w->enabled) {
        return;
    }
    const LPARAM at = centreOf(*w);
    detail::callWindow(control, WM_RBUTTONDOWN, MK_RBUTTON, at);
    if (find(control)) {
        detail::callWindow(control, WM_RBUTTONUP, 0, at);
    }
}

void pickColor(HWND swatch, float r, float g, float b) {
    Window* w = find(swatch);
    if (!w || !w->enabled || w->kind != ControlKind::ColorSwatch) {
        return;
    }
    // Stored first, so the owner's handler reads the new colour.
    setSwatchColor(swatch, r, g, b);
    notifyOwner(swatch, CC_COLOR_CHANGE);
}

void typeKey(HWND control, int vk, uint32_t modifiers) {
    Window* w = find(control);
    if (!w || !w->enabled) {
        return;
    }
    const uint32_t held = modifiers & (kShift | kControl | kAlt);
    // Held for the whole sequence, so a handler that asks for the key state sees the modifiers.
    holdKeys(held);
    detail::callWindow(control, WM_KEYDOWN, WPARAM(vk), 1);
    // These are the keys whose virtual-key code is also their character code, so vk can be sent on
    // as WM_CHAR.
    const bool printable = (vk >= '0' && vk <= '9') || (vk >= 'A' && vk <= 'Z') || vk == ' ' ||
                           vk == VK_RETURN || vk == VK_TAB || vk == VK_BACK;
    // Control or Alt turns the key into a command, and no character follows.
    if (find(control) && printable && !(held & (kControl | kAlt))) {
        char16_t c = char16_t(vk);
        // Letter codes are capitals: 'A' (65) without Shift becomes 'a' (97). Digits stay as they
        // are, with Shift or without.
        if (vk >= 'A' && vk <= 'Z' && !(held & kShift)) {
            c = char16_t(vk - 'A' + 'a');
        }
        detail::callWindow(control, WM_CHAR, WPARAM(c), 1);
    }
    if (find(control)) {
        detail::callWindow(control, WM_KEYUP, WPARAM(vk), LPARAM(0xC0000001u));
    }
    // Reached even if the control was destroyed on the way, so no modifier stays held for the next
    // key.
    holdKeys(0);
}

void select(HWND dropDown, int index) {
    Window* w = find(dropDown);
    if (!w || !w->enabled) {
        return;
    }
    // List boxes have their own selection path and do not use the single selection index that
    // follows.
    if (w->kind == ControlKind::ListBox) {
        selectItems(dropDown, {index});
        return;
    }
    setSelection(dropDown, index);
    // Sent after the selection is stored, and also when the index was out of range and cleared it.
    notifyOwner(dropDown, CBN_SELCHANGE);
}

// Replaces the whole text instead of inserting at the caret, then leaves the caret at the end.
// Disabled and read-only edits ignore it, as they would a person typing.
void type(HWND edit, const std::u16string& text) {
    Window* w = find(edit);
    if (!w || !w->enabled || (w->style & ES_READONLY)) {
        return;
    }
    if (w->kind == ControlKind::RichEdit) {
        detail::richEditType(edit, text);
        return;
    }
    w->text = text;
    w->selStart = w->selEnd = int(text.size());
    notifyOwner(edit, EN_CHANGE);
}

void focus(HWND edit) {
    setFocus(edit);
}

void blur(HWND edit) {
    // Checked so that blurring an edit without the focus does not take it from another window.
    if (getFocus() == edit) {
        setFocus(nullptr);
    }
}

// Merely asks: whether the dialog goes is up to its procedure.
void close(HWND dialog) {
    detail::callWindow(dialog, WM_CLOSE, 0, 0);
}

} // namespace user

// Clears windows, queues and call records, but not the resources registered for modules.
void resetWindows() {
    State& s = state();
    // Dropped without a notice, so the windows destroyed below do not report losing the focus they
    // had before the reset.
    s.focus = nullptr;
    while (!s.windows.empty()) {
        HWND top = s.windows.begin()->first;
        // Climbs to the topmost ancestor still in the table, so a tree is destroyed from its root
        // and children go before their parents finish. A parent that is already gone ends the
        // climb.
        while (Window* w = find(top)) {
            if (!w->parent || !find(w->parent)) {
                break;
            }
            top = w->parent;
        }
        destroyNow(top);
    }
    // Cleared after the windows, because their WM_DESTROY handlers may still have queued messages
    // or started timers.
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
    detail::resetDrops();
    detail::resetShell();
    detail::resetInput();
    // Gives up the claim, so the next thread to pass onUiThread becomes the user-interface thread.
    detail::uiThread.store(std::thread::id{});
}

} // namespace KovaOS
