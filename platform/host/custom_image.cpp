/*
 * Remembers, per image control window, the image list, index and size last handed to it.
 * GetICustImage gives out a wrapper that holds just the window handle; its SetImage writes the
 * shared map and custImageState reads it back. Wrappers for one window therefore share one state,
 * which outlives them.
 */
#include "platform/host/custom_image.h"

#include "platform/os/win32/window.h"

#include <iterator>
#include <map>

namespace {

// Per control, until the window is gone (entries of dead windows are dropped on the next use).
std::map<HWND, KovaHost::CustImageState>& states() {
    static std::map<HWND, KovaHost::CustImageState> s;
    return s;
}

KovaOS::HWND osWindow(HWND h) {
    return reinterpret_cast<KovaOS::HWND>(h);
}

bool isImageControl(HWND h) {
    return KovaOS::isWindow(osWindow(h)) &&
           KovaOS::controlKind(osWindow(h)) == KovaOS::ControlKind::Image;
}

void dropDead() {
    auto& s = states();
    for (auto it = s.begin(); it != s.end();) {
        // erase returns the following entry, so the loop never steps an iterator it has just
        // invalidated.
        it = isImageControl(it->first) ? std::next(it) : s.erase(it);
    }
}

class CustImage final : public ICustImage {
public:
    explicit CustImage(HWND h) : m_hwnd(h) {}
    void SetImage(KovaOS::HIMAGELIST list, int index, int w, int h) override {
        // Checked again, since the window may have gone after the wrapper was made; the call then
        // does nothing.
        if (isImageControl(m_hwnd)) {
            states()[m_hwnd] = {list, index, w, h};
            KovaOS::invalidateRect(osWindow(m_hwnd), nullptr, true);
        }
    }

private:
    HWND m_hwnd;
};

} // namespace

ICustImage* GetICustImage(HWND hwnd) {
    dropDead();
    if (!isImageControl(hwnd)) {
        return nullptr;
    }
    return new CustImage(hwnd);
}

void ReleaseICustImage(ICustImage* image) {
    delete image;
}

namespace KovaHost {

bool custImageState(HWND hwnd, CustImageState* out) {
    dropDead();
    if (!isImageControl(hwnd)) {
        return false;
    }
    auto it = states().find(hwnd);
    // A live control that was never given an image reads as the defaults, index -1, and still
    // answers true.
    if (out) {
        *out = it == states().end() ? CustImageState{} : it->second;
    }
    return true;
}

} // namespace KovaHost
