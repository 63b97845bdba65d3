/*
 * Stands in for a window system by writing calls down as text and returning fixed values, public
 * fields or numbers set through answer(). record() and answerOf() take m_lock for themselves, so a
 * method must not hold it when it calls them. Calls into the window or a closure are made without
 * the lock, which lets them use the handler again. Create and DestroyWnd move a window through its
 * life by setting its handler, kind and window fields around OnCreate and OnDestroy. A few calls
 * leave no line, among them execCallback, setExiting and nested captures.
 */
#include "fluid/ui/recording_handler.h"

#include "fluid/ui/handler_tables.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace TRNGUI {

namespace {

// Declared apart from the definition because GCC does not accept a trailing attribute on a
// definition. It lets the compiler check the arguments against the format string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    // Output is cut at 511 characters plus the terminator, so a very long text or title gives a
    // shortened line.
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// Passing null to %s is undefined, so null strings are given a visible form first.
const char* str(const char* s) {
    return s ? s : "(null)";
}

} // namespace

std::string colorText(int color) {
    // Negative values stay decimal, so -1 gives "-1", while 255 gives "0x0000ff".
    return color < 0 ? std::to_string(color) : format("0x%06x", unsigned(color));
}

std::vector<std::string> RecordingHandler::lines() const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // recording.
    return m_lines;
}

void RecordingHandler::clear() {
    std::lock_guard<std::mutex> hold(m_lock);
    // Only the lines go; answers and check states stay.
    m_lines.clear();
}

void RecordingHandler::answer(const std::string& name, int64_t value) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A later value replaces the earlier one. The name must match exactly what a slot looks up,
    // such as "sysMetric" or "screenX"; other names have no effect.
    m_answers[name] = value;
}

void RecordingHandler::record(const std::string& line) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_lines.push_back(line);
}

int64_t RecordingHandler::answerOf(const std::string& name) const {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_answers.find(name);
    // A name that was not set answers 0, so messageBox returns 0 until told otherwise.
    return it == m_answers.end() ? 0 : it->second;
}

int RecordingHandler::execCallback(ExecuteCallback* cb, int) {
    if (cb) {
        // The closure has finished when this returns, and it still belongs to the caller.
        cb->execute(this);
    }
    return 0;
}

int RecordingHandler::execCallbackAsync(ExecuteCallback* cb) {
    if (cb) {
        record("async");
        cb->execute(this);
        // Here the handler takes ownership, unlike execCallback, so the closure must come from new
        // and must not be used afterwards.
        delete cb;
    }
    return 0;
}

int RecordingHandler::addThreadCallback(ThreadCallback*) {
    record("addThreadCallback");
    return 0;
}

int RecordingHandler::removeThreadCallback(ThreadCallback*) {
    record("removeThreadCallback");
    return 0;
}

int RecordingHandler::Create(GenWnd* obj, GenWnd* parent, const char* text, unsigned long style,
                             unsigned long exStyle, int id, int x, int y, int w, int h, int minW,
                             int minH) {
    // The class name gets a line of its own, so a run can be compared by class without the
    // arguments.
    record(format("create %s", obj->className));
    record(format("createArgs \"%s\" 0x%lx 0x%lx %d %d %d %d %d %d %d", str(text), style, exStyle,
                  id, x, y, w, h, minW, minH));
    obj->handler = this;
    obj->captureDepth = 0;
    // The failure is still recorded. The handler pointer is taken back, and kind, window and
    // parent are left as they were.
    if (failCreate) {
        obj->handler = nullptr;
        return -1;
    }
    const WindowClass cls = wrapperForClass(obj->className, style);
    obj->kind = cls.kind;
    if (cls.mainWindow) {
        mainWindow = obj;
    }
    // Being non-null is what marks the window as created: attachNative and ModelHandler::Create
    // both test it.
    obj->window = obj; // a placeholder: opaque, never read
    obj->parent = parent;
    // Runs once handler, kind, window and parent are all set, so OnCreate can already call the
    // handler, for example to create children.
    obj->OnCreate();
    obj->trySetIcon();
    return 0;
}

