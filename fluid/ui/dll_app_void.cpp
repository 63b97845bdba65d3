/*
 * Keeps a locked, doubly linked list of placeholder boxes: a successful Create adds one,
 * DestroyWnd unlinks and frees it, and the destructor frees the rest. Closures and window
 * callbacks run on the caller's thread with the lock released, so they may call back into the
 * handler.
 */
#include "fluid/ui/dll_app_void.h"

#include <new>

namespace TRNGUI {

DLLAppVoid::~DLLAppVoid() {
    std::lock_guard<std::mutex> hold(m_lock);
    while (m_boxes) {
        Box* next = m_boxes->next;
        delete m_boxes;
        m_boxes = next;
    }
    m_live = 0;
}

int DLLAppVoid::liveBoxes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_live;
}

int DLLAppVoid::execCallback(ExecuteCallback* cb, int) {
    if (cb) {
        cb->execute(this);
    }
    return 0;
}

// Takes ownership: the closure is deleted after running, while execCallback leaves it to the
// caller.
int DLLAppVoid::execCallbackAsync(ExecuteCallback* cb) {
    if (cb) {
        cb->execute(this);
        delete cb;
    }
    return 0;
}

int DLLAppVoid::Create(GenWnd* obj, GenWnd* parent, const char*, unsigned long, unsigned long, int,
                       int, int, int, int, int, int) {
    Box* box = new (std::nothrow) Box{obj, nullptr, nullptr};
    // On this path OnCreate is not called, and window and parent keep their values.
    if (!box) {
        obj->handler = nullptr;
        return -1;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        box->next = m_boxes;
        if (m_boxes) {
            m_boxes->prev = box;
        }
        m_boxes = box;
        ++m_live;
    }
    obj->window = box;
    obj->parent = parent;
    obj->handler = this;
    // Called with the fields set and the lock released: creating a child window from here locks
    // m_lock again, which std::mutex does not allow while it is held.
    obj->OnCreate();
    return 0;
}

int DLLAppVoid::DestroyWnd(GenWnd* obj) {
    Box* box = static_cast<Box*>(obj->window);
    if (!box) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Only a box of this handler's list is freed: a window it did not create keeps its own.
        Box* found = m_boxes;
        // Compares addresses only; box is not dereferenced until it is found in the list.
        while (found && found != box) {
            found = found->next;
        }
        if (!found) {
            return 0;
        }
        (box->prev ? box->prev->next : m_boxes) = box->next;
        if (box->next) {
            box->next->prev = box->prev;
        }
        --m_live;
    }
    delete box;
    obj->window = nullptr;
    return 0;
}

int DLLAppVoid::Close(GenWnd* obj, bool) {
    obj->OnClose();
    return 0;
}

DLLAppVoid& voidHandler() {
    static DLLAppVoid handler;
    return handler;
}

} // namespace TRNGUI
