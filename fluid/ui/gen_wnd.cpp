/*
 * Turns calls on a window object into work for its handler. Apart from Create, an operation that
 * uses a closure first tests `window`, then wraps one handler method in a lambda and gives it to
 * runSync, which answers -1 whatever happened. Results come back through locals that the lambda
 * captures by reference, so this relies on execCallback finishing the closure before it returns.
 * InvalidateRect alone allocates, because its closure may outlive the call. Colours are kept in
 * the object as well as sent, which lets Create and OnPaint use them later.
 */
#include "fluid/ui/gen_wnd.h"

#include "fluid/ui/gui_handler.h"
#include "fluid/ui/paint_struct.h"

#include <cstring>
#include <new>
#include <type_traits>

namespace TRNGUI {

namespace {

// A synchronous closure: lives in the caller's frame and calls back into it, so each operation
// is a class of its own and nothing is allocated.
template <class F>
class FrameClosure final : public ExecuteCallback {
public:
    explicit FrameClosure(F& call) : m_call(call) {}
    void execute(GUIHandler* handler) override { m_call(handler); }

private:
    // A reference, not a copy: the callable must outlive the closure, which holds in runSync and
    // Create because both are locals or parameters of the same call.
    F& m_call;
};

// The one asynchronous operation: owns its copy of the rectangle, freed with it.
class InvalidateClosure final : public ExecuteCallback {
public:
    InvalidateClosure(GenWnd* window, Rect* rect, int erase) noexcept
        : m_window(window), m_rect(rect), m_erase(erase) {}
    // A null rectangle stands for the whole window, and deleting null does nothing.
    ~InvalidateClosure() override { delete m_rect; }
    // A copy would delete the same rectangle a second time.
    InvalidateClosure(const InvalidateClosure&) = delete;
    InvalidateClosure& operator=(const InvalidateClosure&) = delete;