int RecordingHandler::DestroyWnd(GenWnd* obj) {
    record("destroy");
    // Saved because the next step overwrites it and the grid test below needs the original kind.
    const int kind = obj->kind;
    obj->kind = kKindDestroyed;
    {
        // The scope releases the lock before OnDestroy, which may call back in; std::mutex cannot
        // be locked twice by one thread. Erasing the entry also keeps a later window at the same
        // address from inheriting the check state.
        std::lock_guard<std::mutex> hold(m_lock);
        m_checks.erase(obj);
    }
    obj->window = nullptr;
    if (kind != kKindGridView) {
        obj->OnDestroy();
    }
    // Cleared only after OnDestroy, so that OnDestroy can still reach the handler. Release comes
    // last because the object may not outlive it.
    obj->handler = nullptr;
    obj->Release();
    return 0;
}

int RecordingHandler::Show(GenWnd*) {
    record("show");
    return 0;
}

int RecordingHandler::hide(GenWnd*) {
    record("hide");
    return 0;
}

int RecordingHandler::Enable(GenWnd*, bool enable) {
    record(format("enable %d", int(enable)));
    return 0;
}

int RecordingHandler::Close(GenWnd*, bool force) {
    record(format("close %d", int(force)));
    return 0;
}

int RecordingHandler::scrollWindow(GenWnd*, int dx, int dy) {
    record(format("scrollWindow %d %d", dx, dy));
    return 0;
}

int RecordingHandler::IsEnabled(GenWnd*) {
    record("isEnabled");
    return intAnswer("isEnabled");
}

int RecordingHandler::isShown(GenWnd*) {
    record("isShown");
    return intAnswer("isShown");
}

int RecordingHandler::IsChecked(GenWnd* obj) {
    record("isChecked");
    // Taken after record(), which locks the same mutex; the other order would deadlock.
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_checks.find(obj);
    return it == m_checks.end() ? 0 : it->second;
}

int RecordingHandler::SetChecked(GenWnd* obj, int value) {
    record(format("setChecked %d", value));
    std::lock_guard<std::mutex> hold(m_lock);
    // Stored as 0 or 1 while the line keeps the raw number: setting 2 records "setChecked 2" and
    // reads back as 1.
    m_checks[obj] = value != 0;
    return 0;
}

int RecordingHandler::trySetIcon(GenWnd* obj, const char* const*) {
    record("trySetIcon");
    obj->iconState = 0;
    return 0;
}

int RecordingHandler::deleteNativeWrapper(NativeWrapper* wrapper) {
    record("deleteNativeWrapper");
    delete wrapper;
    return 0;
}

NativeHandle RecordingHandler::getNativeHandle(GenWnd*) {
    record("getNativeHandle");
    return nullptr;
}

NativeWrapper* RecordingHandler::wrapNativeHandle(NativeHandle) {
    record("wrapNativeHandle");
    return nullptr;
}

int RecordingHandler::Reparent(GenWnd*, GenWnd* newParent) {
    record(format("reparent %s", newParent ? newParent->className : "(null)"));
    return 0;
}

int RecordingHandler::attachNative(GenWnd* obj, NativeHandle handle) {
    record("attachNative");
    // A window that already exists keeps its window and kind. With a null handle the object's own
    // address serves as the placeholder, as in Create.
    if (!obj->window) {
        obj->window = handle ? static_cast<void*>(handle) : static_cast<void*>(obj);
        obj->kind = kKindNative;
    }
    return 0;
}

int RecordingHandler::getId(GenWnd*) {
    record("getId");
    return intAnswer("getId");
}

int RecordingHandler::CaptureMouse(GenWnd* obj) {
    // Only the outermost capture is written. Two captures followed by two releases give one
    // "capture" and one "release".
    if (obj->captureDepth == 0) {
        record("capture");
    }
    obj->captureDepth += 1;
    return 0;
}

