/*
 * Keeps a headless model of windows on top of the recorded calls. The overrides hand the call to
 * RecordingHandler for its text line, then read or change the WindowState that Create stores for
 * the window. Size changes go through resized(), which stores the new size and then calls OnSize,
 * so a control can lay out its children by calling back into the handler. Redraw paints into a
 * context kept per window, and PopupMenu copies the menu's items for later reading. A window
 * without an entry gets the plain recorded behaviour.
 */
#include "fluid/ui/model_handler.h"

#include <algorithm>
#include <cstring>

namespace TRNGUI {

void RecordingMenu::addItem(int id, const char* text, int, bool enabled) {
    items.push_back({id, text ? text : "", enabled, false});
}

void* RecordingMenu::addSeparator() {
    items.push_back({0, "", true, true});
    // The address points into the items vector, so it holds only until a later item makes the
    // vector reallocate.
    return &items.back();
}

void RecordingMenu::enableItem(int id, bool enable) {
    for (MenuItem& item : items) {
        // There is no early exit, so items that share an id change together. The separator test
        // matters for id 0, which separators carry too.
        if (item.id == id && !item.separator) {
            item.enabled = enable;
        }
    }
}

ModelHandler::WindowState* ModelHandler::state(const GenWnd* obj) {
    auto it = m_windows.find(obj);
    // Map entries do not move when others are added, so the pointer stays valid until DestroyWnd
    // erases this window.
    return it == m_windows.end() ? nullptr : &it->second;
}

SoftPaintStruct* ModelHandler::screen(const GenWnd* obj) {
    auto it = m_screens.find(obj);
    return it == m_screens.end() ? nullptr : it->second.get();
}

std::vector<GenWnd*> ModelHandler::children(const GenWnd* parent) const {
    std::vector<GenWnd*> out;
    for (const auto& [p, c] : m_order) {
        if (p == parent) {
            out.push_back(c);
        }
    }
    return out;
}

int ModelHandler::Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
                         unsigned long exStyle, int id, int x, int y, int width, int height,
                         int minWidth, int minHeight) {
    const int r = RecordingHandler::Create(obj, parent, text, style, exStyle, id, x, y, width,
                                           height, minWidth, minHeight);
    // The base sets window only when it succeeds. It also runs OnCreate before the entry below
    // exists, so a resize made from OnCreate is recorded but changes no state.
    if (obj->window) {
        WindowState& s = m_windows[obj];
        // Negative sizes become 0, so a width of -1 is stored and reported as 0. The minimum sizes
        // are recorded but not applied.
        s.rect = {x, y, std::max(0, width), std::max(0, height)};
        s.text = text ? text : "";
        s.id = id;
        s.style = style;
        m_order.emplace_back(parent, obj);
        // The first size event, as a window system sends one.
        obj->OnSize(s.rect.width, s.rect.height);
    }
    return r;
}

int ModelHandler::DestroyWnd(GenWnd* obj) {
    // The model forgets the window before the base runs OnDestroy, so calls made from there find
    // no state. The base comes last because it ends in Release, after which obj is not used.
    m_windows.erase(obj);
    m_screens.erase(obj);
    // Pairs that name obj as the parent stay until those children are destroyed themselves.
    std::erase_if(m_order, [obj](const auto& e) { return e.second == obj; });
    return RecordingHandler::DestroyWnd(obj);
}

int ModelHandler::Enable(GenWnd* obj, bool enable) {
    RecordingHandler::Enable(obj, enable);
    if (WindowState* s = state(obj)) {
        s->enabled = enable;
    }
    return 0;
}

int ModelHandler::IsEnabled(GenWnd* obj) {
    // Called for its recorded line; the table's answer is dropped in favour of the walk below.
    RecordingHandler::IsEnabled(obj);
    // A window is enabled when it and its ancestors are, as in a window system.
    for (const GenWnd* w = obj; w; w = w->parent) {
        const WindowState* s = state(w);
        // An ancestor without state counts as enabled. An enabled button in a disabled panel gives
        // 0.
        if (s && !s->enabled) {
            return 0;
        }
    }
    return 1;
}

int ModelHandler::setWindowText(GenWnd* obj, const char* value) {
    RecordingHandler::setWindowText(obj, value);
    if (WindowState* s = state(obj)) {
        s->text = value ? value : "";
    }
    return 0;
}

int ModelHandler::getWindowText(GenWnd* obj, char* buf, int size) {
    const WindowState* s = state(obj);
    // The base copies from the shared text field, so this window's text has to be loaded there
    // first.
    text = s ? s->text : std::string();
    return RecordingHandler::getWindowText(obj, buf, size);
}