    void execute(GUIHandler* handler) override {
        handler->InvalidateRect(m_window, m_rect, m_erase);
    }

private:
    GenWnd* m_window;
    Rect* m_rect;
    int m_erase;
};

} // namespace

// Takes the lambda as a named parameter, so it lives until runSync returns and the closure can
// refer to it. Without a handler nothing runs and the answer is still -1; callers that must tell
// the two apart test `handler` themselves.
template <class F>
int GenWnd::runSync(F&& call) {
    using Call = std::remove_reference_t<F>;
    FrameClosure<Call> closure(call);
    if (handler) {
        handler->execCallback(&closure, 1);
    }
    // No member is read after execCallback, because the closure may have led to the object's
    // deletion, as in DestroyWnd.
    return -1;
}

int GenWnd::Create(GUIHandler* handlerArg, GenWnd* parentArg, const char* text, unsigned long style,
                   unsigned long exStyle, int id, int x, int y, int width, int height, int minWidth,
                   int minHeight) {
    // Must come before the colour calls below, which send these fields; a colour set on the child
    // earlier is overwritten.
    if (parentArg) {
        bgColor = parentArg->bgColor;
        fgColor = parentArg->fgColor;
    }
    if (handlerArg) {
        auto call = [&](GUIHandler* h) {
            h->Create(this, parentArg, text, style, exStyle, id, x, y, width, height, minWidth,
                      minHeight);
        };
        // runSync can't be used here: it reads the `handler` field, which is still null on a first
        // Create.
        FrameClosure<decltype(call)> closure(call);
        handlerArg->execCallback(&closure, 1);
    }
    // The handler's Create reports back only through the fields, so a null `window` is the sign of
    // failure.
    if (!window) {
        return -1;
    }
    // `kind` is meaningful only now, since the handler writes it while creating the window.
    if (kind != kKindComboBox && kind != kKindEditBox && kind != kKindCheckBox &&
        kind != kKindReportView) {
        // Being negative, -1 is sent but not stored, so bgColor still holds the real colour for
        // the next step.
        SetBackgroundColor(-1);
    }
    if (kind != kKindButton && kind != kKindComboBox) {
        SetBackgroundColor(bgColor);
        SetForegroundColor(fgColor);
    }
    return window ? 0 : -1;
}

int GenWnd::DestroyWnd() {
    if (!window) {
        return 0;
    }
    if (kind == kKindNative) {
        // Cleared before Release, which by default deletes the object; after that call no member
        // may be touched.
        window = nullptr;
        Release();
        return -1;
    }
    return runSync([this](GUIHandler* h) { h->DestroyWnd(this); });
}

int GenWnd::Close() {
    if (!window) {
        return 0;
    }
    // OnClose may lead to DestroyWnd, so the object can be gone when this returns.
    return runSync([this](GUIHandler* h) { h->Close(this, false); });
}

void GenWnd::trySetIcon() {
    if (!window || !icon || (kind != kKindFrame && kind != kKindPanel)) {
        return;
    }
    runSync([this](GUIHandler* h) { h->trySetIcon(this, icon); });
}

int GenWnd::CaptureMouse() {
    if (!window) {
        return 0;
    }
    return runSync([this](GUIHandler* h) { h->CaptureMouse(this); });
}

int GenWnd::ReleaseMouse() {
    if (!window) {
        return 0;
    }
    return runSync([this](GUIHandler* h) { h->ReleaseMouse(this); });
}

int GenWnd::SetCursor(CursorType cursor) {
    if (!window) {
        return 0;
    }
    return runSync([this, cursor](GUIHandler* h) { h->SetCursor(this, cursor); });
}

int GenWnd::ClientToScreen(Point& point) {
    // The handler is tested here too, since runSync would answer -1 without converting anything.
    if (!window || !handler) {
        return 0;
    }
    // The local carries the input in and the result out; the caller's point changes only once the
    // handler is done.
    Point p = point;
    runSync([this, &p](GUIHandler* h) { h->ClientToScreen(this, &p.x, &p.y); });
    point = p;
    return -1;
}

int GenWnd::GetCursorPos(Point& point) {
    if (!window || !handler) {
        return 0;
    }
    Point p = point;
    runSync([this, &p](GUIHandler* h) { h->GetCursorPos(this, &p.x, &p.y); });
    point = p;
    return -1;
}

int GenWnd::setWindowText(const char* text) {
    if (window) {
        runSync([this, text](GUIHandler* h) { h->setWindowText(this, text); });
    }
    return 0;
}

int GenWnd::getWindowText(char* buf, int size) {
    if (!window) {
        return 0;
    }
    int result = 0;
    runSync([&](GUIHandler* h) { result = h->getWindowText(this, buf, size); });
    // With "hello" as the text, a null buffer can give 5, while a buffer of 4 receives "hel" and
    // the answer is 0.
    return buf ? 0 : result;
}

int GenWnd::Resize(int width, int height) {
    if (!window) {
        return 0;
    }
    return runSync([=, this](GUIHandler* h) { h->Resize(this, width, height); });
}

int GenWnd::SetClientSize(int width, int height) {
    if (!window) {
        return 0;
    }
    return runSync([=, this](GUIHandler* h) { h->SetClientSize(this, width, height); });
}

int GenWnd::Move(int x, int y, int) {
    if (!window) {
        return 0;
    }
    return runSync([=, this](GUIHandler* h) { h->Move(this, x, y); });
}

int GenWnd::SizeMove(int x, int y, int width, int height, int) {
    if (!window) {
        return 0;
    }
    return runSync([=, this](GUIHandler* h) { h->SizeMove(this, x, y, width, height); });
}

int GenWnd::GetClientSize(int& width, int& height) {
    if (!window || !handler) {
        return 0;
    }
    // Starting from the caller's values keeps them unchanged if the handler writes nothing.
    int w = width, hgt = height;
    runSync([&](GUIHandler* h) { h->GetClientSize(this, &w, &hgt); });
    width = w;
    height = hgt;
    return -1;
}

int GenWnd::GetSize(int& width, int& height) {
    if (!window || !handler) {
        return 0;
    }
    int w = width, hgt = height;
    runSync([&](GUIHandler* h) { h->GetSize(this, &w, &hgt); });
    width = w;
    height = hgt;
    return -1;
}

int GenWnd::InvalidateRect(Rect* rect, int erase) {
    if (!window || !handler) {
        return 0;
    }
    Rect* copy = nullptr;
    if (rect) {
        copy = new (std::nothrow) Rect(*rect);
        // Going on with a null copy would invalidate the whole window instead of the requested
        // part.
        if (!copy) {
            return 0;
        }
    }
    auto* closure = new (std::nothrow) InvalidateClosure(this, copy, erase);
    if (!closure) {
        // No closure exists to own the copy, so it is freed here.
        delete copy;
        return 0;
    }
    // From here the handler owns the closure and may already have run and deleted it, so it must
    // not be used again.
    handler->execCallbackAsync(closure);
    return 0;
}

int GenWnd::Redraw(Rect* rect) {
    if (!window) {
        return 0;
    }
    return runSync([this, rect](GUIHandler* h) { h->Redraw(this, rect); });
}

int GenWnd::SetBackgroundColor(int color) {
    // Stored before the window test, so a colour chosen early is there for Create to send.
    if (color >= 0) {
        bgColor = color;
    }
    if (!window) {
        return 0;
    }
    return runSync([this, color](GUIHandler* h) { h->SetBackgroundColor(this, color); });
}

int GenWnd::SetForegroundColor(int color) {
    // Unlike the background, a negative colour is stored as well.
    fgColor = color;
    if (!window) {
        return 0;
    }
    return runSync([this, color](GUIHandler* h) { h->SetForegroundColor(this, color); });
}

void GenWnd::setClassName(const char* name) {
    size_t n = 0;
    if (name) {
        // Stops at index 49 at the latest, so the NUL below fits the 52-byte array; a null name
        // leaves n at 0 and empties the class name.
        while (n < 49 && name[n]) {
            ++n;
        }
        std::memcpy(className, name, n);
    }
    className[n] = '\0';
}

int GenWnd::getSysColor(int type) {
    int color = 0;
    if (handler) {
        handler->getSysColor(type, &color);
    }
    return color;
}

PaintStruct* GenWnd::newMemoryPaintStruct(int width, int height) {
    return handler ? handler->newMemoryPaintStruct(width, height) : nullptr;
}

void GenWnd::deleteMemoryPaintStruct(PaintStruct* context) {
    if (handler) {
        handler->deleteMemoryPaintStruct(context);
    }
}

Menu* GenWnd::newMenu() {
    return handler ? handler->newMenu() : nullptr;
}

void GenWnd::deleteMenu(Menu* menu) {
    if (handler) {
        handler->deleteMenu(menu);
    }
}

void GenWnd::PopupMenu(Menu* menu, int x, int y) {
    if (handler) {
        handler->PopupMenu(this, menu, x, y);
    }
}

int GenWnd::Show(int value) {
    if (!window) {
        return 0;
    }
    // CanShow and OnShown run on the calling thread, around the handler's show. `value` goes to
    // CanShow only, and a refusal still answers -1.
    if (CanShow(value)) {
        runSync([this](GUIHandler* h) { h->Show(this); });
        OnShown();
    }
    return -1;
}

int GenWnd::Enable(bool enable) {
    if (!window) {
        return 0;
    }
    return runSync([this, enable](GUIHandler* h) { h->Enable(this, enable); });
}

int GenWnd::IsEnabled() {
    if (!window) {
        return 0;
    }
    int result = 0;
    runSync([&](GUIHandler* h) { result = h->IsEnabled(this); });
    return result;
}

int GenWnd::IsChecked() {
    if (!window || kind != kKindCheckBox) {
        return 0;
    }
    int result = 0;
    runSync([&](GUIHandler* h) { result = h->IsChecked(this); });
    return result;
}

int GenWnd::SetChecked(int value) {
    if (!window || kind != kKindCheckBox) {
        return 0;
    }
    runSync([this, value](GUIHandler* h) { h->SetChecked(this, value); });
    return value;
}

int GenWnd::Reparent(GenWnd* newParent) {
    if (!window) {
        return 0;
    }
    // The `parent` field is not written here; any update of it is left to the handler.
    return runSync([this, newParent](GUIHandler* h) { h->Reparent(this, newParent); });
}

int GenWnd::OnKeyDown(int key) {
    // A virtual call at each level, so the first ancestor that overrides OnKeyDown ends the climb
    // and its answer comes back unchanged.
    return parent ? parent->OnKeyDown(key) : -1;
}

int GenWnd::OnPaint(PaintStruct* context) {
    if (!window || !handler || !context) {
        return -1;
    }
    int width = 0, height = 0;
    runSync([&](GUIHandler* h) { h->getGeometry(this, &width, &height); });
    // The size starts at 0 by 0, so nothing is drawn when the handler reports no area.
    if (width > 0 && height > 0) {
        context->setBrush(bgColor);
        // The pen takes the brush's colour so that the rectangle shows no separate outline.
        context->setPen(bgColor, 1);
        context->drawRect(0, 0, width, height);
    }
    return -1;
}

int64_t GenWnd::Exec(unsigned msg, int64_t wparam, int64_t lparam) {
    if (!window) {
        return 0;
    }
    int64_t result = 0;
    runSync([&](GUIHandler* h) { result = h->Exec(this, msg, wparam, lparam); });
    return result;
}

} // namespace TRNGUI
