/*
 * Holds the table of live drop handles, each with its own copy of the dropped paths, and delivers
 * drops to windows. dropFiles checks the limits, walks up from the given window and, once it meets
 * a taker, has newDrop enter the paths and sends the handle with WM_DROPFILES. The receiver reads
 * them with dragQueryFile and must call dragFinish, since the entry otherwise stays in the table
 * until resetDrops.
 */
#include "platform/os/win32/drop.h"

#include "platform/os/file.h"
#include "platform/os/win32/rich_edit.h"
#include "platform/os/win32/window_state.h"

#include <algorithm>
#include <map>

namespace KovaOS {

namespace {

using detail::find;
using detail::Window;

struct Drops {
    std::map<HDROP, std::vector<std::u16string>> live;
    uintptr_t next = 0xD000000;
};

Drops& drops() {
    static Drops d;
    return d;
}

std::vector<std::u16string>* live(HDROP drop) {
    auto& l = drops().live;
    auto it = l.find(drop);
    if (it == l.end()) {
        setLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

} // namespace

HDROP detail::newDrop(const std::vector<std::u16string>& paths) {
    Drops& d = drops();
    // Handles count up and resetDrops leaves next alone, so a finished handle does not come to
    // mean a later drop.
    const auto h = reinterpret_cast<HDROP>(d.next += 0x10);
    d.live[h] = paths;
    return h;
}

void detail::resetDrops() {
    drops().live.clear();
}

void dragAcceptFiles(HWND hwnd, bool accept) {
    if (Window* w = detail::findValid(hwnd)) {
        w->exStyle = accept ? (w->exStyle | WS_EX_ACCEPTFILES) : (w->exStyle & ~WS_EX_ACCEPTFILES);
    }
}

UINT dragQueryFile(HDROP drop, UINT index, char16_t* buffer, UINT capacity) {
    const std::vector<std::u16string>* paths = live(drop);
    if (!paths) {
        return 0;
    }
    // Tested before the range check, which would turn 0xFFFFFFFF away as an index.
    if (index == 0xFFFFFFFFu) {
        return UINT(paths->size());
    }
    if (index >= paths->size()) {
        return 0;
    }
    const std::u16string& p = (*paths)[index];
    if (!buffer) {
        return capacity == 0 ? UINT(p.size()) : 0;
    }
    if (capacity == 0) {
        return 0;
    }
    // One unit is kept for the terminator: 16 units into a capacity of 8 copies 7. A capacity of 0
    // has to be gone by now, or the subtraction would wrap.
    const size_t n = std::min(p.size(), size_t(capacity) - 1);
    std::copy(p.begin(), p.begin() + n, buffer);
    buffer[n] = 0;
    return UINT(n);
}

bool dragFinish(HDROP drop) {
    if (!live(drop)) {
        detail::diagnose("dragFinish: a drop handle that is unknown or finished already");
        return false;
    }
    drops().live.erase(drop);
    return true;
}

size_t liveDropCount() {
    return drops().live.size();
}

namespace user {

bool dropFiles(HWND hwnd, const std::vector<std::u16string>& paths) {
    if (paths.size() > kMaxDropPaths) {
        detail::diagnose("dropFiles: " + std::to_string(paths.size()) + " paths; at most " +
                         std::to_string(kMaxDropPaths) + " in one drop");
        return false;
    }
    // The paths are measured before a window is looked for, so one that is too long stops the
    // whole drop.
    for (const std::u16string& p : paths) {
        if (p.size() > kMaxDropPathUnits) {
            detail::diagnose("dropFiles: a path of " + std::to_string(p.size()) +
                             " units; at most " + std::to_string(kMaxDropPathUnits));
            return false;
        }
    }
    for (HWND h = hwnd; Window* w = find(h); h = w->parent) {
        if (w->kind == ControlKind::RichEdit && !w->dialog && !w->wndProc &&
            (w->eventMask & ENM_DROPFILES)) {
            detail::callWindow(h, WM_DROPFILES, WPARAM(detail::newDrop(paths)), 0);
            return true;
        }
        if (w->exStyle & WS_EX_ACCEPTFILES) {
            detail::callWindow(h, WM_DROPFILES, WPARAM(detail::newDrop(paths)), 0);
            return true;
        }
        if (!(w->style & WS_CHILD) && !w->child) {
            break; // drops do not pass from a top-level window to its owner
        }
    }
    return true;
}

} // namespace user

} // namespace KovaOS