int RecordingHandler::ReleaseMouse(GenWnd* obj) {
    // A release without a capture is ignored, so the depth does not go below 0 here.
    if (obj->captureDepth > 0) {
        obj->captureDepth -= 1;
        if (obj->captureDepth == 0) {
            record("release");
        }
    }
    return 0;
}

int RecordingHandler::bringToFront(GenWnd*) {
    record("bringToFront");
    return 0;
}

int RecordingHandler::SetCursor(GenWnd*, CursorType cursor) {
    record(format("cursor %d", cursor));
    return 0;
}

int RecordingHandler::setToolTip(GenWnd*, const char* text) {
    record(format("tooltip %s", str(text)));
    return 0;
}

int RecordingHandler::ClientToScreen(GenWnd*, int* x, int* y) {
    // The line holds the client coordinates from before the shift. With "screenX" set to 100, x =
    // 5 is recorded as 5 and returned as 105.
    record(format("clientToScreen %d %d", *x, *y));
    *x += intAnswer("screenX");
    *y += intAnswer("screenY");
    return 0;
}

int RecordingHandler::screenToClient(GenWnd*, int* x, int* y) {
    // Subtracts the same offsets that ClientToScreen adds, so a point sent through both comes back
    // unchanged.
    record(format("screenToClient %d %d", *x, *y));
    *x -= intAnswer("screenX");
    *y -= intAnswer("screenY");
    return 0;
}

int RecordingHandler::warpPointer(GenWnd*, int x, int y) {
    record(format("warpPointer %d %d", x, y));
    return 0;
}

int RecordingHandler::GetCursorPos(GenWnd*, int* x, int* y) {
    record("getCursorPos");
    *x = intAnswer("cursorX");
    *y = intAnswer("cursorY");
    return 0;
}

int RecordingHandler::setWindowText(GenWnd*, const char* value) {
    record(format("text %s", str(value)));
    // One field serves all windows here; ModelHandler keeps a text per window. Null is recorded as
    // "(null)" but stored as empty.
    text = value ? value : "";
    return 0;
}

int RecordingHandler::getWindowText(GenWnd*, char* buf, int size) {
    record(format("getText %d", size));
    if (buf && size > 0) {
        // One byte is kept for the terminator. "Hello" with size 4 copies "Hel" and returns 3;
        // size 1 writes an empty string and returns 0.
        const size_t n = std::min(text.size(), size_t(size - 1));
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
        return int(n);
    }
    // With no usable buffer the full length is returned, without the terminator, so a caller can
    // ask first and allocate length + 1.
    return int(text.size());
}

int RecordingHandler::Resize(GenWnd*, int w, int h) {
    record(format("resize %d %d", w, h));
    return 0;
}

int RecordingHandler::SetClientSize(GenWnd*, int w, int h) {
    record(format("clientSize %d %d", w, h));
    return 0;
}

int RecordingHandler::setMinSize(GenWnd*, int w, int h) {
    record(format("minSize %d %d", w, h));
    return 0;
}

int RecordingHandler::setMaxSize(GenWnd*, int w, int h) {
    record(format("maxSize %d %d", w, h));
    return 0;
}

int RecordingHandler::Move(GenWnd*, int x, int y) {
    record(format("move %d %d", x, y));
    return 0;
}

int RecordingHandler::SizeMove(GenWnd*, int x, int y, int w, int h) {
    record(format("sizeMove %d %d %d %d", x, y, w, h));
    return 0;
}

int RecordingHandler::GetClientSize(GenWnd*, int* w, int* h) {
    record("getClientSize");
    *w = width;
    *h = height;
    return 0;
}

int RecordingHandler::GetSize(GenWnd*, int* w, int* h) {
    record("getSize");
    *w = width;
    *h = height;
    return 0;
}

int RecordingHandler::getWindowRect(GenWnd*, int* x, int* y, int* w, int* h) {
    record("getWindowRect");
    *x = intAnswer("rectX");
    *y = intAnswer("rectY");
    *w = width;
    *h = height;
    return 0;
}