void ModelHandler::resized(GenWnd* obj, int w, int h) {
    WindowState* s = state(obj);
    if (!s) {
        return;
    }
    const bool changed = s->rect.width != w || s->rect.height != h;
    s->rect.width = std::max(0, w);
    s->rect.height = std::max(0, h);
    // The new size is stored before OnSize, so a handler that sets the same size again causes no
    // further event and the nesting ends.
    if (changed) {
        obj->OnSize(s->rect.width, s->rect.height);
    }
}

int ModelHandler::Resize(GenWnd* obj, int w, int h) {
    RecordingHandler::Resize(obj, w, h);
    resized(obj, w, h);
    return 0;
}

int ModelHandler::SizeMove(GenWnd* obj, int x, int y, int w, int h) {
    RecordingHandler::SizeMove(obj, x, y, w, h);
    // The position is stored first so that OnSize already sees it.
    if (WindowState* s = state(obj)) {
        s->rect.x = x;
        s->rect.y = y;
    }
    resized(obj, w, h);
    return 0;
}

int ModelHandler::Move(GenWnd* obj, int x, int y) {
    RecordingHandler::Move(obj, x, y);
    if (WindowState* s = state(obj)) {
        s->rect.x = x;
        s->rect.y = y;
    }
    return 0;
}

int ModelHandler::GetClientSize(GenWnd* obj, int* w, int* h) {
    // The base fills in its fixed width and height, which remain the answer for a window without
    // state.
    RecordingHandler::GetClientSize(obj, w, h);
    if (const WindowState* s = state(obj)) {
        *w = s->rect.width;
        *h = s->rect.height;
    }
    return 0;
}

int ModelHandler::GetSize(GenWnd* obj, int* w, int* h) {
    RecordingHandler::GetSize(obj, w, h);
    if (const WindowState* s = state(obj)) {
        *w = s->rect.width;
        *h = s->rect.height;
    }
    return 0;
}

int ModelHandler::getGeometry(GenWnd* obj, int* w, int* h) {
    RecordingHandler::getGeometry(obj, w, h);
    if (const WindowState* s = state(obj)) {
        *w = s->rect.width;
        *h = s->rect.height;
    }
    return 0;
}

int ModelHandler::getWindowRect(GenWnd* obj, int* x, int* y, int* w, int* h) {
    RecordingHandler::getWindowRect(obj, x, y, w, h);
    if (const WindowState* s = state(obj)) {
        *x = s->rect.x;
        *y = s->rect.y;
        *w = s->rect.width;
        *h = s->rect.height;
    }
    return 0;
}

int ModelHandler::Redraw(GenWnd* obj, Rect* rect) {
    RecordingHandler::Redraw(obj, rect);
    const WindowState* s = state(obj);
    // A window that does not want painting keeps the picture it had, if there was one.
    if (!s || obj->WantsPaint() == 0) {
        return 0;
    }
    auto& screen = m_screens[obj];
    // A new map entry holds null, so the first redraw lands here. A size change replaces the
    // context, and pointers from screen() to the old one become invalid.
    if (!screen || screen->width() != s->rect.width || screen->height() != s->rect.height) {
        screen = std::make_unique<SoftPaintStruct>(s->rect.width, s->rect.height);
    }
    screen->lines.clear();
    // The whole window is painted, whatever rect was passed.
    obj->OnPaint(screen.get());
    return 0;
}

PaintStruct* ModelHandler::newMemoryPaintStruct(int w, int h) {
    RecordingHandler::newMemoryPaintStruct(w, h);
    if (w < 0 || h < 0) {
        return nullptr;
    }
    // Counts contexts not yet given back, so the caller must return this one through
    // deleteMemoryPaintStruct. A refused negative size is not counted, and deleting null does not
    // lower the count.
    ++memoryContexts;
    return new SoftPaintStruct(w, h);
}

void ModelHandler::deleteMemoryPaintStruct(PaintStruct* context) {
    RecordingHandler::deleteMemoryPaintStruct(context);
    if (context) {
        --memoryContexts;
        delete context;
    }
}

Menu* ModelHandler::newMenu() {
    RecordingHandler::newMenu();
    return new RecordingMenu;
}

void ModelHandler::deleteMenu(Menu* menu) {
    RecordingHandler::deleteMenu(menu);
    delete menu;
}

void ModelHandler::PopupMenu(GenWnd* obj, Menu* menu, int x, int y) {
    RecordingHandler::PopupMenu(obj, menu, x, y);
    auto* m = dynamic_cast<RecordingMenu*>(menu);
    // The items are copied, so they can still be read after the menu is deleted. Null or another
    // kind of menu gives an empty list.
    shownMenu = m ? m->items : std::vector<MenuItem>{};
    shownAt = {x, y};
}

} // namespace TRNGUI