int RecordingHandler::chooseColor(GenWnd*, int* color) {
    // The colour passed in is recorded and left as it was.
    record(format("chooseColor %s", colorText(*color).c_str()));
    return 0;
}

int RecordingHandler::SetBackgroundColor(GenWnd*, int color) {
    record("background " + colorText(color));
    return 0;
}

int RecordingHandler::SetForegroundColor(GenWnd*, int color) {
    record("foreground " + colorText(color));
    return 0;
}

int RecordingHandler::messageBox(GenWnd*, const char* message, const char* caption,
                                 unsigned flags) {
    record(format("messageBox \"%s\" \"%s\" 0x%x", str(message), str(caption), flags));
    return intAnswer("messageBox");
}

int RecordingHandler::InvalidateRect(GenWnd* obj, Rect* rect, int erase) {
    if (rect) {
        // The window may change the rectangle first, so the line shows the adjusted values and the
        // caller's rectangle changes with them. Nothing is painted.
        obj->AdjustInvalidRect(rect);
        record(format("invalidate %d %d %d %d %d", rect->x, rect->y, rect->width, rect->height,
                      erase));
    } else {
        record(format("invalidate all %d", erase));
    }
    return 0;
}

int RecordingHandler::Redraw(GenWnd* obj, Rect* rect) {
    if (rect) {
        obj->AdjustInvalidRect(rect);
        record(format("redraw %d %d %d %d", rect->x, rect->y, rect->width, rect->height));
    } else {
        record("redraw all");
    }
    return 0;
}

int RecordingHandler::getSysColor(int type, int* color) {
    record(format("sysColor %d", type));
    *color = sysColor;
    return 0;
}

int RecordingHandler::getSysMetric(int type) {
    record(format("sysMetric %d", type));
    return intAnswer("sysMetric");
}

int RecordingHandler::getDefaultFont(FontDesc* out) {
    record("defaultFont");
    // Only the point size is written; the other fields keep what the caller put there. The return
    // value is a separate answer.
    out->pointSize = intAnswer("fontSize");
    return intAnswer("defaultFont");
}

int RecordingHandler::chooseFont(GenWnd*, FontDesc*) {
    record("chooseFont");
    return intAnswer("chooseFont");
}

int RecordingHandler::getGeometry(GenWnd*, int* w, int* h) {
    record("geometry");
    *w = width;
    *h = height;
    return 0;
}

int RecordingHandler::setStayOnTop(GenWnd*, int mode) {
    record(format("stayOnTop %d", mode));
    return 0;
}

int RecordingHandler::openFileDialog(GenWnd*, char*, int, const char* title, const char* filter,
                                     size_t filterBytes, int flags, const char*, const char*,
                                     const char*) {
    // The converted filter is a temporary that lives until the whole statement ends, so its
    // c_str() stays valid while the line is built. The path buffer is not written, whatever the
    // answer.
    record(format("openFile \"%s\" \"%s\" 0x%x", str(title),
                  convertFileFilter(filter, filterBytes).c_str(), unsigned(flags)));
    return intAnswer("openFile");
}

int RecordingHandler::saveFileDialog(GenWnd*, char*, int, const char* title, const char* filter,
                                     size_t filterBytes, int flags, const char*, const char*,
                                     const char*) {
    record(format("saveFile \"%s\" \"%s\" 0x%x", str(title),
                  convertFileFilter(filter, filterBytes).c_str(), unsigned(flags)));
    return intAnswer("saveFile");
}

int RecordingHandler::chooseFolder(GenWnd*, char*, int, const char* title, int, const char*) {
    record(format("chooseFolder \"%s\"", str(title)));
    return intAnswer("chooseFolder");
}

uint8_t* RecordingHandler::loadImageRGB(const char* path, int*, int*) {
    record(format("loadImage %s", str(path)));
    // No image is loaded and the size outputs stay untouched, so a caller must test for null
    // before reading them.
    return nullptr;
}

PaintStruct* RecordingHandler::newMemoryPaintStruct(int w, int h) {
    record(format("newMemoryPaintStruct %d %d", w, h));
    // Callers get no context here; ModelHandler overrides this with one in memory.
    return nullptr;
}

void RecordingHandler::deleteMemoryPaintStruct(PaintStruct*) {
    record("deleteMemoryPaintStruct");
}

int RecordingHandler::getUpdateRect(GenWnd*, Rect* out) {
    record("getUpdateRect");
    *out = Rect{0, 0, width, height};
    return 0;
}

int RecordingHandler::forEachUpdateRect(GenWnd*, UpdateRectVisitor* visitor) {
    record("forEachUpdateRect");
    if (visitor) {
        // Visits a single rectangle built from the width and height fields, even when both are 0.
        visitor->visit(Rect{0, 0, width, height});
    }
    return 0;
}

Menu* RecordingHandler::newMenu() {
    record("newMenu");
    return nullptr;
}

void RecordingHandler::deleteMenu(Menu*) {
    // Nothing to free, as newMenu hands out null here. ModelHandler, which does create menus,
    // deletes them in its override.
    record("deleteMenu");
}

void RecordingHandler::PopupMenu(GenWnd*, Menu*, int x, int y) {
    record(format("popupMenu %d %d", x, y));
}

int RecordingHandler::setScrollBar(GenWnd*, int bar, int pos, int thumb, int range, int redraw) {
    record(format("setScrollBar %d %d %d %d %d", bar, pos, thumb, range, redraw));
    return 0;
}

int RecordingHandler::getScrollBar(GenWnd*, int bar, int* pos, int* thumb, int* range) {
    // The outputs come from the answer table, not from earlier setScrollBar calls, and are the
    // same for each bar.
    record(format("getScrollBar %d", bar));
    *pos = intAnswer("scrollPos");
    *thumb = intAnswer("scrollThumb");
    *range = intAnswer("scrollRange");
    return 0;
}

int RecordingHandler::showModal(GenWnd*) {
    record("showModal");
    // Returns at once without waiting, and the code given to endModal does not come back here; set
    // the "showModal" answer instead.
    return intAnswer("showModal");
}

int RecordingHandler::endModal(GenWnd*, int code) {
    record(format("endModal %d", code));
    return 0;
}

Timer* RecordingHandler::newTimer(GenWnd*, int id) {
    record(format("newTimer %d", id));
    // There is no timer object, and startTimer reports success without anything ever firing.
    return nullptr;
}

void RecordingHandler::deleteTimer(Timer*) {
    record("deleteTimer");
}

bool RecordingHandler::startTimer(Timer*, int ms, bool oneShot) {
    record(format("startTimer %d %d", ms, int(oneShot)));
    return true;
}

void RecordingHandler::stopTimer(Timer*) {
    record("stopTimer");
}

int64_t RecordingHandler::Exec(GenWnd*, unsigned op, int64_t a, int64_t b) {
    record(format("exec %u %" PRId64 " %" PRId64, op, a, b));
    // Uses answerOf rather than intAnswer to keep all 64 bits of the answer.
    return answerOf("exec");
}

void RecordingHandler::shutdown() {
    record("shutdown");
}

bool RecordingHandler::startLoop(InstanceHandle) {
    record("startLoop");
    // Reports success and returns straight away; no events are processed.
    return true;
}

bool RecordingHandler::setExiting(bool exiting) {
    std::lock_guard<std::mutex> hold(m_lock);
    // Reading and setting happen under one lock, so when two threads pass true at once, just one
    // of them gets false back.
    const bool previous = m_exiting;
    m_exiting = exiting;
    return previous;
}

bool RecordingHandler::isExiting() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_exiting;
}

NativeHandle RecordingHandler::getNativeHandle2(GenWnd*) {
    record("getNativeHandle2");
    return nullptr;
}

} // namespace TRNGUI
